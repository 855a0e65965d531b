#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "jobs/durable/job_queue_error.h"
#include "slm/registry/registry_error.h"
#include "storage/repo/repository_error.h"

namespace runtime {

// Why the runtime did not start or did not shut down cleanly. Codes are in this order.
enum class RuntimeErrc : std::uint8_t {
  Repository = 1,  // the graph store failed; `repository` holds its error
  Queue,           // the extraction job queue failed; `queue` holds its error
  Registry,        // the extraction model registry failed; `registry` holds its error
  Io,              // the data directory could not be made; `io` holds the system error
  JobsTimeout,     // returned by no operation
  WorkerStopped,   // the extraction worker ended abnormally
  WorkerNotStarted,  // no thread could be started for the extraction worker
};

// The one table of fixed texts: "repository: ", "durable extraction queue: ", "model registry: ",
// "data directory: " (prefixes before the inner message), "extraction jobs did not settle before
// the deadline", "extraction worker stopped unexpectedly", "extraction worker thread could not be
// started".
std::string_view text(RuntimeErrc code) noexcept;

struct RuntimeError {
  RuntimeErrc code;
  std::optional<storage::repo::RepositoryError> repository;
  std::optional<jobs::durable::JobQueueError> queue;
  std::optional<slm::registry::RegistryError> registry;
  std::error_code io;

  [[nodiscard]] static RuntimeError of(RuntimeErrc code);
  [[nodiscard]] static RuntimeError from(storage::repo::RepositoryError e);
  [[nodiscard]] static RuntimeError from(jobs::durable::JobQueueError e);
  [[nodiscard]] static RuntimeError from(slm::registry::RegistryError e);
  [[nodiscard]] static RuntimeError from(std::error_code e);
};

// text(e.code) followed by the wrapped error's message: "repository: WAL error: IO error: ...",
// "extraction worker stopped unexpectedly".
std::string message(const RuntimeError& e);

// The variant name, followed for the four wrapping codes by the wrapped error's debug form in
// parentheses (an I/O error's as core/io/os_error.h writes it): "Registry(ModelNotFound(\"m\"))",
// "WorkerStopped". What the program prints when start-up or shutdown fails.
std::string debug_form(const RuntimeError& e);

}  // namespace runtime
