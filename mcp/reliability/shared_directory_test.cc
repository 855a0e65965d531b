// A second server on a data directory that a running server holds: refused at start with a clear
// message, while the first goes on serving as if nothing had happened.
#include <filesystem>
#include <map>
#include <utility>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/last_line.h"
#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

constexpr const char* kFirstText = "Grace Hopper wrote the first compiler.";
constexpr const char* kSecondText = "Katherine Johnson computed the trajectory.";

json ingest(ServerProcess& server, const std::string& content) {
  const auto result = server.call_tool("orbelanth_ingest", {{"content", content}});
  if (!result) return json();
  const ToolText text = tool_text(*result);
  EXPECT_FALSE(text.is_error) << text.text;
  return text.is_error ? json() : json::parse(text.text);
}

TEST(SharedDirectoryTest, SecondServerIsRefusedAndTheFirstKeepsWorking) {
  core::testing::TempDir scratch;
  const auto data_dir = scratch.path() / "data";
  const std::map<std::string, std::string> env{{"ORBELANTH_MCP_TENANT", "shared"}};
  ServerProcess first(data_dir, env, scratch.path() / "first.log");
  ASSERT_TRUE(first.initialize());
  const json before = ingest(first, kFirstText);
  ASSERT_TRUE(before.is_object());

  // The second start fails before it has served anything: no response, status 1 and one error
  // line naming the reason and the directory.
  ASSERT_TRUE(wait_for_no_pending_jobs(data_dir));  // the first server's logs are quiet from here
  const auto graph_log_size = std::filesystem::file_size(data_dir / "graph.wal");
  const auto job_log_size = std::filesystem::file_size(data_dir / "jobs.wal");
  ServerProcess second(data_dir, env, scratch.path() / "second.log");
  EXPECT_FALSE(second.receive());
  EXPECT_EQ(second.finish(), 1);
  // It wrote nothing into the first server's logs.
  EXPECT_EQ(std::filesystem::file_size(data_dir / "graph.wal"), graph_log_size);
  EXPECT_EQ(std::filesystem::file_size(data_dir / "jobs.wal"), job_log_size);
  const std::string diagnostics = second.diagnostics();
  EXPECT_EQ(core::testing::last_line(diagnostics), "Error: Repository(DirectoryInUse(" + data_dir.string() + "))") << diagnostics;
  EXPECT_NE(diagnostics.find("\"message\":\"data directory is in use by another process\""), std::string::npos);

  // The first server still commits, finds what it had and what it adds, and ends cleanly.
  const json after = ingest(first, kSecondText);
  ASSERT_TRUE(after.is_object());
  EXPECT_GT(snapshot_lsn(after["snapshot_id"].get<std::string>()).value_or(0),
            snapshot_lsn(before["snapshot_id"].get<std::string>()).value_or(0));
  for (const auto& [content, added] : {std::pair{kFirstText, before}, std::pair{kSecondText, after}}) {
    const auto queried = first.call_tool("orbelanth_query", {{"query", content}, {"top_k", 5}});
    ASSERT_TRUE(queried);
    const ToolText text = tool_text(*queried);
    ASSERT_FALSE(text.is_error) << text.text;
    EXPECT_NE(text.text.find(std::to_string(added["node_ids"][0].get<std::uint64_t>())), std::string::npos);
  }
  EXPECT_EQ(first.finish(), 0) << first.diagnostics();

  // Once the first has ended, the directory opens again.
  ServerProcess third(data_dir, env, scratch.path() / "third.log");
  ASSERT_TRUE(third.initialize());
  EXPECT_EQ(third.finish(), 0) << third.diagnostics();
}

}  // namespace
}  // namespace mcp::reliability
