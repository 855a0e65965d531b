// Starts short of a resource the process cannot do without. Every such start ends: it answers, or
// it exits with status 1 and an error line that says what could not be had and where, within a
// bound, never hanging and never dying by a signal; and it changes no file but by the extraction
// jobs its worker completed, so that a start with enough of it goes on from the same log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/last_line.h"
#include "core/testing/process_output.h"
#include "core/testing/sanitizer.h"
#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "ingest_calls.h"
#include "server_process.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_entry.h"

namespace mcp::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::map<std::string, std::string> kEnv{{"ORBELANTH_MCP_TENANT", "resource-shortage"}};
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// How long a start short of a resource may take to end.
constexpr std::chrono::seconds kBound{60};

// Writes a graph log at `log` holding a frame of each of `batches`, in order.
void write_graph_log(const fs::path& log, std::vector<storage::wal::Batch> batches) {
  auto wal = storage::wal::Wal::open(log, {});
  ASSERT_TRUE(wal.has_value());
  for (storage::wal::Batch& batch : batches) {
    auto payload = storage::wal::WalEntry{std::move(batch)}.encode();
    ASSERT_TRUE(payload.has_value());
    ASSERT_TRUE(wal->append(*payload).has_value());
  }
}

// The fields of the event `sought` names in the standard error of a failed start; null when it has
// none.
using Sought = std::function<json(const std::string& diagnostics)>;

// Searches address-space limits from `low` (a start fails before what is sought) to 4 GiB (it
// starts), halving the range in steps of `step`, for a start that fails with the event `sought`
// finds. Every start on the way answers, or ends within kBound with status 1 and an Error: line
// last (never by a signal) and `log` as it was. Returns the diagnostics and fields of the start
// sought, or nullopt after a failure of the calling test.
std::optional<std::pair<std::string, json>> search_limits(const fs::path& scratch, const fs::path& data_dir,
                                                          const std::map<std::string, std::string>& env,
                                                          std::uint64_t low, std::uint64_t step,
                                                          const Sought& sought) {
  const fs::path log = data_dir / "graph.wal";
  const std::string written = core::testing::file_contents(log);
  std::uint64_t high = 4096 * kMiB;
  while (high - low > step) {
    const std::uint64_t limit = (low + high) / 2 / step * step;
    SCOPED_TRACE(std::to_string(limit / kMiB) + " MiB");
    ServerProcess server(data_dir, env, scratch / ("limit-" + std::to_string(limit / kMiB) + ".log"),
                         {.address_space_bytes = limit});
    if (server.initialize()) {
      EXPECT_EQ(server.finish(), 0) << server.diagnostics();
      high = limit;
      continue;
    }
    const auto status = server.wait_for_exit(kBound);
    const std::string diagnostics = server.diagnostics();
    if (!status || *status != 1 || !core::testing::last_line(diagnostics).starts_with("Error: ") ||
        core::testing::file_contents(log) != written) {
      ADD_FAILURE() << "the start did not end with status 1 and the Error: line last, the log unchanged: "
                    << (status ? std::to_string(*status) : "still running") << "\n" << diagnostics;
      return std::nullopt;
    }
    json fields = sought(diagnostics);
    if (!fields.is_null()) return std::pair{diagnostics, std::move(fields)};
    low = limit;
  }
  ADD_FAILURE() << "no limit between " << low / kMiB << " and " << high / kMiB << " MiB gave the failure sought";
  return std::nullopt;
}

