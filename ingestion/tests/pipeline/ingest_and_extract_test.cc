// Ingestion with the durable job queue and the extraction worker running, over documents read from
// files, with a restart while jobs are still pending.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/watch.h"
#include "core/log/log.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/durable/durable_job_queue.h"
#include "jobs/worker/durable_worker.h"
#include "jobs/worker/entity_extraction.h"
#include "processor/processor_fixture.h"
#include "slm/lightweight/keyword_extractors.h"
#include "slm/registry/model_registry.h"
#include "storage/repo/repository.h"

namespace ingestion::processor::testing {
namespace {

constexpr std::string_view kTenant = "local";

// Counts the jobs the worker has handled, and can raise a stop signal from inside the worker's own
// event of its first handled job, so that the worker stops after exactly that job.
class WorkerWatch {
 public:
  WorkerWatch() : state_(std::make_shared<State>()) {
    previous_ = core::log::set_observer([state = state_](core::log::Level, std::string_view target,
                                                         std::string_view message, const core::log::Fields&) {
      if (target != "jobs::worker" || !message.starts_with("job ")) return;
      std::lock_guard lock(state->mu);
      ++state->processed;
      if (state->stop_after_first && state->processed == 1) state->stop_after_first->send(true);
      state->cv.notify_all();
    });
  }
  ~WorkerWatch() { core::log::set_observer(std::move(previous_)); }
  WorkerWatch(const WorkerWatch&) = delete;
  WorkerWatch& operator=(const WorkerWatch&) = delete;

  // Publishes on `stop` once the first job has been handled; the watch holds the sender until then.
  void stop_after_first_job(core::concurrency::WatchSender<bool>* stop) {
    std::lock_guard lock(state_->mu);
    state_->stop_after_first = stop;
  }
  // Waits until `n` jobs in all have been handled; false after kTimeout.
  bool wait_processed(std::size_t n) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kTimeout, [&] { return state_->processed >= n; });
  }
  std::size_t processed() const {
    std::lock_guard lock(state_->mu);
    return state_->processed;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::size_t processed = 0;
    core::concurrency::WatchSender<bool>* stop_after_first = nullptr;
  };
  std::shared_ptr<State> state_;
  core::log::Observer previous_;
};

// The server's services over one data directory: repository, job queue, processor and worker. The
// stop sender is declared last, so it goes first and dropping the worker's handle joins a stopped
// thread.
struct Services {
  std::shared_ptr<storage::repo::Repository> repo;
  std::shared_ptr<jobs::durable::DurableJobQueue> queue;
  std::optional<IngestionProcessor> processor;
  core::concurrency::JoinHandle worker;
  std::optional<core::concurrency::WatchSender<bool>> stop_tx;
};

