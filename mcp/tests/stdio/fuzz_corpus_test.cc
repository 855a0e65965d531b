// Replays every kept input of the line handling's and the document request reader's fuzz targets
// through the checks they run.
#include "mcp/testing/document_request_fuzz_checks.h"
#include "mcp/testing/line_fuzz_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace mcp::testing {
namespace {

struct FuzzTarget {
  const char* name;
  bool (*holds)(std::span<const std::byte>);
};

void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

constexpr FuzzTarget kTargets[] = {
    {"line_fuzz", line_handling_holds},
    {"document_request_fuzz", document_request_holds},
};

class FuzzCorpus : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryKeptInputHolds) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / GetParam().name;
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
    EXPECT_TRUE(GetParam().holds(std::as_bytes(std::span(bytes))));
  }
}

INSTANTIATE_TEST_SUITE_P(Mcp, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mcp::testing
