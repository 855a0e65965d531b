#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace core::testing {

// One kept input of a fuzz target.
struct CorpusInput {
  // The file's name, for the failure message of a test that replays it.
  std::string name;
  std::vector<std::byte> bytes;
};

// Reads every regular file directly in `folder`, in the order of their paths, so that a test
// replaying a fuzz target's kept inputs meets them in the same order on every run.
// Returns the error of a folder or file that cannot be read; an empty folder gives an empty list.
[[nodiscard]] std::expected<std::vector<CorpusInput>, std::error_code> read_corpus(
    const std::filesystem::path& folder);

// Fails the running test unless `folder` can be read, holds at least one kept input, and `holds`
// is true for every input; each failure names its input.
void expect_every_input_holds(const std::filesystem::path& folder,
                              const std::function<bool(std::span<const std::byte>)>& holds);

}  // namespace core::testing
