// Replays every kept input of the line handling's and the document request reader's fuzz targets
// through the checks they run.
#include "mcp/testing/document_request_fuzz_checks.h"
#include "mcp/testing/line_fuzz_checks.h"

#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/fuzz_corpus.h"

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
  core::testing::expect_every_input_holds(folder, GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(Mcp, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mcp::testing
