/*
 * Tests Runtime::start and Runtime::shutdown. A start must create the data directory, open the
 * graph and job logs, install the hooks and warm the community cache, and a refused start must
 * leave the files as they were and the directory free to open again. Each test starts on a nested
 * directory under a fresh temporary one and usually ends with Runtime::shutdown, which stops and
 * joins the worker before it flushes the graph. RuntimeTestPeer swaps a runtime's worker thread so
 * that shutdown can be driven with a worker that returned or threw.
 */
#include "runtime/runtime.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace runtime {

// Replaces the worker thread of a started runtime by another task, after stopping the real one.
class RuntimeTestPeer {
 public:
  // Stops and joins the real worker first. The stop sender stays in place, so a later shutdown
  // sends on it again and then joins the replacement task.
  static void replace_worker(Runtime& runtime, core::concurrency::JoinHandle task) {
    ASSERT_TRUE(runtime.stop_worker().has_value());
    runtime.worker = std::move(task);
  }
  static bool has_worker(const Runtime& runtime) { return runtime.worker.has_value(); }
};

namespace {

namespace fs = std::filesystem;
using ingestion::processor::IngestionProcessor;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

core::model::IngestionRequest text_request(std::string content) {
  core::model::TextRequest text;
  text.content = std::move(content);
  return core::model::IngestionRequest{std::move(text)};
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Two levels below the temporary directory, so start has to create the missing parents.
  fs::path data_dir() const { return dir_.path() / "data" / "nested"; }

  std::expected<Runtime, RuntimeError> start(bool extraction = true) {
    RuntimeConfig config = RuntimeConfig::create(data_dir());
    config.extraction_enabled = extraction;
    return Runtime::start(std::move(config));
  }

  // Starts, ingests `content` into the main graph and shuts down cleanly.
  void ingest_and_shut_down(const std::string& content) {
    // Extraction is on, so the job log is created as well, which the corruption tests rely on.
    auto rt = start();
    ASSERT_TRUE(rt.has_value()) << message(rt.error());
    auto ids = rt->ingestion.ingest_document(text_request(content), std::string("t"), std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.has_value());
    ASSERT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
  }

  core::testing::TempDir dir_;
};

TEST_F(RuntimeTest, StartsOnANewDirectoryAndWarmsTheCacheForPositionZero) {
  auto rt = start();
  ASSERT_TRUE(rt.has_value()) << message(rt.error());
  // A new directory starts at position zero, and start warms the cache for that position with no
  // tenant, so exactly one key is cached.
  EXPECT_EQ(rt->repository->current_snapshot_id(), "wal-lsn-0");
  const auto keys = rt->communities->cached_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], (community::CommunityCacheKey{0, std::nullopt}));
  // Without an extraction config, start registers the built-in models and uses the default spec,
  // whose id this is.
  EXPECT_EQ(rt->ingestion.default_extraction_model_id(), "divudov-uver@1.0.0");
  EXPECT_NE(rt->jobs, nullptr);
  EXPECT_TRUE(RuntimeTestPeer::has_worker(*rt));
  EXPECT_TRUE(fs::exists(data_dir() / "graph.wal"));
  EXPECT_TRUE(fs::exists(data_dir() / "jobs.wal"));
  EXPECT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
}

