/*
 * Covers parse_document_request's two input shapes: a flat object with content, metadata and
 * idempotency_key, and a request member holding exactly one tagged variant, Text or File. Each
 * fault kind has one fixed text, read with text(), and the cases pin which check wins when several
 * fail.
 */
#include "mcp/tools/document_request.h"

#include <gtest/gtest.h>

namespace mcp::tools {
namespace {

using core::model::TextRequest;
using nlohmann::json;

// In the flat shape content must be a string with some non-white-space character (U+3000 counts as
// white space) and is checked before metadata; metadata, if present, must be an object of string
// values, and idempotency_key, if present, a non-empty string.
TEST(DocumentRequest, FaultsGiveTheirFixedTexts) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* error;
  };
  // Any request member, even null, selects the tagged shape: it must be an object with one
  // exactly-cased variant whose required fields are present, and File content must be integers
  // from 0 to 255.
  const Case cases[] = {
      {"request as string", R"({"request":"{\"Text\":{\"content\":\"hi\",\"metadata\":{}}}"})",
       "Invalid document request"},
      {"request null beside valid flat members", R"({"request":null,"content":"hi"})",
       "Invalid document request"},
      {"two variants", R"({"request":{"Text":{"content":"a","metadata":{}},"File":{}}})",
       "Invalid document request"},
      {"lower-case variant", R"({"request":{"text":{"content":"a","metadata":{}}}})", "Invalid document request"},
      {"tagged text without metadata", R"({"request":{"Text":{"content":"a"}}})", "Invalid document request"},
      {"file byte 256", R"({"request":{"File":{"filename":"a","content":[256],"mime_type":"m","metadata":{}}}})",
       "Invalid document request"},
      {"file byte 1.5", R"({"request":{"File":{"filename":"a","content":[1.5],"mime_type":"m","metadata":{}}}})",
       "Invalid document request"},
      {"no content", R"({})", "Content required"},
      {"content number", R"({"content":5})", "Content required"},
      {"content of spaces", R"({"content":"  \u3000\n"})", "Content required"},
      {"bad content before bad metadata", R"({"content":" ","metadata":3})", "Content required"},
      {"metadata number value", R"({"content":"a","metadata":{"k":1}})", "Invalid metadata"},
      {"metadata null", R"({"content":"a","metadata":null})", "Invalid metadata"},
      {"metadata array", R"({"content":"a","metadata":[]})", "Invalid metadata"},
      {"metadata null value", R"({"content":"a","metadata":{"k":null}})", "Invalid metadata"},
      {"empty key", R"({"content":"a","idempotency_key":""})", "Invalid idempotency_key"},
      {"null key", R"({"content":"a","idempotency_key":null})", "Invalid idempotency_key"},
      {"number key", R"({"content":"a","idempotency_key":1})", "Invalid idempotency_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_document_request(json::parse(c.arguments));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(text(result.error()), c.error);
  }
}

// Nothing is trimmed: content keeps its spaces, a key of one space passes since only empty is
// refused, and session_id is not part of the request.
TEST(DocumentRequest, FlatShapeKeepsValuesAsGiven) {
  const auto result = parse_document_request(
      json::parse(R"({"content":"  hi ","metadata":{"n":"1"},"idempotency_key":" ","session_id":"s"})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (core::model::IngestionRequest{
                         TextRequest{.content = "  hi ", .metadata = {{"n", "1"}}, .idempotency_key = " "}}));

  // Leaving out metadata and key gives empty metadata and no key at all, not an empty key.
  const auto bare = parse_document_request(json::parse(R"({"content":"x"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->metadata().empty());
  EXPECT_FALSE(bare->idempotency_key().has_value());
}

TEST(DocumentRequest, TaggedShapeIgnoresFlatMembersAndUnknownFields) {
  // In the tagged shape the flat content and unknown fields such as tenant are ignored, so the
  // result equals a Text request with only its content.
  const auto result = parse_document_request(json::parse(
      R"({"request":{"Text":{"content":"hi","metadata":{},"tenant":"other"}},"content":"flat"})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (core::model::IngestionRequest{TextRequest{.content = "hi"}}));

  const auto file = parse_document_request(json::parse(
      R"({"request":{"File":{"filename":"a.pdf","content":[0,255],"mime_type":"application/pdf",)"
      R"("metadata":{},"idempotency_key":null,"embedding_model_id":"e"}}})"));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_text());
  EXPECT_EQ(file->embedding_model_id(), "e");
  // Every field of the variant is written in a fixed order, absent optional ones as null and the
  // file bytes as an array of numbers.
  EXPECT_EQ(file->to_json_text(),
            R"({"File":{"filename":"a.pdf","content":[0,255],"mime_type":"application/pdf","metadata":{},)"
            R"("idempotency_key":null,"model_id":null,"embedding_model_id":"e","extraction_model_id":null}})");
}

}  // namespace
}  // namespace mcp::tools
