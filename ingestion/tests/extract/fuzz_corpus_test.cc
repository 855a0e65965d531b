// Replays every kept input of the PDF text fuzz target through the check it runs.
#include "ingestion/testing/pdf_fuzz_checks.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/fuzz_corpus.h"

namespace ingestion::testing {
namespace {

TEST(PdfFuzzCorpus, EveryKeptInputHoldsAndNothingReachesStandardOutput) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "pdf_text_fuzz";
  const auto inputs = core::testing::read_corpus(folder);
  ASSERT_TRUE(inputs) << folder << ": " << inputs.error().message();
  ASSERT_FALSE(inputs->empty()) << folder;
  ::testing::internal::CaptureStdout();
  for (const auto& input : *inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_TRUE(pdf_text_holds(input.bytes));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ingestion::testing