TEST_F(RuntimeTest, WithoutExtractionNoJobLogNoWorkerAndShutdownOnlyFlushes) {
  auto rt = start(/*extraction=*/false);
  ASSERT_TRUE(rt.has_value()) << message(rt.error());
  EXPECT_EQ(rt->jobs, nullptr);
  EXPECT_FALSE(RuntimeTestPeer::has_worker(*rt));
  // With extraction off, the job log is never created, not at start and not by ingestion or
  // shutdown.
  EXPECT_FALSE(fs::exists(data_dir() / "jobs.wal"));
  auto ids = rt->ingestion.ingest_document(text_request("plain"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
  EXPECT_FALSE(fs::exists(data_dir() / "jobs.wal"));
}

TEST_F(RuntimeTest, WhatWasIngestedSurvivesARestart) {
  ingest_and_shut_down("The startup acquired a company that writes rust.");
  auto rt = start();
  ASSERT_TRUE(rt.has_value()) << message(rt.error());
  // The restart replays the graph log, so the position has moved past zero and the ingested nodes
  // are back.
  EXPECT_NE(rt->repository->current_snapshot_id(), "wal-lsn-0");
  EXPECT_FALSE(rt->repository->sorted_node_ids().empty());
  ASSERT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
}

TEST_F(RuntimeTest, AnUnknownExtractionModelFailsBeforeTheJobLogIsOpened) {
  RuntimeConfig config = RuntimeConfig::create(data_dir());
  auto registry = std::make_shared<slm::registry::ModelRegistry>();
  // The registry is empty, so resolving the spec fails, and that happens before the job log is
  // opened.
  config.extraction = ExtractionModels{registry, "no-such-model@1.0.0"};
  auto rt = Runtime::start(std::move(config));
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().code, RuntimeErrc::Registry);
  EXPECT_EQ(message(rt.error()).rfind("model registry: ", 0), 0u) << message(rt.error());
  EXPECT_EQ(debug_form(rt.error()).rfind("Registry(ModelNotFound(", 0), 0u) << debug_form(rt.error());
  EXPECT_FALSE(fs::exists(data_dir() / "jobs.wal"));
  // Everything was released: the directory opens again.
  auto again = start();
  ASSERT_TRUE(again.has_value()) << message(again.error());
  EXPECT_TRUE(Runtime::shutdown(std::move(*again)).has_value());
}

TEST_F(RuntimeTest, AnUnreadableGraphLogFailsWithTheRepositoryError) {
  // Opening a directory as the graph log fails inside the repository, and start returns before it
  // reaches the job log.
  fs::create_directories(data_dir() / "graph.wal");  // a directory where the log should be
  auto rt = start();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().code, RuntimeErrc::Repository);
  EXPECT_EQ(message(rt.error()).rfind("repository: ", 0), 0u) << message(rt.error());
  EXPECT_EQ(debug_form(rt.error()).rfind("Repository(", 0), 0u) << debug_form(rt.error());
  EXPECT_FALSE(fs::exists(data_dir() / "jobs.wal"));
}

TEST_F(RuntimeTest, ACorruptJobLogFailsTheStartAndChangesNoFile) {
  ingest_and_shut_down("The startup acquired a company.");
  const fs::path jobs_log = data_dir() / "jobs.wal";
  std::string bytes = read_file(jobs_log);
  ASSERT_GT(bytes.size(), 40u);
  const std::string intact = bytes;
  bytes[bytes.size() - 3] ^= 0x5A;  // inside the last frame's payload: its checksum fails
  write_file(jobs_log, bytes);
  const std::string graph_before = read_file(data_dir() / "graph.wal");

  // The graph log opens with its writes deferred, so when the job log fails afterwards, neither
  // file has been written.
  auto rt = start();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().code, RuntimeErrc::Queue);
  EXPECT_EQ(message(rt.error()).rfind("durable extraction queue: ", 0), 0u) << message(rt.error());
  EXPECT_EQ(debug_form(rt.error()).rfind("Queue(Wal(", 0), 0u) << debug_form(rt.error());
  EXPECT_EQ(read_file(jobs_log), bytes) << "the damaged log is left for inspection, not cut";
  EXPECT_EQ(read_file(data_dir() / "graph.wal"), graph_before);

  // Restoring the original bytes lets the next start succeed, with the first run's nodes replayed.
  write_file(jobs_log, intact);
  auto repaired = start();
  ASSERT_TRUE(repaired.has_value()) << message(repaired.error());
  EXPECT_FALSE(repaired->repository->sorted_node_ids().empty());
  EXPECT_TRUE(Runtime::shutdown(std::move(*repaired)).has_value());
}

TEST_F(RuntimeTest, ACorruptGraphLogFailsTheStartAndChangesNoFile) {
  // Two separate runs make sure the graph log holds more than one frame.
  ingest_and_shut_down("First document.");
  ingest_and_shut_down("Second document.");
  const fs::path graph_log = data_dir() / "graph.wal";
  std::string bytes = read_file(graph_log);
  ASSERT_GT(bytes.size(), 64u);
  bytes[40] ^= 0x5A;  // inside the first frame, with intact frames after it
  write_file(graph_log, bytes);
  const std::string jobs_before = read_file(data_dir() / "jobs.wal");

  // The repository opens before the job log, so its failure ends the start with the job log
  // untouched.
  auto rt = start();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().code, RuntimeErrc::Repository);
  EXPECT_EQ(message(rt.error()).rfind("repository: WAL error: ", 0), 0u) << message(rt.error());
  EXPECT_EQ(read_file(graph_log), bytes) << "a corrupt frame fails the open instead of cutting the log";
  EXPECT_EQ(read_file(data_dir() / "jobs.wal"), jobs_before) << "the job log is not opened";
}

