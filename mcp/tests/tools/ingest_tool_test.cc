/*
 * Runs the ingest tool through dispatch_tool with the ToolTest fixture, then checks its repo and
 * ingest_audit. A successful ingest answers the new node ids and the repo's current snapshot id.
 * Malformed arguments are refused with their fixed texts and no audit event, while processor
 * failures and denials give one generic text and put the detail in a single audit event. A failed
 * audit write turns a success into that failure text but leaves a denial's text unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include "mcp/tools/query_tools.h"
#include "mcp/tools/tool_executor.h"
#include "tools/tool_fixture.h"

namespace mcp::tools {
namespace {

using testing::ToolTest;

class IngestToolTest : public ToolTest {};

TEST_F(IngestToolTest, ValidArgumentsInEitherShapeAnswerTheIdsAndTheCurrentSnapshot) {
  struct Case {
    const char* name;
    const char* arguments;
    std::size_t nodes;
  };
  // Each shape yields one node, and its tenant property is set although no argument names a
  // tenant.
  const Case kCases[] = {
      {"flat", R"({"content":"Flat document text.","metadata":{"k":"v"},"idempotency_key":"one"})", 1},
      {"flat without metadata", R"({"content":"  padded text  "})", 1},
      {"tagged text", R"({"request":{"Text":{"content":"Tagged text.","metadata":{},"embedding_model_id":"e"}}})", 1},
      {"tagged file", R"({"request":{"File":{"filename":"a.txt","content":[104,105],"mime_type":"text/plain","metadata":{}}}})", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolOutcome out = dispatch_tool("orbelanth_ingest", connection_, args(c.arguments));
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ((*out)["node_ids"].size(), c.nodes);
    EXPECT_EQ((*out)["snapshot_id"], repo().current_snapshot_id());
    // rfind at position 0 checks that the dump starts with node_ids, so keys come out in byte
    // order.
    EXPECT_EQ(out->dump().rfind("{\"node_ids\":[", 0), 0u) << "keys in byte order";
    const auto node = repo().get_node((*out)["node_ids"][0].get<std::uint64_t>());
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->properties.at("tenant"), "acme");
  }
  // One audit event per successful ingest, one for each of the four cases.
  EXPECT_EQ(ingest_audit->events().size(), 4u);
}

TEST_F(IngestToolTest, RefusalsAndFailuresGiveFixedTextsAndTheDetailGoesToTheAuditLog) {
  struct Case {
    const char* name;
    const char* arguments;
    bool roles;
    const char* error;
    bool audited;  // the processor records one event with the detail
  };
  const Case kCases[] = {
      {"no content", R"({})", true, "Content required", false},
      {"request as string", R"({"request":"text"})", true, "Invalid document request", false},
      {"bad metadata", R"({"content":"a","metadata":{"k":1}})", true, "Invalid metadata", false},
      {"empty key", R"({"content":"a","idempotency_key":""})", true, "Invalid idempotency_key", false},
      {"unsupported file",
       R"({"request":{"File":{"filename":"/etc/secret.zip","content":[1],"mime_type":"application/zip","metadata":{}}}})",
       true, "Ingestion failed or permission denied", true},
      {"no right to ingest", R"({"content":"denied text"})", false, "Ingestion failed or permission denied", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // drop_roles lasts for this and every later case, so the role-less case is placed last.
    if (!c.roles) drop_roles();
    const std::size_t before = ingest_audit->events().size();
    const ToolOutcome out = dispatch_tool("orbelanth_ingest", connection_, args(c.arguments));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
    const auto events = ingest_audit->events();
    ASSERT_EQ(events.size(), before + (c.audited ? 1 : 0));
    if (c.audited) {
      EXPECT_FALSE(events.back().metadata.at("error").empty());
    }
  }
  // None of the refused or failed calls stored a node.
  EXPECT_TRUE(repo().sorted_node_ids().empty());
}

TEST_F(IngestToolTest, ADeniedIngestIsAuditedWithTheModelItWouldHaveUsed) {
  drop_roles();
  const ToolOutcome out =
      dispatch_tool("orbelanth_ingest", connection_, args(R"({"request":{"Text":{"content":"x","metadata":{},"model_id":"m"}}})"));
  ASSERT_FALSE(out.has_value());
  const auto events = ingest_audit->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, core::audit::AuditOutcome::Denied);
  EXPECT_EQ(events[0].operation, core::audit::AuditOperation::Ingest);
  // The model_id of the tagged request is recorded although ingestion never ran.
  EXPECT_EQ(events[0].model_id, "m");
  EXPECT_EQ(events[0].actor, "agent");
  EXPECT_EQ(events[0].tenant, "acme");
  EXPECT_NE(events[0].metadata.at("error").find("permission denied"), std::string::npos);
}

TEST_F(IngestToolTest, AFailedDenialRecordDoesNotChangeTheOutcome) {
  drop_roles();
  ingest_audit->fail = true;
  const ToolOutcome out = dispatch_tool("orbelanth_ingest", connection_, args(R"({"content":"x"})"));
  // The denial still gets the generic text when its audit record cannot be written.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kIngestionFailed);
}

TEST_F(IngestToolTest, ASuccessfulIngestWhoseAuditFailsIsReportedAsFailed) {
  ingest_audit->fail = true;
  // Here the ingest itself succeeds, but the failed audit record makes the call answer
  // kIngestionFailed.
  const ToolOutcome out = dispatch_tool("orbelanth_ingest", connection_, args(R"({"content":"x"})"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kIngestionFailed);
}

TEST(IngestResult, WritesIdsThenSnapshotId) {
  const std::uint64_t ids[] = {18446744073709551615u, 3};
  // Ids are written as unsigned 64-bit numbers, the maximum intact, before the snapshot id.
  EXPECT_EQ(ingest_result(ids, "wal-lsn-2").dump(), R"({"node_ids":[18446744073709551615,3],"snapshot_id":"wal-lsn-2"})");
}

}  // namespace
}  // namespace mcp::tools
