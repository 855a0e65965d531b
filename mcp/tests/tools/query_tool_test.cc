/*
 * Exercises the orbelanth_query tool through dispatch_tool, using the fixture's connection of the
 * admin "agent" in tenant "acme". The constructor gives the runtime's query engine its own sink,
 * query_audit, so each test can count the events the engine records separately from the
 * connection's mcp_audit. One test ingests a text and then reads a successful answer. The other
 * test drives argument faults and a role-less caller through their fixed error texts.
 */
#include <string>

#include <gtest/gtest.h>

#include "mcp/tools/query_tools.h"
#include "mcp/tools/tool_executor.h"
#include "tools/tool_fixture.h"

namespace mcp::tools {
namespace {

using testing::ToolTest;

class QueryToolTest : public ToolTest {
 protected:
  QueryToolTest() {
    // The engine audits into its own sink, as the program entry installs the audit log.
    runtime_->query = std::move(runtime_->query).with_audit_sink(query_audit);
  }

  // events() returns a copy under the sink's lock, so a count taken before a call can be compared
  // with the count taken after it.
  std::shared_ptr<testing::RecordingAuditSink> query_audit = std::make_shared<testing::RecordingAuditSink>();
};

TEST_F(QueryToolTest, AValidQueryAnswersTheResponse) {
  ASSERT_TRUE(dispatch_tool("orbelanth_ingest", connection_, args(R"({"content":"Rust graphs index vectors."})")).has_value());
  const ToolOutcome out = dispatch_tool("orbelanth_query", connection_, args(R"({"query":"rust graphs"})"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->is_object());
  // The answer names the snapshot it read, which must be the repository's current snapshot after
  // the ingest.
  EXPECT_EQ((*out)["snapshot_id"], repo().current_snapshot_id());
  const auto events = query_audit->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, core::audit::AuditOutcome::Succeeded);
  EXPECT_EQ(events[0].tenant, "acme");
}

TEST_F(QueryToolTest, RefusalsGiveFixedTextsAndTheEngineAuditsTheDetail) {
  struct Case {
    const char* name;
    const char* arguments;
    bool roles;
    const char* error;
    std::size_t events;
    core::audit::AuditOutcome outcome;
  };
  // Malformed arguments are refused before the engine runs and add no engine event. A top_k of 0
  // reaches the engine and fails its validation, and a caller without roles is audited as Denied.
  // Both engine refusals share one text.
  const Case kCases[] = {
      {"no query text", R"({})", true, "Invalid query arguments", 0, core::audit::AuditOutcome::Failed},
      {"query not a string", R"({"query":5})", true, "Invalid query arguments", 0, core::audit::AuditOutcome::Failed},
      {"fails validation in the engine", R"({"query":"x","top_k":0})", true, "Query failed or permission denied", 1,
       core::audit::AuditOutcome::Failed},
      {"no right to query", R"({"query":"x"})", false, "Query failed or permission denied", 1,
       core::audit::AuditOutcome::Denied},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // drop_roles cannot be undone within the test, so the role-less case has to stay last in the
    // table.
    if (!c.roles) drop_roles();
    // Counting from the earlier total keeps each case's check independent of events left by the
    // cases before it.
    const std::size_t before = query_audit->events().size();
    const ToolOutcome out = dispatch_tool("orbelanth_query", connection_, args(c.arguments));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
    const auto events = query_audit->events();
    ASSERT_EQ(events.size(), before + c.events);
    if (c.events == 1) {
      EXPECT_EQ(events.back().outcome, c.outcome);
    }
  }
}

}  // namespace
}  // namespace mcp::tools
