// Replays every kept input of the request reader's fuzz target through the checks it runs.
#include "query/testing/request_fuzz_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace query::testing {
namespace {

TEST(RequestFuzzCorpus, EveryKeptInputHolds) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "request_fuzz";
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
    EXPECT_TRUE(request_handling_holds(std::as_bytes(std::span(bytes))));
  }
}

}  // namespace
}  // namespace query::testing
