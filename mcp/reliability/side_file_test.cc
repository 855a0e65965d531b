// Files beside the graph log that are not regular files (a FIFO where the vector index file or the
// catalog's journal belongs): the server starts and answers at once, treating them as damaged.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

constexpr const char* kText = "Ada Lovelace described the first published algorithm.";

TEST(SideFileTest, FifoBesideTheLogNeitherBlocksTheStartNorCostsData) {
  core::testing::TempDir scratch;
  const auto data_dir = scratch.path() / "data";
  const std::map<std::string, std::string> env{{"ORBELANTH_MCP_TENANT", "fifo"}};
  std::uint64_t node_id = 0;
  {
    ServerProcess first(data_dir, env, scratch.path() / "first.log");
    ASSERT_TRUE(first.initialize());
    const auto result = first.call_tool("orbelanth_ingest", {{"content", kText}});
    ASSERT_TRUE(result);
    const ToolText text = tool_text(*result);
    ASSERT_FALSE(text.is_error) << text.text;
    node_id = json::parse(text.text)["node_ids"][0].get<std::uint64_t>();
    ASSERT_EQ(first.finish(), 0) << first.diagnostics();
  }
  for (const char* name : {"graph.hnsw", "graph.snapshot_catalog.journal"}) {
    std::filesystem::remove(data_dir / name);
    ASSERT_EQ(::mkfifo((data_dir / name).c_str(), 0644), 0) << name;
  }

  ServerProcess second(data_dir, env, scratch.path() / "second.log");
  ASSERT_TRUE(second.initialize()) << second.diagnostics();
  const auto queried = second.call_tool("orbelanth_query", {{"query", kText}, {"top_k", 5}});
  ASSERT_TRUE(queried);
  const ToolText found = tool_text(*queried);
  ASSERT_FALSE(found.is_error) << found.text;
  EXPECT_NE(found.text.find(std::to_string(node_id)), std::string::npos) << found.text;
  const auto added = second.call_tool("orbelanth_ingest", {{"content", "Alan Turing asked whether machines think."}});
  ASSERT_TRUE(added);
  EXPECT_FALSE(tool_text(*added).is_error) << tool_text(*added).text;
  EXPECT_EQ(second.finish(), 0) << second.diagnostics();
  EXPECT_NE(second.diagnostics().find("snapshot catalog journal is not a regular file"), std::string::npos);
  for (const char* name : {"graph.hnsw", "graph.snapshot_catalog.journal"}) {
    EXPECT_FALSE(std::filesystem::is_fifo(data_dir / name)) << name;
  }
}

}  // namespace
}  // namespace mcp::reliability