class IngestAndExtractTest : public ::testing::Test {
 protected:
  IngestAndExtractTest() {
    EXPECT_TRUE(slm::lightweight::register_builtin_models(*registry_).has_value());
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  // Starts the services as the runtime does: repository, processor, queue, then the worker.
  void start(Services& s) {
    auto repo = storage::repo::Repository::open(
        storage::repo::RepositoryOptions::create(data_dir() / "graph.wal", data_dir() / "snapshots"));
    ASSERT_TRUE(repo.has_value()) << message(repo.error());
    s.repo = std::move(*repo);
    auto opened = jobs::durable::DurableJobQueue::open(data_dir() / "jobs.wal", {});
    ASSERT_TRUE(opened.has_value()) << debug_form(opened.error());
    s.queue = opened->queue;
    s.processor.emplace(IngestionProcessor::create(s.repo).with_job_queue(jobs::durable::as_job_queue(s.queue)));
    auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
    s.stop_tx.emplace(std::move(stop_tx));
    s.worker = jobs::worker::DurableWorker::spawn(
        jobs::worker::DurableWorker("divudov-uver@1.0.0", s.repo, registry_), s.queue,
        std::move(opened->announce_rx), std::move(stop_rx));
  }

  // Ends the process's services without any orderly step beyond stopping the worker thread.
  static void crash(Services& s) {
    s.stop_tx.reset();
    ASSERT_TRUE(s.worker.wait_for(kTimeout));
    s = Services{};
  }

  // Writes `text` to a file of the document directory and ingests the file's bytes.
  std::vector<std::uint64_t> ingest_file(Services& s, const std::string& name, const std::string& mime,
                                         const std::string& text) {
    const auto path = dir_.path() / "docs" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::ifstream in(path, std::ios::binary);
    core::model::FileRequest file;
    file.filename = name;
    file.mime_type = mime;
    file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto ids = s.processor->ingest_document(core::model::IngestionRequest{std::move(file)}, std::string(kTenant),
                                            std::nullopt, std::nullopt);
    EXPECT_TRUE(ids.has_value()) << (ids ? "" : message(ids.error()));
    return ids.value_or(std::vector<std::uint64_t>{});
  }

  // Checks that every chunk has exactly the entity nodes and "mentions" edges that the default
  // extractor finds in its text.
  void expect_extracted(storage::repo::Repository& repo, const std::vector<std::uint64_t>& chunks) {
    const slm::lightweight::TriplexLiteExtractor extractor;
    std::set<std::uint64_t> all_entities;
    for (const std::uint64_t chunk : chunks) {
      SCOPED_TRACE(chunk);
      const auto node = repo.get_node(chunk);
      ASSERT_TRUE(node.has_value());
      const auto items = extractor.extract(node->text);
      ASSERT_TRUE(items.has_value());
      std::map<std::uint64_t, std::string> expected;  // entity id -> kind
      for (const auto& item : *items) expected[jobs::worker::entity_node_id(kTenant, item.text)] = item.kind;

      std::map<std::uint64_t, float> found;
      for (const auto& e : repo.neighbors(chunk, nullptr)) {
        if (e.relation == "mentions") {
          EXPECT_TRUE(found.emplace(e.target, e.weight).second) << "a repeated edge";
        }
      }
      ASSERT_EQ(found.size(), expected.size());
      for (const auto& [id, kind] : expected) {
        ASSERT_TRUE(found.contains(id));
        const auto entity = repo.get_node(id);
        ASSERT_TRUE(entity.has_value());
        EXPECT_EQ(entity->properties.at("type"), "entity");
        EXPECT_EQ(entity->properties.at("label"), kind);
        EXPECT_EQ(entity->properties.at("tenant"), kTenant);
        all_entities.insert(id);
      }
    }
    std::size_t entity_nodes = 0;
    for (const auto& n : repo.get_nodes(repo.sorted_node_ids())) {
      entity_nodes += n.properties.contains("type") && n.properties.at("type") == "entity" ? 1 : 0;
    }
    EXPECT_EQ(entity_nodes, all_entities.size()) << "one node per entity, however often it was found";
  }

  TempDir dir_;
  std::shared_ptr<slm::registry::ModelRegistry> registry_ = std::make_shared<slm::registry::ModelRegistry>();
};

std::string document(std::string_view topic, std::uint64_t seed) {
  return std::string(topic) + "\n\n" + prose(2600, seed);
}

TEST_F(IngestAndExtractTest, EveryChunkIsExtractedOnceAlsoAcrossARestart) {
  WorkerWatch watch;
  std::vector<std::uint64_t> chunks;
  std::size_t pending_at_restart = 0;
  {
    Services s;
    start(s);
    watch.stop_after_first_job(&*s.stop_tx);  // the worker stops after its first job
    for (auto id : ingest_file(s, "acquisition.md", "text/markdown",
                               document("# The company that acquired a startup", 1))) {
      chunks.push_back(id);
    }
    for (auto id : ingest_file(s, "systems.txt", "text/plain", document("Why the organization chose Rust", 2))) {
      chunks.push_back(id);
    }
    ASSERT_TRUE(s.worker.wait_for(kTimeout));
    EXPECT_TRUE(s.worker.join().has_value());
    EXPECT_EQ(watch.processed(), 1u);
    pending_at_restart = s.queue->pending().size();
    EXPECT_EQ(pending_at_restart, chunks.size() - 1) << "the jobs wait in jobs.wal";
    watch.stop_after_first_job(nullptr);
    crash(s);
  }
  ASSERT_GT(chunks.size(), 4u);

  Services s;
  start(s);
  const auto later = ingest_file(s, "partnership.txt", "text/plain", document("A partnership; they merged", 3));
  chunks.insert(chunks.end(), later.begin(), later.end());
  ASSERT_TRUE(watch.wait_processed(1 + pending_at_restart + later.size()));
  EXPECT_TRUE(s.queue->pending().empty());
  EXPECT_TRUE(s.queue->dead_letters().empty());
  expect_extracted(*s.repo, chunks);
}

}  // namespace
}  // namespace ingestion::processor::testing
