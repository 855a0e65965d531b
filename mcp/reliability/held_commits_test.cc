// Extraction jobs while commits are held. A server is killed, or stopped, with most of a
// document's extraction jobs pending; the graph log then loses its torn last frame, which the
// catalog still names, and a directory holding a file stands where the catalog's temporary file
// goes, so the next start cannot rewrite the catalog and holds commits. The jobs wait instead of
// failing: none is dead-lettered, and once the directory goes each one runs, in the same run or
// after a restart, until the store links as many nodes as a copy cut the same way that never met
// the obstacle.
#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kEnv{{"ORBELANTH_MCP_TENANT", "held-commits"}};
constexpr std::string_view kJobWaits = "waits until commits go on";
// Jobs of the document's ingest that must be left pending (of about 40), and the ingests tried to
// leave as many.
constexpr std::size_t kMinPending = 10;
constexpr int kIngestAttempts = 5;
// How long the server runs between two looks at its graph log, taken while it stands stopped.
constexpr auto kRunBetweenLooks = 500us;

// About 40 chunks, each naming its own places and companies.
std::string document() {
  constexpr const char* kNames[] = {"Ada Lovelace", "Quorvane", "Alan Turing", "Grace Hopper", "Paris", "London"};
  std::string text;
  for (int i = 0; text.size() < 36'000; ++i) {
    text += "Sentence " + std::to_string(i) + " says that " + kNames[i % 6] + " met " + kNames[(i * 7 + 1) % 6] +
            " near Company" + std::to_string(i % 97) + " in City" + std::to_string(i % 89) + ". ";
  }
  return text;
}

// The nodes at either end of an edge.
std::size_t linked_nodes(const fs::path& data_dir) {
  auto store = open_store(data_dir);
  if (!store) return 0;
  std::set<std::uint64_t> linked;
  for (const std::uint64_t id : store->sorted_node_ids()) {
    for (const auto& edge : store->neighbors(id, nullptr)) {
      linked.insert(id);
      linked.insert(edge.target);
    }
  }
  return linked.size();
}

class HeldCommitsTest : public ::testing::Test {
 protected:
  fs::path log_of(const std::string& name) const { return scratch_.path() / (name + ".log"); }

  // Ingests the document into `data_dir` and ends the server, killed or stopped in order (the stop
  // signal), as soon as the worker has written the frame of a job after the ingest's. Returns the
  // jobs left pending. The ingest is sent, not awaited: the worker starts on the jobs once they are
  // enqueued, and a test process slow to read the answer (under a sanitizer) would end the server
  // only after the worker had run them all. For the same reason the server runs only in short
  // spells, and the graph log is looked at while the server stands stopped (SIGSTOP): however late
  // this process gets to look, the worker has run at most the jobs of one spell past the first.
  std::size_t ingest_and_end(const fs::path& data_dir, bool kill) {
    auto server = start_initialized(data_dir, kEnv, log_of(kill ? "first-killed" : "first-stopped"));
    if (!server) return 0;
    const nlohmann::json call = {{"jsonrpc", "2.0"},
                                 {"id", server->take_id()},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "orbelanth_ingest"}, {"arguments", {{"content", document()}}}}}};
    EXPECT_TRUE(server->send(call));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
      const bool paused = server->pause(10s);
      EXPECT_TRUE(paused) << server->diagnostics().substr(0, 4000);
      if (!paused || log_frames(data_dir / "graph.wal").size() >= 2 || std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      server->resume();
      std::this_thread::sleep_for(kRunBetweenLooks);
    }
    if (kill) {
      server->kill();
    } else {
      // The stop signal waits, pending, until the server goes on.
      server->signal(SIGTERM);
      server->resume();
      EXPECT_EQ(server->wait_for_exit(60s), 0) << server->diagnostics().substr(0, 4000);
    }
    EXPECT_GE(log_frames(data_dir / "graph.wal").size(), 2u);
    return pending_job_count(data_dir).value_or(0);
  }

  // A copy of `from` at `to`, as a stopped server leaves it.
  static void copy_store(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
  }

  // Runs a server on `data_dir` until no job is pending, then stops it in order.
  void run_jobs_to_the_end(const fs::path& data_dir, const std::string& name) {
    auto server = start_initialized(data_dir, kEnv, log_of(name));
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(wait_for_no_pending_jobs(data_dir)) << server->diagnostics().substr(0, 4000);
    stop_orderly(server);
  }

  core::testing::TempDir scratch_;
};

TEST_F(HeldCommitsTest, JobsWaitWhileCommitsAreHeldAndRunOnceTheyGoOn) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "after a kill" : "after a stop");
    // A server slow to pass the stop signal on to its worker (on a busy machine) can let it run most
    // of the jobs first; the ingest is then made again.
    const fs::path first = scratch_.path() / "first";
    std::size_t pending = 0;
    for (int attempt = 0; attempt < kIngestAttempts && pending <= kMinPending; ++attempt) {
      fs::remove_all(first);
      pending = ingest_and_end(first, kill);
    }
    ASSERT_GT(pending, kMinPending);
    fs::resize_file(first / "graph.wal", fs::file_size(first / "graph.wal") - 1);

    const fs::path reference = scratch_.path() / "reference";
    copy_store(first, reference);
    run_jobs_to_the_end(reference, "reference");
    const std::size_t expected = linked_nodes(reference);
    EXPECT_GT(expected, pending);

    for (const bool same_run : {true, false}) {
      SCOPED_TRACE(same_run ? "obstacle gone in the same run" : "obstacle gone before a restart");
      const fs::path data_dir = scratch_.path() / "held";
      copy_store(first, data_dir);
      const fs::path obstacle = data_dir / "graph.snapshot_catalog.tmp";
      fs::create_directories(obstacle);
      std::ofstream(obstacle / "keep") << "x";

      auto server = start_initialized(data_dir, kEnv, log_of(same_run ? "held-same-run" : "held-restart"));
      ASSERT_NE(server, nullptr);
      EXPECT_TRUE(server->wait_for_diagnostic(kJobWaits, 10s)) << server->diagnostics().substr(0, 4000);
      EXPECT_GT(pending_job_count(data_dir).value_or(0), 0u);
      if (!same_run) {
        stop_orderly(server);
        EXPECT_GT(pending_job_count(data_dir).value_or(0), 0u);
      }
      EXPECT_EQ(dead_lettered_job_count(data_dir), 0u);
      fs::remove_all(obstacle);
      if (same_run) {
        EXPECT_TRUE(wait_for_no_pending_jobs(data_dir)) << server->diagnostics().substr(0, 4000);
        stop_orderly(server);
      } else {
        run_jobs_to_the_end(data_dir, "after-restart");
      }
      EXPECT_EQ(pending_job_count(data_dir), 0u);
      EXPECT_EQ(dead_lettered_job_count(data_dir), 0u);
      EXPECT_EQ(linked_nodes(data_dir), expected);
    }
  }
}

}  // namespace
}  // namespace mcp::reliability
