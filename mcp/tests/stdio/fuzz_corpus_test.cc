// Replays every kept input of the line handling's fuzz target through the checks it runs.
#include "mcp/testing/line_fuzz_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace mcp::testing {
namespace {

TEST(LineFuzzCorpus, EveryKeptInputHolds) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "line_fuzz";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  ASSERT_FALSE(files.empty()) << folder;
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(line_handling_holds(std::as_bytes(std::span(bytes))));
  }
}

}  // namespace
}  // namespace mcp::testing
