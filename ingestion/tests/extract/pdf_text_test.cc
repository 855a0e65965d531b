/*
 * Tests extract_pdf_text on documents built by make_pdf. It should return page text in page order,
 * return nothing for pages of only white space, refuse encrypted or locked files, survive cut or
 * corrupted bytes, and give equal results on concurrent calls. Most tests capture both output
 * streams so they can also check that nothing reaches standard output.
 */
#include "ingestion/extract/pdf_text.h"

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include "extract/pdf_builder.h"

namespace ingestion::extract {
namespace {

using ingestion::testing::make_pdf;
using ingestion::testing::PdfEncryption;

// Views the string's bytes in place; the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs an extraction and keeps what it wrote to standard output and standard error.
struct Extraction {
  std::optional<std::string> text;
  std::string out;
  std::string err;
};

// The extraction runs between the captures, so everything it prints lands in the returned strings.
Extraction extract(const std::string& pdf) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Extraction run;
  run.text = extract_pdf_text(bytes(pdf));
  run.err = ::testing::internal::GetCapturedStderr();
  run.out = ::testing::internal::GetCapturedStdout();
  return run;
}

TEST(PdfText, ReadsAllPagesInOrder) {
  const Extraction run = extract(make_pdf({"Hello PDF", "Second page"}));
  ASSERT_TRUE(run.text.has_value()) << run.err;
  const auto first = run.text->find("Hello PDF");
  const auto second = run.text->find("Second page");
  ASSERT_NE(first, std::string::npos) << *run.text;
  ASSERT_NE(second, std::string::npos) << *run.text;
  EXPECT_LT(first, second);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err.find("pdf text extraction"), std::string::npos);
}

TEST(PdfText, WhiteSpaceOnlyPagesGiveNothingSilently) {
  const Extraction run = extract(make_pdf({"   ", ""}));
  EXPECT_FALSE(run.text.has_value());
  EXPECT_EQ(run.err.find("pdf text extraction"), std::string::npos) << run.err;
}

TEST(PdfText, EncryptedAndLockedDocumentsAreRefused) {
  struct Case {
    const char* name;
    PdfEncryption encryption;
    // Opening the file with the PDF library directly first shows what the library alone would
    // allow. The extractor's own refusal is then checked against that.
    bool library_opens;  // the library itself can read it; only our refusal stops it
  };
  // With an empty user password, the library can open and read the document, so a refusal must
  // come from the extractor itself.
  const Case cases[] = {{"encrypted, empty user password", {""}, true}, {"locked by a user password", {"secret"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = make_pdf({"Top secret text"}, c.encryption);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    ASSERT_NE(doc, nullptr);
    if (c.library_opens) {
      EXPECT_FALSE(doc->is_locked());
      EXPECT_TRUE(doc->is_encrypted());
      const std::unique_ptr<poppler::page> page(doc->create_page(0));
      ASSERT_NE(page, nullptr);
      const poppler::byte_array text = page->text().to_utf8();
      EXPECT_NE(std::string(text.data(), text.size()).find("Top secret text"), std::string::npos);
    } else {
      EXPECT_TRUE(doc->is_locked());
    }

    const Extraction run = extract(pdf);
    EXPECT_FALSE(run.text.has_value());
    EXPECT_NE(run.err.find("pdf text extraction failed"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST(PdfText, GarbageIsAnExtractionFailure) {
  // Empty input, non-PDF bytes, and a header with no objects must all count as failures, not as
  // empty text.
  for (const std::string& pdf : {std::string(), std::string("not a pdf at all"), std::string("%PDF-1.4\n%%EOF\n")}) {
    const Extraction run = extract(pdf);
    EXPECT_FALSE(run.text.has_value());
    EXPECT_NE(run.err.find("pdf text extraction failed"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// Cut the document at every length and flip bytes all over it: every outcome is text or nothing,
// never a crash, a hang or a byte on standard output.
TEST(PdfText, DamagedDocumentsNeverEscape) {
  const std::string pdf = make_pdf({"Hello PDF", "Second page"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Every prefix that is shorter than the whole file gets tested. Any text that does come out must
  // not be empty.
  for (std::size_t len = 0; len < pdf.size(); ++len) {
    const std::optional<std::string> text = extract_pdf_text(bytes(pdf.substr(0, len)));
    if (text) {
      EXPECT_FALSE(text->empty());
    }
  }
  // Each copy flips one byte, at every fifth position. Only the absence of crashes and of standard
  // output is checked here.
  for (std::size_t i = 0; i < pdf.size(); i += 5) {
    std::string damaged = pdf;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    (void)extract_pdf_text(bytes(damaged));
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().empty());
}

TEST(PdfText, ConcurrentExtractionsAgree) {
  const std::string pdf = make_pdf({"Shared page"});
  const std::optional<std::string> expected = extract_pdf_text(bytes(pdf));
  ASSERT_TRUE(expected.has_value());
  // All four threads wait at the latch, so their extractions overlap and do not run one after
  // another.
  std::latch start(4);
  std::vector<std::optional<std::string>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread overwrites its slot on every round, so only the last of its five results is
      // compared.
      for (int i = 0; i < 5; ++i) results[t] = extract_pdf_text(bytes(pdf));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace ingestion::extract
