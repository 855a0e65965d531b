#include "runtime/runtime.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "core/concurrency/join_handle.h"
#include "core/log/fatal.h"
#include "core/log/log.h"
#include "jobs/worker/durable_worker.h"
#include "slm/lightweight/keyword_extractors.h"

namespace runtime {

namespace {

using ingestion::processor::IngestionProcessor;

constexpr std::string_view kLogTarget = "runtime";
constexpr std::string_view kGraphLog = "graph.wal";
constexpr std::string_view kSnapshotDir = "snapshots";
constexpr std::string_view kJobLog = "jobs.wal";

}  // namespace

RuntimeConfig RuntimeConfig::create(std::filesystem::path data_dir) {
  RuntimeConfig config;
  config.data_dir = std::move(data_dir);
  return config;
}

RuntimeConfig RuntimeConfig::with_ingestion_hook(IngestionProcessorHook hook) && {
  ingestion_hook = std::move(hook);
  return std::move(*this);
}

RuntimeConfig RuntimeConfig::with_query_hook(QueryEngineHook hook) && {
  query_hook = std::move(hook);
  return std::move(*this);
}

Runtime::Runtime(std::shared_ptr<storage::repo::Repository> repository, IngestionProcessor ingestion,
                 std::shared_ptr<community::RuntimeCommunityProvider> communities, query::engine::QueryEngine query,
                 std::shared_ptr<jobs::durable::DurableJobQueue> jobs, std::optional<core::concurrency::JoinHandle> worker,
                 std::optional<core::concurrency::WatchSender<bool>> worker_stop)
    : repository(std::move(repository)),
      ingestion(std::move(ingestion)),
      communities(std::move(communities)),
      query(std::move(query)),
      jobs(std::move(jobs)),
      worker(std::move(worker)),
      worker_stop(std::move(worker_stop)) {}

Runtime::~Runtime() = default;

std::expected<Runtime, RuntimeError> Runtime::start(RuntimeConfig config) {
  std::error_code ec;
  // An empty path names the working directory, which exists; the library refuses to create it.
  if (!config.data_dir.empty()) std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return std::unexpected(RuntimeError::from(ec));

  core::log::set_stage("opening the graph store");
  // Nothing is written beside the graph log until the job log has opened too: a start refused for
  // either log's damage leaves the files as it found them.
  auto options = storage::repo::RepositoryOptions::create(config.data_dir / kGraphLog, config.data_dir / kSnapshotDir);
  options.open_writes = storage::repo::OpenWrites::Deferred;
  auto opened = storage::repo::Repository::open(std::move(options));
  if (!opened) return std::unexpected(RuntimeError::from(std::move(opened.error())));
  std::shared_ptr<storage::repo::Repository> repository = std::move(*opened);

  IngestionProcessor processor = IngestionProcessor::create(repository);
  if (config.ingestion_hook) {
    IngestionProcessorHook hook = std::move(config.ingestion_hook);
    processor = hook(std::move(processor));
  }

  // Declared in this order so that a failed start drops the stop signal's sender (which stops the
  // worker at its next wait) before the worker's handle, whose drop joins the thread.
  std::shared_ptr<jobs::durable::DurableJobQueue> queue;
  std::optional<core::concurrency::JoinHandle> worker;
  std::optional<core::concurrency::WatchSender<bool>> worker_stop;
  if (config.extraction_enabled) {
    ExtractionModels models;
    if (config.extraction) {
      models = std::move(*config.extraction);
    } else {
      models.registry = std::make_shared<slm::registry::ModelRegistry>();
      if (auto r = slm::lightweight::register_builtin_models(*models.registry); !r) {
        return std::unexpected(RuntimeError::from(std::move(r.error())));
      }
      models.spec = std::string(kDefaultExtractionSpec);
    }
    if (auto resolved = models.registry->resolve(models.spec); !resolved) {
      return std::unexpected(RuntimeError::from(std::move(resolved.error())));
    }
    processor.set_default_extraction_model(models.spec);

    core::log::set_stage("opening the job queue");
    auto opened_queue = jobs::durable::DurableJobQueue::open(config.data_dir / kJobLog, config.job_queue);
    if (!opened_queue) return std::unexpected(RuntimeError::from(std::move(opened_queue.error())));
    queue = std::move(opened_queue->queue);
    processor = std::move(processor).with_job_queue(jobs::durable::as_job_queue(queue));
    core::log::set_stage("starting the graph store");
    repository->begin_writing();

    auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
    jobs::worker::DurableWorker extraction_worker(models.spec, repository, models.registry);
    worker = jobs::worker::DurableWorker::spawn(std::move(extraction_worker), queue,
                                                std::move(opened_queue->announce_rx), std::move(stop_rx));
    worker_stop.emplace(std::move(stop_tx));
    // Without its thread no job would ever run: the start fails rather than serve without it.
    if (worker->wait_for(std::chrono::nanoseconds(0))) {
      if (auto ran = worker->join(); !ran && ran.error().code == core::concurrency::JoinErrc::Cancelled) {
        core::log::error(kLogTarget, "the extraction worker's thread cannot start");
        return std::unexpected(RuntimeError::of(RuntimeErrc::WorkerNotStarted));
      }
    }
  }

  if (!config.extraction_enabled) {
    // The graph log is the only one.
    core::log::set_stage("starting the graph store");
    repository->begin_writing();
  }
  auto communities = std::make_shared<community::RuntimeCommunityProvider>();

  query::engine::QueryEngine engine = query::engine::QueryEngine::create(repository).with_community_provider(communities);
  if (config.query_hook) {
    QueryEngineHook hook = std::move(config.query_hook);
    engine = hook(std::move(engine));
  }

  // Warm the cache for the position every first global query will ask about.
  core::log::set_stage("warming the community cache");
  auto view = repository->view_at_snapshot(repository->current_snapshot_id());
  if (!view) return std::unexpected(RuntimeError::from(std::move(view.error())));
  auto warm_view = std::make_shared<const storage::repo::GraphView>(std::move(*view));
  auto warmed = communities->communities(warm_view, std::nullopt);
  // The view, a copy of every node, is released on the pool, off the path to the first request.
  static_cast<void>(core::concurrency::spawn(core::concurrency::shared_pool(), [v = std::move(warm_view)]() mutable { v.reset(); }));
  if (!warmed) return std::unexpected(RuntimeError::from(std::move(warmed.error())));

  return Runtime(std::move(repository), std::move(processor), std::move(communities), std::move(engine),
                 std::move(queue), std::move(worker), std::move(worker_stop));
}

std::expected<void, core::concurrency::JoinError> Runtime::stop_worker() {
  core::concurrency::JoinHandle handle = std::move(*worker);
  worker.reset();
  if (worker_stop) {
    // send refuses, publishing nothing, once the worker has dropped its receiver.
    (void)worker_stop->send(true);
  }
  return handle.join();
}

std::expected<void, RuntimeError> Runtime::shutdown(Runtime runtime) {
  if (runtime.worker) {
    if (auto joined = runtime.stop_worker(); !joined) {
      // Its jobs stay in the log: the next start delivers what it had not completed.
      core::log::error(kLogTarget, "extraction worker ended abnormally; the graph store is not flushed",
                       {{"error", core::concurrency::message(joined.error())}});
      return std::unexpected(RuntimeError::of(RuntimeErrc::WorkerStopped));
    }
  }
  if (auto flushed = runtime.repository->flush(); !flushed) {
    return std::unexpected(RuntimeError::from(std::move(flushed.error())));
  }
  return {};
}

std::expected<std::vector<community::CommunitySummary>, storage::repo::RepositoryError> Runtime::current_communities(
    std::string_view tenant) const {
  auto view = repository->view_at_snapshot(repository->current_snapshot_id());
  if (!view) return std::unexpected(std::move(view.error()));
  return community::compute_communities(*view, tenant);
}

}  // namespace runtime
