#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/watch.h"
#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"
#include "jobs/worker/durable_worker.h"
#include "slm/lightweight/keyword_extractors.h"
#include "slm/registry/model_registry.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/file_names.h"

namespace jobs::worker::testing {

using durable::testing::kTimeout;
using durable::testing::LogCapture;
using durable::testing::TempDir;
using storage::graph::GraphMutation;

constexpr std::string_view kDefaultModel = "divudov-uver@1.0.0";
constexpr std::string_view kScriptedModel = "scripted@1.0.0";

// An extraction model whose behaviour the test sets: return fixed entities, fail, throw (a library's
// exception, or std::bad_alloc as when memory runs out), or block inside extract until released.
class ScriptedExtractor final : public slm::extractor::EntityExtractor {
 public:
  enum class Mode : std::uint8_t { Entities, Fail, Throw, OutOfMemory, Block };

  std::expected<std::vector<slm::extractor::ExtractedEntity>, core::error::OpaqueError> extract(
      std::string_view) const override {
    switch (mode.load()) {
      case Mode::Entities:
        break;
      case Mode::Fail:
        return std::unexpected(core::error::OpaqueError{"extractor broke", {}});
      case Mode::Throw:
        throw std::runtime_error("extractor threw");
      case Mode::OutOfMemory:
        throw std::bad_alloc();
      case Mode::Block: {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kTimeout, [this] { return released_; });
        break;
      }
    }
    std::lock_guard lock(mu_);
    return entities;
  }

  // Waits until a call has entered Block mode; false after kTimeout.
  bool wait_entered() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTimeout, [this] { return entered_; });
  }
  void release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<Mode> mode{Mode::Entities};
  std::vector<slm::extractor::ExtractedEntity> entities;  // set before the worker runs

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

// A running worker. The stop sender is declared last, so it goes first: the worker then stops and
// dropping the handle joins it.
struct RunningWorker {
  core::concurrency::JoinHandle handle;
  std::optional<core::concurrency::WatchSender<bool>> stop_tx;

  void stop() {
    if (stop_tx) stop_tx->send(true);
  }
  // Waits for the thread to end; false after kTimeout.
  bool ended() { return handle.wait_for(kTimeout); }
};

// Number of "job <id> processed in ..." events.
inline std::size_t processed_count(const std::vector<LogCapture::Event>& events) {
  std::size_t n = 0;
  for (const auto& e : events) {
    n += e.target == "jobs::worker" && e.message.starts_with("job ") &&
                 e.message.find(" processed in ") != std::string::npos
             ? 1
             : 0;
  }
  return n;
}

// What `logs` holds so far: the number of handled jobs, and the events whose message starts with
// `prefix`.
inline std::size_t processed_so_far(const LogCapture& logs) {
  std::size_t n = 0;
  (void)logs.wait_until([&n](const auto& events) {
    n = processed_count(events);
    return true;
  });
  return n;
}
inline std::vector<LogCapture::Event> starting_with(const LogCapture& logs, std::string_view prefix) {
  std::vector<LogCapture::Event> out;
  (void)logs.wait_until([&](const auto& events) {
    for (const auto& e : events) {
      if (e.message.starts_with(prefix)) out.push_back(e);
    }
    return true;
  });
  return out;
}

// A data directory with the graph ("graph.wal") and the job queue ("jobs.wal"), a registry holding
// the built-in models and the scripted one, and verbs to put chunks, run the worker and look at
// the graph.
class WorkerFixture : public ::testing::Test {
 protected:
  WorkerFixture() {
    EXPECT_TRUE(slm::lightweight::register_builtin_models(*registry_).has_value());
    EXPECT_TRUE(registry_->register_model("scripted", "1.0.0", scripted_).has_value());
  }

  std::filesystem::path data_dir() const { return dir_.path(); }

  storage::repo::Repository& repo() {
    if (!repo_) open_repo();
    return *repo_;
  }
  void open_repo() {
    repo_.reset();
    auto opened = storage::repo::Repository::open(
        storage::repo::RepositoryOptions::create(data_dir() / "graph.wal", data_dir() / "snapshots"));
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    repo_ = std::move(*opened);
  }

  // Opens "jobs.wal" as the runtime does, or with retries on the manual timer and the log behind
  // the switchable cipher.
  void open_queue(durable::JobQueueConfig config = {}) {
    auto opened = durable::DurableJobQueue::open(data_dir() / "jobs.wal", config);
    ASSERT_TRUE(opened.has_value()) << debug_form(opened.error());
    queue_ = opened->queue;
    announce_rx_.emplace(std::move(opened->announce_rx));
  }
  void open_manual_queue(durable::JobQueueConfig config = {}) {
    auto wal = storage::wal::Wal::open_with_cipher(data_dir() / "jobs.wal", {}, cipher_);
    ASSERT_TRUE(wal.has_value());
    auto opened = durable::DurableJobQueue::open_log(std::move(*wal), config, timer_);
    ASSERT_TRUE(opened.has_value()) << debug_form(opened.error());
    queue_ = opened->queue;
    announce_rx_.emplace(std::move(opened->announce_rx));
  }

