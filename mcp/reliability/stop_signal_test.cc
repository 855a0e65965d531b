// Stops the server the way agent hosts and terminals do, with SIGTERM and SIGINT, and checks that
// the first signal ends it like the end of its input (answers given, index file and catalog
// written, status 0) and that a second one ends it at once without losing what was acknowledged,
// also while the server waits on a standard error that nobody reads.
// Also the end of input while the vector index is built after the start: the server does not wait
// for the build.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"
#include "storage/graph/graph_mutation.h"
#include "storage/repo/transaction.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_entry.h"

namespace mcp::reliability {
namespace {

// One count of /proc/<pid>/io ("rchar:" read, "wchar:" written bytes); 0 when it cannot be read.
std::uint64_t io_bytes(pid_t pid, std::string_view which) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == which) return value;
  }
  return 0;
}

// Waits up to ten seconds for a count of /proc/<pid>/io to pass `at_least`.
void wait_for_io(pid_t pid, std::string_view which, std::uint64_t at_least) {
  for (int i = 0; i < 1000 && io_bytes(pid, which) < at_least; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

using nlohmann::json;

// One ingest the server answered with success.
struct Acknowledged {
  json arguments;
  std::string node_ids;  // the "node_ids" member as answered
};

class StopSignalTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start(const std::string& log_name) {
    return std::make_unique<ServerProcess>(data_dir_, std::map<std::string, std::string>{}, scratch_.path() / log_name);
  }

  static json ingest_arguments(int index) {
    const std::string key = "stop-" + std::to_string(index);
    return {{"content", "Entry " + key + " of the stream, written before the stop signal."}, {"idempotency_key", key}};
  }

  // Sends `count` ingests without waiting for their answers, as a host may pipeline them.
  void send_ingests(ServerProcess& server, int count) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = server.take_id();
      json arguments = ingest_arguments(i);
      ASSERT_TRUE(server.send({{"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "tools/call"},
                               {"params", {{"name", "orbelanth_ingest"}, {"arguments", arguments}}}}));
      sent_.emplace(id, std::move(arguments));
    }
  }

  // Reads one answer to an ingest of `sent_`; false when output ended.
  bool collect_one(ServerProcess& server) {
    const auto line = server.receive();
    if (!line) return false;
    const auto it = sent_.find(line->value("id", std::int64_t{-1}));
    EXPECT_NE(it, sent_.end()) << line->dump();
    if (it == sent_.end() || !line->contains("result")) return true;
    const ToolText text = tool_text((*line)["result"]);
    EXPECT_FALSE(text.is_error) << text.text;
    if (!text.is_error) acknowledged_.push_back({it->second, json::parse(text.text)["node_ids"].dump()});
    return true;
  }

  // Every acknowledged ingest is stored: a retry with its key answers the same node ids.
  void expect_kept(ServerProcess& server) {
    for (const Acknowledged& a : acknowledged_) {
      SCOPED_TRACE(a.arguments.dump());
      const auto retried = server.call_tool("orbelanth_ingest", a.arguments);
      ASSERT_TRUE(retried);
      const ToolText text = tool_text(*retried);
      ASSERT_FALSE(text.is_error) << text.text;
      EXPECT_EQ(json::parse(text.text)["node_ids"].dump(), a.node_ids);
    }
  }

  core::testing::TempDir scratch_;
  std::filesystem::path data_dir_ = scratch_.path() / "data";
  std::map<std::int64_t, json> sent_;
  std::vector<Acknowledged> acknowledged_;
};

TEST_F(StopSignalTest, FirstSignalEndsTheServerLikeTheEndOfInput) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    std::filesystem::remove_all(data_dir_);
    sent_.clear();
    acknowledged_.clear();
    const std::string name = sig == SIGTERM ? "term" : "int";

    auto server = start(name + "-first.log");
    ASSERT_TRUE(server->initialize()) << server->diagnostics();
    send_ingests(*server, 60);
    // The signal lands in the middle of the stream: a few answers have come, most have not.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(collect_one(*server));
    server->signal(sig);
    while (collect_one(*server)) {
    }
    // Output ended although standard input is still open: the server stopped by itself.
    const auto status = server->wait_for_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the server did not end after the signal";
    EXPECT_EQ(*status, 0) << server->diagnostics();
    const std::string first_log = server->diagnostics();
    EXPECT_NE(first_log.find("stop signal received"), std::string::npos) << first_log;
    EXPECT_NE(first_log.find("vector index file written"), std::string::npos) << first_log;
    EXPECT_GE(acknowledged_.size(), 3u);

    // The next start takes the vector index from the file written at the stop, with nothing
    // after it to apply, and finds every acknowledged ingest.
    auto again = start(name + "-second.log");
    ASSERT_TRUE(again->initialize()) << again->diagnostics();
    const std::string second_log = again->diagnostics();
    EXPECT_NE(second_log.find("vector index loaded from its file"), std::string::npos) << second_log;
    EXPECT_NE(second_log.find(R"("changed_after":0)"), std::string::npos) << second_log;
    expect_kept(*again);
    EXPECT_EQ(again->finish(), 0) << again->diagnostics();
  }
}