// With thread stacks of 1 GiB in an address space of 2.75 GiB, the thread that waits for stop
// signals starts and the shared pool's second thread cannot: the start ends where the pool is
// made, before anything touches the data directory or waits on the pool.
TEST(ResourceShortageTest, APoolWhoseThreadsCannotStartEndsTheStartWhereItIsMade) {
  if (core::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  core::testing::TempDir scratch;
  const fs::path data_dir = scratch.path() / "data";
  ServerProcess server(data_dir, kEnv, scratch.path() / "server.log",
                       {.address_space_bytes = 2816 * kMiB, .stack_bytes = 1024 * kMiB});
  const auto status = server.wait_for_exit(kBound);
  ASSERT_TRUE(status.has_value()) << "the start did not end: " << server.diagnostics();
  EXPECT_EQ(*status, 1) << server.diagnostics();
  const std::string diagnostics = server.diagnostics();
  EXPECT_EQ(core::testing::last_line(diagnostics), "Error: \"a thread could not be started\"") << diagnostics;
  const json fields = core::testing::logged_fields(diagnostics, "the shared thread pool cannot start its threads");
  ASSERT_TRUE(fields.is_object()) << diagnostics;
  EXPECT_LT(fields.value("started", std::uint64_t{0}), fields.value("threads", std::uint64_t{0}));
  EXPECT_EQ(fields.value("errno", 0), EAGAIN);
  EXPECT_FALSE(fs::exists(data_dir));
}

// A frame whose one edge carries a relation of 64 MiB: reading and decoding it takes twice that at
// most, applying it (the edge's key and its adjacency entry each copy the relation) three times. A
// search over address-space limits, halving the range between one under which the start fails
// before the frame is applied and one under which it goes on, finds one that lets the frame decode
// and not apply: that start ends with the line naming the frame, and every start short of memory
// leaves the file as it was. A start with memory enough then replays the frame.
TEST(ResourceShortageTest, AnAllocationThatFailsWhileApplyingAFrameEndsTheStartNamingTheFrame) {
  if (core::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  core::testing::TempDir scratch;
  const fs::path data_dir = scratch.path() / "data";
  const fs::path log = data_dir / "graph.wal";
  core::model::Edge edge{.source = 1, .target = 2, .relation = std::string(64 * kMiB, 'r'), .weight = 1.0f};
  std::vector<storage::wal::Batch> batches(1);
  batches[0].ops.push_back(storage::wal::GraphOp{storage::wal::PutEdge{std::move(edge)}});
  write_graph_log(log, std::move(batches));
  const auto found = search_limits(scratch.path(), data_dir, kEnv, 128 * kMiB, 16 * kMiB, [](const std::string& d) {
    return core::testing::logged_fields(d, "not enough memory to apply a log frame");
  });
  ASSERT_TRUE(found.has_value());
  const auto& [diagnostics, fields] = *found;
  EXPECT_EQ(core::testing::last_line(diagnostics),
            R"(Error: Repository(Wal(Io(Os { code: 12, kind: OutOfMemory, message: "Cannot allocate memory" }))))");
  EXPECT_EQ(fields.value("path", ""), log.string());
  EXPECT_EQ(fields.value("offset", std::uint64_t{1}), 0u);
  EXPECT_EQ(fields.value("lsn", std::uint64_t{0}), 1u);
  auto started = start_initialized(data_dir, kEnv, scratch.path() / "started.log");
  ASSERT_NE(started, nullptr);
  EXPECT_TRUE(started->wait_for_diagnostic("\"durable_lsn\":1", std::chrono::seconds(10))) << started->diagnostics();
  stop_orderly(started);
}

// A graph of 2,048 nodes of 48 KiB of text each: the start replays it a batch at a time, then warms
// the community cache over a copy of every node, made on several threads, which needs as much again.
// A search over address-space limits (one malloc arena, so that what a start needs does not change
// with the limit) finds one under which the copy runs out of memory: that start ends with status 1,
// "not enough memory; the process ends" at the stage "warming the community cache" and the Error:
// line last, never by a signal, as does every other start short of memory; a start with memory
// enough then answers.
TEST(ResourceShortageTest, AStartThatRunsOutOfMemoryCopyingTheGraphEndsWithTheErrorLineLast) {
  if (core::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  core::testing::TempDir scratch;
  const fs::path data_dir = scratch.path() / "data";
  const fs::path log = data_dir / "graph.wal";
  constexpr std::uint64_t kFrames = 64;
  constexpr std::uint64_t kNodesPerFrame = 32;
  std::vector<storage::wal::Batch> batches(kFrames);
  for (std::uint64_t f = 0; f < kFrames; ++f) {
    for (std::uint64_t n = 0; n < kNodesPerFrame; ++n) {
      const std::uint64_t id = 1 + f * kNodesPerFrame + n;
      core::model::Node node{.id = id, .text = std::string(48 << 10, static_cast<char>('a' + id % 26))};
      batches[f].ops.push_back(storage::wal::GraphOp{storage::wal::PutNode{std::move(node)}});
    }
  }
  write_graph_log(log, std::move(batches));
  std::map<std::string, std::string> env = kEnv;
  env["MALLOC_ARENA_MAX"] = "1";
  const auto found = search_limits(scratch.path(), data_dir, env, 64 * kMiB, 8 * kMiB, [](const std::string& d) {
    json fields = core::testing::logged_fields(d, "not enough memory; the process ends");
    return fields.value("stage", "") == "warming the community cache" ? fields : json();
  });
  ASSERT_TRUE(found.has_value());
  const auto& [diagnostics, fields] = *found;
  EXPECT_EQ(core::testing::last_line(diagnostics), R"(Error: "not enough memory")");
  EXPECT_EQ(fields.value("exception", ""), "std::bad_alloc");
  auto started = start_initialized(data_dir, kEnv, scratch.path() / "started.log");
  ASSERT_NE(started, nullptr);
  stop_orderly(started);
}

// A store whose extraction jobs are pending, started under address-space limits around the lowest
// under which a start answers: the worker takes jobs as soon as it runs, and a digest it cannot get
// memory for fails its job instead of ending the process. Every start answers and then ends with
// status 0, or ends within kBound with status 1 and the Error: line last; none ends by a signal.
TEST(ResourceShortageTest, StartsWithPendingJobsShortOfMemoryEndWithoutASignal) {
  if (core::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  core::testing::TempDir scratch;
  const fs::path data_dir = scratch.path() / "data";
  {
    ServerProcess server(data_dir, kEnv, scratch.path() / "made.log");
    ASSERT_TRUE(server.initialize()) << server.diagnostics();
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) {
      text += "Sentence " + std::to_string(i) + " says that the company Quorvane" + std::to_string(i % 50) +
              " hired Ada Lovelace in Paris. ";
    }
    ASSERT_GT(ingest_content(server, text, json::object()).size(), 100u);
    // Killed at once, before the worker has run most of the ingest's jobs.
    server.kill();
  }
  ASSERT_GT(pending_job_count(data_dir).value_or(0), 100u);
  const fs::path pristine = scratch.path() / "pristine";
  fs::copy(data_dir, pristine, fs::copy_options::recursive);
  // The worker logs the end of each job at debug level.
  std::map<std::string, std::string> env = kEnv;
  env["ORBELANTH_LOG"] = "debug";
  // Whether a start under `limit` answered; every way it may end is checked.
  const auto start = [&](std::uint64_t limit) {
    fs::remove_all(data_dir);
    fs::copy(pristine, data_dir, fs::copy_options::recursive);
    ServerProcess server(data_dir, env, scratch.path() / ("limit-" + std::to_string(limit / kMiB) + ".log"),
                         {.address_space_bytes = limit});
    const bool answered = server.initialize();
    // The end of the input stops the server once the worker has ended a job, or has had the time.
    if (answered) static_cast<void>(server.wait_for_diagnostic(" processed in ", std::chrono::seconds(10)));
    server.close_input();
    const auto status = server.wait_for_exit(kBound);
    const std::string diagnostics = server.diagnostics();
    const bool error_line_last = core::testing::last_line(diagnostics).starts_with("Error: ");
    EXPECT_TRUE(status && ((answered && *status == 0) || (*status == 1 && error_line_last)))
        << limit / kMiB << " MiB, " << (answered ? "answered" : "no answer") << ", "
        << (status ? "status " + std::to_string(*status) : "still running") << "\n"
        << diagnostics.substr(diagnostics.size() > 4000 ? diagnostics.size() - 4000 : 0);
    return answered;
  };
  std::uint64_t lowest = 64 * kMiB;
  while (!start(lowest)) {
    ASSERT_LT(lowest, 4096 * kMiB) << "no start answered";
    lowest += 16 * kMiB;
  }
  for (std::uint64_t limit = lowest - 16 * kMiB; limit <= lowest + 96 * kMiB; limit += 4 * kMiB) start(limit);
}

// The stack limit is the size of every thread's stack too. Under 64 KiB a start answers, ingests and
// runs the ingest's extraction job on the worker's thread, and the next start, which replays the
// log and reads the catalog, does the same; each stops in order.
TEST(ResourceShortageTest, AStartUnderASmallStackLimitServes) {
  if (core::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's stack frames are several times larger";
  core::testing::TempDir scratch;
  const fs::path data_dir = scratch.path() / "data";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    ServerProcess server(data_dir, kEnv, scratch.path() / ("start-" + std::to_string(run) + ".log"),
                         {.stack_bytes = 64 << 10});
    ASSERT_TRUE(server.initialize()) << server.diagnostics();
    EXPECT_FALSE(ingest_content(server, "Ada Lovelace joined Quorvane in Paris.", json::object()).empty());
    EXPECT_TRUE(wait_for_no_pending_jobs(data_dir)) << server.diagnostics();
    EXPECT_EQ(server.finish(), 0) << server.diagnostics();
  }
}

}  // namespace
}  // namespace mcp::reliability
