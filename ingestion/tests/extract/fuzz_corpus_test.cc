// Replays every kept input of the PDF text fuzz target through the check it runs.
#include "ingestion/testing/pdf_fuzz_checks.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/fuzz_corpus.h"

namespace ingestion::testing {
namespace {

TEST(PdfFuzzCorpus, EveryKeptInputHoldsAndNothingReachesStandardOutput) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "pdf_text_fuzz";
  ::testing::internal::CaptureStdout();
  core::testing::expect_every_input_holds(folder, pdf_text_holds);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ingestion::testing
