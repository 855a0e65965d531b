#include "core/model/ingestion_request.h"

#include <gtest/gtest.h>

namespace core::model {
namespace {

IngestionRequest text(std::string content) { return {TextRequest{.content = std::move(content)}}; }

IngestionRequest file(std::string mime, std::string name, std::string bytes) {
  return {FileRequest{.filename = std::move(name),
                      .content = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      .mime_type = std::move(mime)}};
}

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
  EXPECT_EQ(file("m", "ab", "c").content_hash(), file("m", "a", "bc").content_hash());
  IngestionRequest with_extras{TextRequest{.content = "abc",
                                           .metadata = {{"region", "eu"}},
                                           .idempotency_key = "k",
                                           .model_id = "m"}};
  EXPECT_EQ(with_extras.content_hash(), text("abc").content_hash());
  EXPECT_NE(text("/plainabc").content_hash(), file("text", "", "/plainabc").content_hash());
}

TEST(IngestionRequestJson, KeepsDeclarationOrder) {
  IngestionRequest t{TextRequest{.content = "hi", .metadata = {{"a", "b"}}, .model_id = "m"}};
  EXPECT_EQ(t.to_json().dump(),
            R"({"Text":{"content":"hi","metadata":{"a":"b"},"idempotency_key":null,"model_id":"m",)"
            R"("embedding_model_id":null,"extraction_model_id":null}})");
  EXPECT_EQ(file("text/plain", "a.txt", "ab").to_json().dump(),
            R"({"File":{"filename":"a.txt","content":[97,98],"mime_type":"text/plain","metadata":{},)"
            R"("idempotency_key":null,"model_id":null,"embedding_model_id":null,"extraction_model_id":null}})");
}

}  // namespace
}  // namespace core::model
