/*
 * Pins the exact JSON produced by tool_list and document_request_schema. The tests fix the tool
 * order, member counts and whole dumped strings. Because nlohmann::json orders object keys
 * alphabetically, the expected strings list keys sorted. Any change to a description, bound or
 * schema shape has to be mirrored here, character for character.
 */
#include "mcp/tools/tool_catalogue.h"

#include <gtest/gtest.h>

namespace mcp::tools {
namespace {

using nlohmann::json;

TEST(ToolCatalogue, ListsFourToolsInOrderWithSortedDescriptorMembers) {
  const json tools = tool_list();
  ASSERT_TRUE(tools.is_array());
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"orbelanth_query", "orbelanth_ingest", "orbelanth_session_read", "orbelanth_session_write"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tools[i]["name"], names[i]);
    // Each descriptor has exactly three members: name, description and inputSchema.
    EXPECT_EQ(tools[i].size(), 3u);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
  }
  // Only a prefix of the query descriptor is compared, and the next test pins its remaining schema
  // properties.
  EXPECT_TRUE(tools[0].dump().starts_with(
      R"({"description":"Query GraphRAG using the full query DSL, returning evidence and provenance citations",)"
      R"("inputSchema":{"properties":{"filters":{"type":"object"},"mode":{"enum":["evidence","answer"]},)"));
  EXPECT_EQ(tools[3]["description"],
            "Write bounded text, Markdown, or media hints to owned working memory (64 KiB content, 4 KiB metadata); "
            "use ingest for PDFs");
}

TEST(ToolCatalogue, QueryAndSessionSchemas) {
  const json tools = tool_list();
  const json& query = tools[0]["inputSchema"];
  EXPECT_EQ(query.size(), 3u);
  EXPECT_EQ(query["required"], json::array({"query"}));
  EXPECT_EQ(query["properties"].size(), 10u);
  EXPECT_EQ(query["properties"]["search_mode"].dump(), R"({"enum":["local","global","drift","auto"]})");
  EXPECT_EQ(query["properties"]["top_k"].dump(), R"({"maximum":1000,"minimum":1,"type":"integer"})");

  EXPECT_EQ(tools[2]["inputSchema"].dump(),
            R"({"properties":{"session_id":{"maxLength":256,"minLength":1,"type":"string"}},)"
            R"("required":["session_id"],"type":"object"})");

  const json& ingest = tools[1]["inputSchema"];
  EXPECT_FALSE(ingest.contains("required"));
  // Ingest has no top-level required list: anyOf demands either content or request. Session write
  // shares that anyOf and also requires session_id.
  EXPECT_EQ(ingest["anyOf"].dump(), R"([{"required":["content"]},{"required":["request"]}])");
  EXPECT_EQ(ingest["properties"]["idempotency_key"].dump(), R"({"type":"string"})");
  EXPECT_EQ(ingest["properties"]["request"], document_request_schema());

  const json& write = tools[3]["inputSchema"];
  EXPECT_EQ(write["required"], json::array({"session_id"}));
  EXPECT_EQ(write["anyOf"], ingest["anyOf"]);
  // Session write has no top-level idempotency_key, although the nested request schema still
  // allows one.
  EXPECT_FALSE(write["properties"].contains("idempotency_key"));
  EXPECT_EQ(write["properties"]["request"], document_request_schema());
  EXPECT_EQ(write["properties"]["metadata"].dump(), R"({"additionalProperties":{"type":"string"},"type":"object"})");
}

TEST(ToolCatalogue, DocumentRequestSchemaIsExact) {
  const std::string nullable = R"({"type":["string","null"]})";
  const std::string models = R"("embedding_model_id":)" + nullable + R"(,"extraction_model_id":)" + nullable + ",";
  const std::string metadata = R"("metadata":{"additionalProperties":{"type":"string"},"type":"object"},)";
  // The expected schema is assembled from repeated pieces: nullable is a string-or-null field,
  // models holds the two model-id fields, and metadata is a string-to-string map. oneOf accepts a
  // Text or a File wrapper with nothing else beside it. Text needs non-empty content and metadata.
  // File needs a filename, content as integers from 0 to 255, mime_type and metadata.
  const std::string expected =
      R"({"oneOf":[{"additionalProperties":false,"properties":{"Text":{"additionalProperties":false,)"
      R"("properties":{"content":{"minLength":1,"type":"string"},)" + models + R"("idempotency_key":)" + nullable +
      "," + metadata + R"("model_id":)" + nullable +
      R"(},"required":["content","metadata"],"type":"object"}},"required":["Text"],"type":"object"},)"
      R"({"additionalProperties":false,"properties":{"File":{"additionalProperties":false,"properties":{)"
      R"("content":{"items":{"maximum":255,"minimum":0,"type":"integer"},"type":"array"},)" + models +
      R"("filename":{"type":"string"},"idempotency_key":)" + nullable + "," + metadata +
      R"("mime_type":{"type":"string"},"model_id":)" + nullable +
      R"(},"required":["filename","content","mime_type","metadata"],"type":"object"}},"required":["File"],)"
      R"("type":"object"}]})";
  EXPECT_EQ(document_request_schema().dump(), expected);
}

}  // namespace
}  // namespace mcp::tools
