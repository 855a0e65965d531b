/*
 * Tests prepare_document, which turns a request into the content and metadata to be chunked, and
 * check_request_texts, which refuses a request if any stored string or the tenant is not valid
 * UTF-8. Text requests pass through unchanged. File requests are converted by MIME type or file
 * name, and the file's own name and type replace any caller metadata of the same names. Failures
 * are checked by message: unsupported types, invalid UTF-8, media without usable text hints, and
 * damaged, blank or encrypted PDFs.
 */
#include "ingestion/processor/prepare_document.h"

#include <gtest/gtest.h>

#include "extract/pdf_builder.h"

namespace ingestion::processor {
namespace {

using core::model::FileRequest;
using core::model::IngestionRequest;
using core::model::StringMap;
using core::model::TextRequest;

// Builds a file request from a byte string, copying each char into the uint8_t content vector.
IngestionRequest file(std::string mime, std::string name, std::string bytes, StringMap metadata = {}) {
  return {FileRequest{.filename = std::move(name),
                      .content = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      .mime_type = std::move(mime),
                      .metadata = std::move(metadata)}};
}

TEST(PrepareDocument, TextRequestsPassThrough) {
  // The model id does not reach the prepared document, which holds only the content and the
  // metadata.
  const auto doc = prepare_document({TextRequest{.content = "hello", .metadata = {{"k", "v"}}, .model_id = "m"}});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, (IngestionDocument{"hello", {{"k", "v"}}}));
}

TEST(PrepareDocument, FileRequestsNameThemselvesInTheMetadata) {
  const auto doc = prepare_document(
      file("text/markdown; charset=utf-8", "a.md", "\xEF\xBB\xBF# Title", {{"filename", "spoofed"}, {"mime_type", "x"}, {"k", "v"}}));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->content, "\xEF\xBB\xBF# Title");
  EXPECT_EQ(doc->metadata,
            (StringMap{{"filename", "a.md"}, {"mime_type", "text/markdown; charset=utf-8"}, {"k", "v"}}));
}

TEST(CheckRequestTexts, EveryStoredTextMustBeUtf8) {
  // \xC3 opens a two-byte sequence but \x28 is not a continuation byte, so the string is invalid.
  const std::string bad = "ok \xC3\x28";
  struct Case {
    const char* name;
    IngestionRequest request;
    std::optional<std::string_view> tenant;
    bool valid;
  };
  const Case cases[] = {
      {"valid text", {TextRequest{.content = "ok \xC3\xA9", .metadata = {{"k", "\xE2\x82\xAC"}}}}, "acme", true},
      {"valid file with binary bytes", file("application/pdf", "r\xC3\xA9sum\xC3\xA9.pdf", "\xFF\xFE"), std::nullopt, true},
      {"text content", {TextRequest{.content = bad}}, std::nullopt, false},
      {"metadata key", {TextRequest{.content = "ok", .metadata = {{bad, "v"}}}}, std::nullopt, false},
      {"metadata value", {TextRequest{.content = "ok", .metadata = {{"k", bad}}}}, std::nullopt, false},
      {"idempotency key", {TextRequest{.content = "ok", .idempotency_key = bad}}, std::nullopt, false},
      {"model id", {TextRequest{.content = "ok", .model_id = bad}}, std::nullopt, false},
      {"embedding model id", {TextRequest{.content = "ok", .embedding_model_id = bad}}, std::nullopt, false},
      {"extraction model id", {TextRequest{.content = "ok", .extraction_model_id = bad}}, std::nullopt, false},
      {"file name", file("text/plain", bad, "ok"), std::nullopt, false},
      {"mime type", file(bad, "a.txt", "ok"), std::nullopt, false},
      {"file metadata", file("text/plain", "a.txt", "ok", {{"k", bad}}), std::nullopt, false},
      {"tenant", {TextRequest{.content = "ok"}}, std::string_view(bad), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_request_texts(c.request, c.tenant);
    if (c.valid) {
      EXPECT_TRUE(checked.has_value());
    } else {
      EXPECT_EQ(checked, std::unexpected(IngestionError{IngestionErrc::InvalidUtf8, {}}));
    }
  }
}

TEST(PrepareDocument, Conversions) {
  struct Case {
    const char* name;
    IngestionRequest request;
    std::optional<std::string> content;  // nullopt: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"json is not parsed", file("application/json", "a.json", "{not json"), "{not json", ""},
      {"empty text file", file("text/plain", "a.txt", ""), "", ""},
      {"invalid utf-8", file("text/plain", "a.txt", "ok \xC3\x28 bad"), std::nullopt, "Invalid UTF-8 content"},
      {"unsupported", file("application/zip", "archive.tar.gz", "PK"), std::nullopt,
       "Unsupported content type: application/zip"},
      {"image hints", file("image/png", "scan.png", "\x89PNG", {{"caption", "A cat"}, {"description", "A cat"}}), "A cat", ""},
      {"image without hints", file("image/png", "scan.png", "\x89PNG", {{"caption", "  "}}), std::nullopt,
       "Content extraction failed: scan.png: image metadata requires ocr_text, caption, alt_text, or description"},
      {"audio ignores image keys", file("audio/mpeg", "talk.mp3", "ID3", {{"ocr_text", "words"}}), std::nullopt,
       "Content extraction failed: talk.mp3: audio metadata requires transcript, caption, or description"},
      {"audio transcript", file("", "talk.mp3", "ID3", {{"transcript", " Hello all "}}), "Hello all", ""},
      {"damaged pdf", file("application/pdf", "a.pdf", "%PDF-1.4 garbage"), std::nullopt, "Content extraction failed: pdf"},
      {"blank pdf", file("application/pdf", "a.pdf", testing::make_pdf({" "})), std::nullopt, "Content extraction failed: pdf"},
      {"encrypted pdf", file("application/pdf", "a.pdf", testing::make_pdf({"Secret"}, testing::PdfEncryption{})),
       std::nullopt, "Content extraction failed: pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = prepare_document(c.request);
    if (c.content) {
      ASSERT_TRUE(doc.has_value()) << message(doc.error());
      EXPECT_EQ(doc->content, *c.content);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(message(doc.error()), c.error);
    }
  }
}

TEST(PrepareDocument, PdfTextBecomesTheContent) {
  // An octet-stream file named .PDF in capitals still goes through PDF extraction, so the
  // extension matches regardless of case.
  const auto doc = prepare_document(file("application/octet-stream", "report.PDF", testing::make_pdf({"Quarterly report"})));
  ASSERT_TRUE(doc.has_value()) << message(doc.error());
  EXPECT_NE(doc->content.find("Quarterly report"), std::string::npos) << doc->content;
  EXPECT_EQ(doc->metadata.at("filename"), "report.PDF");
}

}  // namespace
}  // namespace ingestion::processor
