/*
 * Checks how dispatch_tool routes by tool name, and that ingestion tags data with the principal's
 * tenant. Names match byte for byte: a change of case, a trailing space, a bare prefix or the
 * empty string each give "Unknown tool".
 */
#include "mcp/tools/tool_executor.h"

#include <gtest/gtest.h>

#include "tools/tool_fixture.h"

namespace mcp::tools {
namespace {

using testing::ToolTest;

class ToolExecutorTest : public ToolTest {};

TEST_F(ToolExecutorTest, EachNameReachesItsToolAndOnlyTheExactNameMatches) {
  // Empty arguments make each tool answer its own first refusal.
  struct Case {
    const char* name;
    const char* error;
  };
  const Case kCases[] = {
      {"orbelanth_query", "Invalid query arguments"},
      {"orbelanth_ingest", "Content required"},
      {"orbelanth_session_write", "Content required"},
      {"orbelanth_session_read", "Invalid session_id"},
      {"Orbelanth_ingest", "Unknown tool"},
      {"ORBELANTH_QUERY", "Unknown tool"},
      {"orbelanth_ingest ", "Unknown tool"},
      {"orbelanth_", "Unknown tool"},
      {"", "Unknown tool"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each known tool refuses empty arguments with its own first error, so the error text shows
    // which tool ran.
    const ToolOutcome out = dispatch_tool(c.name, connection_, nlohmann::json::object());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST_F(ToolExecutorTest, TheResourceIsAlwaysThePrincipalsTenant) {
  // This admin belongs to tenant "other", and the ingested node is tagged with "other" rather than
  // the fixture's "acme".
  connection_.principal = core::access::Principal("agent", "other").with_roles({"admin"});
  const ToolOutcome out = dispatch_tool("orbelanth_ingest", connection_, args(R"({"content":"hello"})"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(repo().get_node((*out)["node_ids"][0].get<std::uint64_t>())->properties.at("tenant"), "other");
}

}  // namespace
}  // namespace mcp::tools
