// Replays every kept input of the request reader's fuzz target through the checks it runs.
#include "query/testing/request_fuzz_checks.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/fuzz_corpus.h"

namespace query::testing {
namespace {

TEST(RequestFuzzCorpus, EveryKeptInputHolds) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "request_fuzz";
  const auto inputs = core::testing::read_corpus(folder);
  ASSERT_TRUE(inputs) << folder << ": " << inputs.error().message();
  ASSERT_FALSE(inputs->empty()) << folder;
  for (const auto& input : *inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_TRUE(request_handling_holds(input.bytes));
  }
}

}  // namespace
}  // namespace query::testing