TEST_F(RuntimeTest, ADataDirectoryThatCannotBeMadeIsAnIoError) {
  write_file(dir_.path() / "file", "x");
  // A regular file in the path makes create_directories fail, which start reports as an Io error
  // carrying the OS error.
  RuntimeConfig config = RuntimeConfig::create(dir_.path() / "file" / "data");
  auto rt = Runtime::start(std::move(config));
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().code, RuntimeErrc::Io);
  EXPECT_EQ(message(rt.error()).rfind("data directory: ", 0), 0u) << message(rt.error());
  EXPECT_EQ(debug_form(rt.error()), R"(Io(Os { code: 20, kind: NotADirectory, message: "Not a directory" }))");
}

TEST_F(RuntimeTest, ASecondRuntimeOnTheSameDirectoryIsRefused) {
  auto first = start();
  ASSERT_TRUE(first.has_value());
  // The first runtime still holds the directory, so the second open fails with DirectoryInUse.
  auto second = start();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, RuntimeErrc::Repository);
  EXPECT_EQ(second.error().repository->code, storage::repo::RepositoryErrc::DirectoryInUse);
  EXPECT_TRUE(Runtime::shutdown(std::move(*first)).has_value());
}

TEST_F(RuntimeTest, OnlyTheLastIngestionHookRunsAndTheFirstIsDroppedUncalled) {
  auto first_called = std::make_shared<bool>(false);
  auto second_called = std::make_shared<bool>(false);
  const std::weak_ptr<bool> first_capture = first_called;
  // The first hook owns the only strong reference to its flag, so the weak pointer shows whether
  // the hook itself is still alive.
  RuntimeConfig config = RuntimeConfig::create(data_dir()).with_ingestion_hook([flag = std::move(first_called)](IngestionProcessor p) {
    *flag = true;
    return p;
  });
  EXPECT_FALSE(first_capture.expired());
  config = std::move(config).with_ingestion_hook([flag = second_called](IngestionProcessor p) {
    *flag = true;
    p.set_default_extraction_model("overridden");
    return p;
  });
  EXPECT_TRUE(first_capture.expired()) << "the replaced hook is dropped with its captures, uncalled";
  // With extraction off, start never calls set_default_extraction_model after the hook, so the
  // value the hook set is the one that remains.
  config.extraction_enabled = false;
  auto rt = Runtime::start(std::move(config));
  ASSERT_TRUE(rt.has_value());
  EXPECT_TRUE(*second_called);
  EXPECT_EQ(rt->ingestion.default_extraction_model_id(), "overridden");
  EXPECT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
}

TEST_F(RuntimeTest, TheQueryHookSeesTheInstalledProviderAndOnlyTheLastRuns) {
  auto first_called = std::make_shared<bool>(false);
  bool saw_provider = false;
  // The second with_query_hook replaces the first, so only the later hook runs, and it runs after
  // the community provider is installed.
  RuntimeConfig config = RuntimeConfig::create(data_dir())
                             .with_query_hook([flag = first_called](query::engine::QueryEngine e) {
                               *flag = true;
                               return e;
                             })
                             .with_query_hook([&saw_provider](query::engine::QueryEngine e) {
                               saw_provider = e.community_provider() != nullptr;
                               return e;
                             });
  config.extraction_enabled = false;
  auto rt = Runtime::start(std::move(config));
  ASSERT_TRUE(rt.has_value());
  EXPECT_FALSE(*first_called);
  EXPECT_TRUE(saw_provider);
  EXPECT_EQ(rt->query.community_provider(), rt->communities) << "the engine holds the runtime's provider";
  EXPECT_EQ(rt->query.repository(), rt->repository);
  EXPECT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
}

TEST_F(RuntimeTest, AWorkerThatEndedNormallyIsJoinedAndTheGraphFlushed) {
  auto rt = start();
  ASSERT_TRUE(rt.has_value());
  // A thread that simply returns joins without error, so shutdown goes on to flush.
  RuntimeTestPeer::replace_worker(*rt, core::concurrency::spawn_thread([] {}));
  EXPECT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
}

