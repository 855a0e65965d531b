// The server dies after an ingest's graph commit is durable and before its extraction jobs reach
// the job log. The test makes that state without a hook in the program: it kills the server after
// the ingest has answered and cuts the job log back to its length before the ingest, which is what
// the job log holds when the process dies between the two writes. A retry under the same key in
// the next run answers the same node ids and gives every chunk its job.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

class ExtractionJobRecoveryTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return scratch_.path() / "data"; }
  std::filesystem::path jobs_path() const { return data_dir() / "jobs.wal"; }

  ServerProcess start() {
    return ServerProcess(data_dir(), {{"ORBELANTH_MCP_TENANT", "jobs"}}, scratch_.path() / "server.log");
  }

  // Ingests `arguments` and returns the node ids answered; fails the test on an error.
  static std::vector<std::uint64_t> ingest(ServerProcess& server, const json& arguments) {
    const auto result = server.call_tool("orbelanth_ingest", arguments);
    EXPECT_TRUE(result.has_value()) << server.diagnostics().substr(0, 4000);
    if (!result) return {};
    const ToolText text = tool_text(*result);
    EXPECT_FALSE(text.is_error) << text.text;
    if (text.is_error) return {};
    return json::parse(text.text)["node_ids"].get<std::vector<std::uint64_t>>();
  }

  core::testing::TempDir scratch_;
};

TEST_F(ExtractionJobRecoveryTest, RetryAfterADeathBetweenCommitAndJobsMakesTheJobs) {
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) {
    text += "Sentence " + std::to_string(i) + " says that the company Quorvane hired Ada Lovelace. ";
  }
  const json arguments = {{"content", text}, {"idempotency_key", "lost-jobs"}};

  std::vector<std::uint64_t> ids;
  {
    ServerProcess server = start();
    ASSERT_TRUE(server.initialize()) << server.diagnostics().substr(0, 4000);
    const std::uintmax_t before = std::filesystem::file_size(jobs_path());
    ids = ingest(server, arguments);
    ASSERT_GE(ids.size(), 3u);
    server.kill();
    std::filesystem::resize_file(jobs_path(), before);
  }
  // The chunks are stored, and the job log holds a job for none of them.
  {
    auto store = open_store(data_dir());
    ASSERT_NE(store, nullptr);
    for (const std::uint64_t id : ids) EXPECT_TRUE(store->get_node(id).has_value()) << id;
  }
  EXPECT_EQ(nodes_without_jobs(data_dir(), ids), ids);
  EXPECT_EQ(enqueued_job_count(data_dir()), 0u);

  ServerProcess server = start();
  ASSERT_TRUE(server.initialize()) << server.diagnostics().substr(0, 4000);
  EXPECT_EQ(ingest(server, arguments), ids);
  EXPECT_EQ(nodes_without_jobs(data_dir(), ids), std::vector<std::uint64_t>{});
  EXPECT_EQ(enqueued_job_count(data_dir()), ids.size());
  // Once each: a second retry adds no job, and the worker runs them all.
  EXPECT_EQ(ingest(server, arguments), ids);
  EXPECT_EQ(enqueued_job_count(data_dir()), ids.size());
  EXPECT_TRUE(wait_for_no_pending_jobs(data_dir()));
  EXPECT_EQ(server.finish(), 0) << server.diagnostics().substr(0, 4000);
}

}  // namespace
}  // namespace mcp::reliability
