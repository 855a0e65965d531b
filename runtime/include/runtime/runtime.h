#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/watch.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/durable/durable_job_queue.h"
#include "jobs/durable/job_queue_config.h"
#include "query/engine/query_engine.h"
#include "runtime/community/community_provider.h"
#include "runtime/runtime_error.h"
#include "slm/registry/model_registry.h"
#include "storage/repo/repository.h"

namespace runtime {

// The extraction model spec the runtime uses when the configuration names none.
inline constexpr std::string_view kDefaultExtractionSpec = "divudov-uver@1.0.0";

// Adjusts the ingestion processor right after it is built; called at most once. It may own
// captured state (a handle of the audit log).
using IngestionProcessorHook =
    std::move_only_function<ingestion::processor::IngestionProcessor(ingestion::processor::IngestionProcessor)>;

// Adjusts the query engine right after the community provider is installed; called at most once.
using QueryEngineHook = std::move_only_function<query::engine::QueryEngine(query::engine::QueryEngine)>;

// The registry and the model spec the extraction worker and the processor use.
struct ExtractionModels {
  std::shared_ptr<slm::registry::ModelRegistry> registry;
  std::string spec;
};

// What Runtime::start is given. Built by create, adjusted by the with_* setters and the public
// fields, consumed by start.
struct RuntimeConfig {
  // Holds "graph.wal", the "snapshots" directory and "jobs.wal"; created when missing.
  std::filesystem::path data_dir;
  // The registry and the model of extraction. Default: absent, meaning a registry of the built-in
  // models and the model "divudov-uver@1.0.0".
  std::optional<ExtractionModels> extraction;
  // Handed to the durable job queue. Default: 100 ms back-off, 256 announcements, 1024 dead
  // letters, 3 attempts, a corrupt frame failing the open.
  jobs::durable::JobQueueConfig job_queue;
  // Applied to the ingestion processor right after it is built. Default: none.
  IngestionProcessorHook ingestion_hook;
  // Applied to the query engine right after the community provider is installed. Default: none.
  QueryEngineHook query_hook;
  // false: no registry, no job queue, no worker; the processor keeps its own defaults.
  // Default: true.
  bool extraction_enabled = true;

  // A configuration with every default above over `data_dir`.
  [[nodiscard]] static RuntimeConfig create(std::filesystem::path data_dir);
  // This configuration with `hook` as its ingestion hook; an earlier hook is dropped uncalled.
  [[nodiscard]] RuntimeConfig with_ingestion_hook(IngestionProcessorHook hook) &&;
  // This configuration with `hook` as its query hook; an earlier hook is dropped uncalled.
  [[nodiscard]] RuntimeConfig with_query_hook(QueryEngineHook hook) &&;
};

// The service handle of the process: the graph repository, the ingestion processor, the query
// engine, the community provider and, with extraction, the durable job queue and the extraction worker thread. Built by
// start in a fixed order; taken apart by shutdown, which stops the worker and makes the graph
// durable.
//
// The program entry shares it (std::shared_ptr) with the connection; the public services lock
// their own parts, so the handlers may use them from any thread. Move-only. Destroying a runtime
// that was not shut down closes the stop signal and waits for the worker to finish its current job,
// without the final flush.
class Runtime {
 public:
  // Builds the runtime, in this order; the first failure ends it with the code named:
  // 1. creates the data directory with its parents (Io); an empty path is the working directory;
  // 2. opens the repository: "graph.wal", "snapshots", every append synced, a corrupt frame failing
  //    the open, the pass-through cipher, the default index memory, its writes deferred
  //    (Repository);
  // 3. builds the ingestion processor and applies the hook;
  // 4. with extraction: registers the built-in models unless a registry was given (Registry),
  //    resolves the model as a check (Registry), makes it the processor's extraction default, opens
  //    "jobs.wal" (Queue), hands the queue to the processor, begins the repository's writes
  //    (Repository::begin_writing; without extraction they begin here too), and starts the worker
  //    thread with its stop signal (WorkerNotStarted, after an error line, when no thread can be
  //    started for it);
  // 5. makes the community provider with an empty cache;
  // 6. builds the query engine with the provider installed and applies the query hook;
  // 7. warms the provider's cache for the current position without a tenant (Repository when the
  //    view cannot be built).
  // A failure releases what was built, in reverse order: the stop signal closes before the worker
  // is waited for, and a hook not yet called is dropped uncalled. Files made before the failing
  // step stay (the directory, the lock file, a log opened and the cut of its torn tail); a start that
  // fails before the repository's writes began (in step 2 or 4, the job log's damage among them)
  // writes nothing else: no catalog entry, no vector index file.
  [[nodiscard]] static std::expected<Runtime, RuntimeError> start(RuntimeConfig config);

  // Shuts the runtime down, in this order:
  // 1. with a worker: publishes the stop (unless the worker has dropped its receiver), waits for the
  //    thread, which finishes a job in hand first; WorkerStopped when it ended by an exception or
  //    never ran, and then the repository is not flushed;
  // 2. flushes the repository (Repository);
  // 3. releases the rest.
  [[nodiscard]] static std::expected<void, RuntimeError> shutdown(Runtime runtime);

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) = delete;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The communities of `tenant`'s nodes live now, at the current position, computed afresh without
  // the provider's cache. Error: the repository's when the view cannot be built.
  [[nodiscard]] std::expected<std::vector<community::CommunitySummary>, storage::repo::RepositoryError>
  current_communities(std::string_view tenant) const;

  // The services, read by the tools; released in the reverse order of this list.
  std::shared_ptr<storage::repo::Repository> repository;
  ingestion::processor::IngestionProcessor ingestion;
  std::shared_ptr<community::RuntimeCommunityProvider> communities;
  // Holds the same provider.
  query::engine::QueryEngine query;
  // Present with extraction.
  std::shared_ptr<jobs::durable::DurableJobQueue> jobs;

 private:
  friend class RuntimeTestPeer;

  Runtime(std::shared_ptr<storage::repo::Repository> repository, ingestion::processor::IngestionProcessor ingestion,
          std::shared_ptr<community::RuntimeCommunityProvider> communities, query::engine::QueryEngine query,
          std::shared_ptr<jobs::durable::DurableJobQueue> jobs, std::optional<core::concurrency::JoinHandle> worker,
          std::optional<core::concurrency::WatchSender<bool>> worker_stop);

  // Publishes the stop and waits for the worker; the outcome of its thread.
  [[nodiscard]] std::expected<void, core::concurrency::JoinError> stop_worker();

  // Present with extraction, until shutdown takes them. The sender is dropped before the handle,
  // whose drop joins the thread.
  std::optional<core::concurrency::JoinHandle> worker;
  std::optional<core::concurrency::WatchSender<bool>> worker_stop;
};

}  // namespace runtime
