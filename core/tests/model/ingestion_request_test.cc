/*
 * Checks IngestionRequest, a Text or File body with metadata and optional ids. content_hash is
 * pinned by known digests and depends on the body bytes and variant, not on metadata or ids.
 * to_json keeps members in declaration order, and to_json_text writes compact JSON that parses
 * back to an equal request. from_json_value accepts only the tagged form with strict member types.
 */
#include "core/model/ingestion_request.h"

#include <gtest/gtest.h>

namespace core::model {
namespace {

// A bare text request: empty metadata and every optional id left empty.
IngestionRequest text(std::string content) { return {TextRequest{.content = std::move(content)}}; }

// The bytes are the string's chars; the arguments run mime type, name, bytes, unlike the field
// order.
IngestionRequest file(std::string mime, std::string name, std::string bytes) {
  return {FileRequest{.filename = std::move(name),
                      .content = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      .mime_type = std::move(mime)}};
}

// Each expected digest is 64 hex digits; even empty text has its own.
TEST(ContentHash, KnownAnswers) {
  struct Case {
    const char* name;
    IngestionRequest request;
    const char* hash;
  };
  const Case cases[] = {
      {"text abc", text("abc"), "079c78de91949fcda96e4e0c8427e71e4dc90fe78da365a3340a247df7053ff8"},
      {"empty text", text(""), "982d9e3eb996f559e633f4d194def3761d909f5a3b647d1a851fead67c32c9d1"},
      {"file", file("text/plain", "a.txt", "abc"),
       "43e361af9b0f2e62ca5d10a7f3bdb2dea4800d2ccdc1256cfa14948249142fca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.content_hash(), c.hash);
  }
}

TEST(ContentHash, IgnoresMetadataKeysAndModelsButNotVariant) {
  // Filename "ab" with content "c" and filename "a" with content "bc" must hash alike.
  EXPECT_EQ(file("m", "ab", "c").content_hash(), file("m", "a", "bc").content_hash());
  IngestionRequest with_extras{TextRequest{.content = "abc",
                                           .metadata = {{"region", "eu"}},
                                           .idempotency_key = "k",
                                           .model_id = "m"}};
  // Metadata, idempotency key and model id leave the hash as for the bare text.
  EXPECT_EQ(with_extras.content_hash(), text("abc").content_hash());
  // A text and a file with the same content bytes, the file also carrying mime type "text", must
  // hash differently.
  EXPECT_NE(text("/plainabc").content_hash(), file("text", "", "/plainabc").content_hash());
}

TEST(IngestionRequestJson, KeepsDeclarationOrder) {
  IngestionRequest t{TextRequest{.content = "hi", .metadata = {{"a", "b"}}, .model_id = "m"}};
  // Absent optionals appear as null and members follow the struct's order, not sorted ones; file
  // bytes are a number array and empty metadata is {}.
  EXPECT_EQ(t.to_json().dump(),
            R"({"Text":{"content":"hi","metadata":{"a":"b"},"idempotency_key":null,"model_id":"m",)"
            R"("embedding_model_id":null,"extraction_model_id":null}})");
  EXPECT_EQ(file("text/plain", "a.txt", "ab").to_json().dump(),
            R"({"File":{"filename":"a.txt","content":[97,98],"mime_type":"text/plain","metadata":{},)"
            R"("idempotency_key":null,"model_id":null,"embedding_model_id":null,"extraction_model_id":null}})");
}

TEST(IngestionRequestJson, CompactTextHasFixedLengthAndReadsBack) {
  const IngestionRequest t = text("a");
  const IngestionRequest f = file("text/plain", "a.txt", "hi");
  // Text "a" gives 130 bytes: 9 for {"Text":{, 14 for the content member, 14 for empty metadata,
  // 91 for the four null optionals with commas and 2 closing braces. The file has filename,
  // [104,105] and mime type: 180.
  EXPECT_EQ(t.to_json_text().size(), 130u);
  EXPECT_EQ(f.to_json_text().size(), 180u);
  for (const auto& request : {t, f}) {
    // Parsing the compact text and reading it back must give a request equal to the original.
    const auto back = IngestionRequest::from_json_value(nlohmann::json::parse(request.to_json_text()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, request);
  }
}

TEST(IngestionRequestJson, EscapesControlsAndKeepsNonAscii) {
  IngestionRequest t{TextRequest{.content = "q\"\\/\b\t\n\f\r\x01\x1f\xc3\xa9",
                                 .metadata = {{"k", "v"}},
                                 .idempotency_key = "key"}};
  EXPECT_EQ(t.to_json_text(),
            "{\"Text\":{\"content\":\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\","
            "\"metadata\":{\"k\":\"v\"},\"idempotency_key\":\"key\",\"model_id\":null,"
            "\"embedding_model_id\":null,\"extraction_model_id\":null}}");
  // The lone 0xFF byte is written as three bytes, the length of "abc".
  EXPECT_EQ(text("\xff").to_json_text().size(), text("abc").to_json_text().size());
}

TEST(IngestionRequestJson, ReadsTheTaggedFormOnly) {
  struct Case {
    const char* name;
    const char* json;
    bool accepted;
  };
  // Content and metadata are required; optional ids may be null or missing, and unknown members
  // are skipped. Exactly one variant key, spelt as shown, must wrap an object. Bytes must be
  // integers 0 to 255, so 1.0, 1e0 and a base64 string are refused.
  const Case cases[] = {
      {"text", R"({"Text":{"content":"hi","metadata":{}}})", true},
      {"unknown member skipped", R"({"Text":{"content":"hi","metadata":{},"tenant":5}})", true},
      {"null optionals", R"({"Text":{"content":"","metadata":{},"model_id":null}})", true},
      {"file bytes 0 and 255", R"({"File":{"filename":"","content":[0,255],"mime_type":"","metadata":{}}})",
       true},
      {"text without metadata", R"({"Text":{"content":"hi"}})", false},
      {"text without content", R"({"Text":{"metadata":{}}})", false},
      {"lower-case variant", R"({"text":{"content":"hi","metadata":{}}})", false},
      {"two variants", R"({"Text":{"content":"hi","metadata":{}},"File":{}})", false},
      {"empty object", R"({})", false},
      {"string", R"("Text")", false},
      {"json in a string", R"("{\"Text\":{\"content\":\"hi\",\"metadata\":{}}}")", false},
      {"null", "null", false},
      {"body not an object", R"({"Text":[]})", false},
      {"metadata number", R"({"Text":{"content":"hi","metadata":{"a":1}}})", false},
      {"optional number", R"({"Text":{"content":"hi","metadata":{},"idempotency_key":3}})", false},
      {"byte 256", R"({"File":{"filename":"a","content":[256],"mime_type":"m","metadata":{}}})", false},
      {"byte -1", R"({"File":{"filename":"a","content":[-1],"mime_type":"m","metadata":{}}})", false},
      {"byte 1.0", R"({"File":{"filename":"a","content":[1.0],"mime_type":"m","metadata":{}}})", false},
      {"byte 1e0", R"({"File":{"filename":"a","content":[1e0],"mime_type":"m","metadata":{}}})", false},
      {"base64 content", R"({"File":{"filename":"a","content":"aGk=","mime_type":"m","metadata":{}}})", false},
      {"file without mime type", R"({"File":{"filename":"a","content":[],"metadata":{}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IngestionRequest::from_json_value(nlohmann::json::parse(c.json)).has_value(), c.accepted);
  }
  // A full read: model id comes through, and the missing idempotency key stays empty.
  const auto f = IngestionRequest::from_json_value(nlohmann::json::parse(
      R"({"File":{"filename":"a","content":[0,255],"mime_type":"m","metadata":{"x":"y"},"model_id":"m1"}})"));
  ASSERT_TRUE(f.has_value());
  const auto& body = std::get<FileRequest>(f->body);
  EXPECT_EQ(body.content, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(body.metadata.at("x"), "y");
  EXPECT_EQ(f->model_id(), "m1");
  EXPECT_FALSE(f->idempotency_key().has_value());
}

}  // namespace
}  // namespace core::model