TEST_F(RuntimeTest, AWorkerThatFailedStopsTheShutdownBeforeTheFlush) {
  auto rt = start();
  ASSERT_TRUE(rt.has_value());
  // The throwing thread makes the join fail, so shutdown reports WorkerStopped and skips the
  // flush.
  RuntimeTestPeer::replace_worker(*rt, core::concurrency::spawn_thread([] { throw std::runtime_error("boom"); }));
  auto r = Runtime::shutdown(std::move(*rt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, RuntimeErrc::WorkerStopped);
  EXPECT_EQ(message(r.error()), "extraction worker stopped unexpectedly");
  EXPECT_EQ(debug_form(r.error()), "WorkerStopped");
  // The runtime is gone with the call: the directory can be opened again.
  auto again = start();
  ASSERT_TRUE(again.has_value()) << message(again.error());
  EXPECT_TRUE(Runtime::shutdown(std::move(*again)).has_value());
}

TEST_F(RuntimeTest, CurrentCommunitiesAreComputedAfreshForTheTenant) {
  auto rt = start(/*extraction=*/false);
  ASSERT_TRUE(rt.has_value());
  // Nodes 1 and 2 belong to tenant t and node 3 to u. For tenant t the edge 2-3 is dropped, which
  // leaves one community of two nodes.
  storage::graph::GraphMutation a{storage::wal::PutNode{{.id = 1, .embedding = {}, .text = "alpha", .properties = {{"tenant", "t"}}}}};
  storage::graph::GraphMutation b{storage::wal::PutNode{{.id = 2, .embedding = {}, .text = "beta", .properties = {{"tenant", "t"}}}}};
  storage::graph::GraphMutation c{storage::wal::PutNode{{.id = 3, .embedding = {}, .text = "other", .properties = {{"tenant", "u"}}}}};
  storage::graph::GraphMutation e{storage::wal::PutEdge{{.source = 1, .target = 2, .relation = "r", .weight = 1.0f, .properties = {}}}};
  storage::graph::GraphMutation f{storage::wal::PutEdge{{.source = 2, .target = 3, .relation = "r", .weight = 1.0f, .properties = {}}}};
  const storage::graph::GraphMutation batch[] = {a, b, c, e, f};
  ASSERT_TRUE(rt->repository->commit(batch, {}).has_value());

  // current_communities reads the current snapshot and computes directly, bypassing the provider's
  // cache and leaving the range unset.
  auto first = rt->current_communities("t");
  auto second = rt->current_communities("t");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].text, "L0-C0: 2 nodes; alpha | beta");
  EXPECT_FALSE((*first)[0].lsn_range.has_value());
  EXPECT_EQ(rt->communities->cached_keys().size(), 1u) << "the resource never fills the provider's cache";
  EXPECT_TRUE(Runtime::shutdown(std::move(*rt)).has_value());
}

TEST(RuntimeErrorTest, EveryCodeHasItsText) {
  struct Case {
    RuntimeErrc code;
    const char* text;
  };
  const Case kCases[] = {
      {RuntimeErrc::Repository, "repository: "},
      {RuntimeErrc::Queue, "durable extraction queue: "},
      {RuntimeErrc::Registry, "model registry: "},
      {RuntimeErrc::Io, "data directory: "},
      {RuntimeErrc::JobsTimeout, "extraction jobs did not settle before the deadline"},
      {RuntimeErrc::WorkerStopped, "extraction worker stopped unexpectedly"},
      {RuntimeErrc::WorkerNotStarted, "extraction worker thread could not be started"},
  };
  // text returns the fixed strings, prefixes included, that message starts with.
  for (const Case& c : kCases) EXPECT_EQ(text(c.code), c.text);
  const RuntimeError registry = RuntimeError::from(slm::registry::RegistryError{slm::registry::RegistryErrc::ModelNotFound, "m", ""});
  // The registry's debug form is wrapped in parentheses after the code name.
  EXPECT_EQ(debug_form(registry), "Registry(ModelNotFound(\"m\"))");
  // A code with no inner error yields just the code's text.
  EXPECT_EQ(message(RuntimeError::of(RuntimeErrc::JobsTimeout)), "extraction jobs did not settle before the deadline");
}

}  // namespace
}  // namespace runtime
