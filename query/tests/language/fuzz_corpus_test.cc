// Replays every kept input of the request reader's fuzz target through the checks it runs.
#include "query/testing/request_fuzz_checks.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/fuzz_corpus.h"

namespace query::testing {
namespace {

TEST(RequestFuzzCorpus, EveryKeptInputHolds) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "request_fuzz";
  core::testing::expect_every_input_holds(folder, request_handling_holds);
}

}  // namespace
}  // namespace query::testing