TEST_F(StopSignalTest, SecondSignalEndsTheServerAtOnce) {
  auto server = start("first.log");
  ASSERT_TRUE(server->initialize()) << server->diagnostics();
  send_ingests(*server, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(collect_one(*server));
  ASSERT_EQ(acknowledged_.size(), 3u);

  // An answer far larger than the pipe, which the host does not read: the server is held in its
  // write, so the first signal cannot finish the request in progress.
  const std::int64_t id = server->take_id();
  const std::uint64_t read = io_bytes(server->pid(), "rchar:");
  ASSERT_TRUE(server->send({{"jsonrpc", "2.0"}, {"id", std::string(4 << 20, 'x') + std::to_string(id)},
                            {"method", "ping"}}));
  // The signal goes once the server has read that request and filled the pipe with the start of
  // its answer, so that the request is in progress.
  wait_for_io(server->pid(), "rchar:", read + (4u << 20));
  wait_for_io(server->pid(), "wchar:", io_bytes(server->pid(), "wchar:") + (32u << 10));
  server->signal(SIGTERM);
  EXPECT_FALSE(server->wait_for_exit(std::chrono::milliseconds(500))) << "the first signal ended the server";
  server->signal(SIGTERM);
  const auto status = server->wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "the second signal did not end the server";
  EXPECT_EQ(*status, 128 + SIGTERM);

  auto again = start("second.log");
  ASSERT_TRUE(again->initialize()) << again->diagnostics();
  expect_kept(*again);
  EXPECT_EQ(again->finish(), 0) << again->diagnostics();
}

// Standard error is a pipe that the host holds open and never reads. An ingest that queues many
// extraction jobs logs a warning for each one the worker's channel cannot take, far more than the
// pipe holds, so the server comes to wait at a log line for good. Two stop signals still end it:
// neither waits for standard error, and the second ends the process at once.
TEST_F(StopSignalTest, SecondSignalEndsTheServerWhileStandardErrorIsFull) {
  const auto fifo = scratch_.path() / "stderr.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading too, so that the server's open for writing does not wait for a reader.
  const int unread = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(unread, 0);
  const int capacity = ::fcntl(unread, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto held = [unread] {
    int bytes = 0;
    return ::ioctl(unread, FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  {
    ServerProcess server(data_dir_, {}, fifo);
    ASSERT_TRUE(server.initialize());
    send_ingests(server, 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(collect_one(server));
    ASSERT_EQ(acknowledged_.size(), 3u);
    ASSERT_LT(held(), capacity / 2) << "the start alone filled standard error";

    std::string sentences;
    for (int i = 0; i < 20'000; ++i) sentences += "Sentence " + std::to_string(i) + " tells of Alice and Bob in Paris. ";
    ASSERT_TRUE(server.send({{"jsonrpc", "2.0"},
                             {"id", server.take_id()},
                             {"method", "tools/call"},
                             {"params", {{"name", "orbelanth_ingest"},
                                         {"arguments", {{"content", sentences}, {"idempotency_key", "flood"}}}}}}));
    // Full: the next line, a few hundred bytes, does not fit in what is left.
    for (int i = 0; i < 6000 && held() < capacity - 4096; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(held(), capacity - 4096) << "standard error did not fill";

    server.signal(SIGTERM);
    EXPECT_FALSE(server.wait_for_exit(std::chrono::milliseconds(500))) << "the server finished the ingest in progress";
    server.signal(SIGTERM);
    const auto status = server.wait_for_exit(std::chrono::seconds(5));
    ASSERT_TRUE(status) << "the second signal did not end the server";
    EXPECT_EQ(*status, 128 + SIGTERM);
  }
  ::close(unread);

  auto again = start("after.log");
  ASSERT_TRUE(again->initialize()) << again->diagnostics();
  expect_kept(*again);
  EXPECT_EQ(again->finish(), 0) << again->diagnostics();
}

// The server starts over a store with many vectors and no index file, so the vector index is built
// in the background after the start; the end of input during that build ends the server without
// waiting for the build, which is stopped and leaves no index file, and every node stays.
TEST_F(StopSignalTest, EndOfInputDuringTheIndexBuildDoesNotWaitForIt) {
  // Enough vectors that the build takes seconds, long past the start; written as frames of the
  // graph log, which the server's open replays.
  constexpr std::uint64_t kNodes = 30'000;
  constexpr std::uint64_t kPerFrame = 1'000;
  constexpr std::size_t kDims = 768;
  {
    auto log = storage::wal::Wal::open(data_dir_ / "graph.wal", {});
    ASSERT_TRUE(log.has_value());
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (std::uint64_t first = 1; first <= kNodes; first += kPerFrame) {
      std::vector<storage::graph::GraphMutation> puts;
      for (std::uint64_t id = first; id < first + kPerFrame; ++id) {
        std::vector<float> vector(kDims);
        for (float& x : vector) x = value(rng);
        puts.push_back({storage::wal::PutNode{{.id = id, .embedding = vector, .text = "chunk", .properties = {}}}});
      }
      auto payload = storage::wal::WalEntry{storage::wal::Batch{storage::repo::transaction::to_ops(puts)}}.encode();
      ASSERT_TRUE(payload.has_value());
      ASSERT_TRUE(log->append(*payload).has_value());
    }
    ASSERT_TRUE(log->sync().has_value());
  }

  auto server = start("build.log");
  ASSERT_TRUE(server->initialize()) << server->diagnostics();
  server->close_input();
  const auto status = server->wait_for_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the server did not end after its input";
  EXPECT_EQ(*status, 0) << server->diagnostics();
  const std::string log = server->diagnostics();
  EXPECT_NE(log.find("vector index build stopped by the close"), std::string::npos) << log;
  EXPECT_EQ(log.find("vector index built from the log"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "graph.hnsw"));

  auto store = open_store(data_dir_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->sorted_node_ids().size(), kNodes);
}

}  // namespace
}  // namespace mcp::reliability
