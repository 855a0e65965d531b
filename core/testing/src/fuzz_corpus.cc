/*
 * Loads a fuzz target's kept inputs from a folder in path order and checks a predicate on each of
 * them inside a gtest test.
 */
#include "core/testing/fuzz_corpus.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>

#include <gtest/gtest.h>

namespace core::testing {

std::expected<std::vector<CorpusInput>, std::error_code> read_corpus(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // A folder that cannot be opened leaves the loop empty and sets ec, which is reported here
  // before any file is read.
  if (ec) return std::unexpected(ec);
  // Directory order is unspecified, so sorting the paths fixes the replay order.
  std::sort(files.begin(), files.end());
  std::vector<CorpusInput> inputs;
  inputs.reserve(files.size());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::make_error_code(std::errc::io_error));
    const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Read failures are reported as io_error rather than the system's own error; an empty file
    // gives an empty input.
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
    const auto bytes = std::as_bytes(std::span(chars));
    inputs.push_back({.name = file.filename().string(), .bytes = {bytes.begin(), bytes.end()}});
  }
  return inputs;
}

void expect_every_input_holds(const std::filesystem::path& folder,
                              const std::function<bool(std::span<const std::byte>)>& holds) {
  const auto inputs = read_corpus(folder);
  // ASSERT returns from this function, so an unreadable or empty folder fails once and runs no
  // input.
  ASSERT_TRUE(inputs) << folder << ": " << inputs.error().message();
  ASSERT_FALSE(inputs->empty()) << folder;
  for (const auto& input : *inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_TRUE(holds(input.bytes));
  }
}

}  // namespace core::testing
