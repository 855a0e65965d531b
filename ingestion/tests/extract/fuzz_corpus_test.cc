// Replays every kept input of the PDF text fuzz target through the check it runs.
#include "ingestion/testing/pdf_fuzz_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace ingestion::testing {
namespace {

TEST(PdfFuzzCorpus, EveryKeptInputHoldsAndNothingReachesStandardOutput) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / "pdf_text_fuzz";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  ASSERT_FALSE(files.empty()) << folder;
  std::sort(files.begin(), files.end());
  ::testing::internal::CaptureStdout();
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(pdf_text_holds(std::as_bytes(std::span(bytes))));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ingestion::testing