  DurableWorker make_worker(std::string_view default_model = kDefaultModel) {
    repo();
    return DurableWorker(std::string(default_model), repo_, registry_);
  }

  // Spawns the worker on the open queue, handing it the queue's receiver.
  RunningWorker start_worker(std::string_view default_model = kDefaultModel) {
    auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
    RunningWorker running;
    running.handle = DurableWorker::spawn(make_worker(default_model), queue_, std::move(*announce_rx_), stop_rx);
    running.stop_tx.emplace(std::move(stop_tx));
    announce_rx_.reset();
    return running;
  }

  // Drops the worker, the queue and the repository, as a crash would (nothing more is written).
  void crash(RunningWorker& worker) {
    worker.stop();
    ASSERT_TRUE(worker.ended());
    worker = {};
    queue_.reset();
    announce_rx_.reset();
    repo_.reset();
  }

  // Commits a chunk node with `text` and `properties`.
  void put_chunk(std::uint64_t id, std::string text, core::model::StringMap properties = {}) {
    core::model::Node node{.id = id, .embedding = {1.0f, 0.0f}, .text = std::move(text), .properties = std::move(properties)};
    const std::vector<GraphMutation> mutations{{storage::wal::PutNode{std::move(node)}}};
    auto done = repo().commit(mutations, {});
    ASSERT_TRUE(done.has_value()) << message(done.error());
  }

  // Makes the repository hold commits, as an open does when it cut a torn log tail that the
  // catalog still names and cannot rewrite: commits chunk `spare`, closes the repository, cuts the
  // last byte off the log (so the open cuts that frame) and puts a directory holding a file where
  // the catalog's temporary file goes, then opens it again. release_commits removes the directory.
  void hold_commits(std::uint64_t spare) {
    put_chunk(spare, "spare");
    repo_.reset();
    const auto log = data_dir() / "graph.wal";
    std::filesystem::resize_file(log, std::filesystem::file_size(log) - 1);
    std::filesystem::create_directories(catalog_obstacle());
    std::ofstream(catalog_obstacle() / "keep") << "x";
    open_repo();
  }
  void release_commits() { std::filesystem::remove_all(catalog_obstacle()); }
  std::filesystem::path catalog_obstacle() const {
    return storage::snapshot::catalog_temp_path(storage::snapshot::catalog_path(data_dir() / "graph.wal"));
  }

  static durable::Job job(std::uint64_t node_id, std::string content, std::string_view model = kDefaultModel,
                          std::string snapshot_id = "wal-lsn-1") {
    return durable::Job{durable::ExtractEntities{node_id, std::move(content), std::string(model), std::move(snapshot_id)}};
  }

  // The nodes whose "type" is "entity", ascending by id.
  std::vector<core::model::Node> entity_nodes() {
    std::vector<core::model::Node> out;
    const auto ids = repo().sorted_node_ids();
    for (auto& node : repo().get_nodes(ids)) {
      const auto it = node.properties.find("type");
      if (it != node.properties.end() && it->second == "entity") out.push_back(std::move(node));
    }
    return out;
  }
  // The "mentions" adjacency entries leaving `chunk`.
  std::vector<storage::graph::AdjacentEdge> mentions_of(std::uint64_t chunk) {
    std::vector<storage::graph::AdjacentEdge> out;
    for (auto& e : repo().neighbors(chunk, nullptr)) {
      if (e.relation == "mentions") out.push_back(std::move(e));
    }
    return out;
  }
  core::model::StringMap edge_properties(std::uint64_t source, std::uint64_t target) {
    const storage::graph::EdgeKey key{source, target, "mentions"};
    auto found = repo().edge_properties_of(std::span(&key, 1));
    const auto it = found.find(key);
    return it == found.end() ? core::model::StringMap{} : it->second;
  }

  TempDir dir_;
  std::shared_ptr<slm::registry::ModelRegistry> registry_ = std::make_shared<slm::registry::ModelRegistry>();
  std::shared_ptr<ScriptedExtractor> scripted_ = std::make_shared<ScriptedExtractor>();
  std::shared_ptr<durable::testing::ManualTimer> timer_ = std::make_shared<durable::testing::ManualTimer>();
  std::shared_ptr<durable::testing::SwitchableCipher> cipher_ = std::make_shared<durable::testing::SwitchableCipher>();
  std::shared_ptr<storage::repo::Repository> repo_;
  std::shared_ptr<durable::DurableJobQueue> queue_;
  std::optional<durable::AnnounceReceiver> announce_rx_;
};

}  // namespace jobs::worker::testing
