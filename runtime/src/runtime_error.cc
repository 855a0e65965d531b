/*
 * Turns a RuntimeErrc and the inner error it may carry into text. message starts from the code's
 * text and appends the inner error's own message, and debug_form starts from the code's name and
 * appends the inner error's debug form in parentheses. Each from overload pairs one inner error
 * kind with its code, so an error built here sets at most one inner field.
 */
#include "runtime/runtime_error.h"

#include <utility>

#include "core/io/os_error.h"

namespace runtime {

namespace {

std::string_view code_name(RuntimeErrc code) {
  switch (code) {
    case RuntimeErrc::Repository: return "Repository";
    case RuntimeErrc::Queue: return "Queue";
    case RuntimeErrc::Registry: return "Registry";
    case RuntimeErrc::Io: return "Io";
    case RuntimeErrc::JobsTimeout: return "JobsTimeout";
    case RuntimeErrc::WorkerStopped: return "WorkerStopped";
    case RuntimeErrc::WorkerNotStarted: return "WorkerNotStarted";
  }
  // Reached only for a value outside the listed enumerators, because the switch has no default.
  return "Unknown";
}

}  // namespace

std::string_view text(RuntimeErrc code) noexcept {
  switch (code) {
    // Texts ending in ": " are prefixes, and message appends the inner error's message right after
    // them.
    case RuntimeErrc::Repository: return "repository: ";
    case RuntimeErrc::Queue: return "durable extraction queue: ";
    case RuntimeErrc::Registry: return "model registry: ";
    case RuntimeErrc::Io: return "data directory: ";
    case RuntimeErrc::JobsTimeout: return "extraction jobs did not settle before the deadline";
    case RuntimeErrc::WorkerStopped: return "extraction worker stopped unexpectedly";
    case RuntimeErrc::WorkerNotStarted: return "extraction worker thread could not be started";
  }
  return "runtime error";
}

RuntimeError RuntimeError::of(RuntimeErrc code) { return RuntimeError{.code = code}; }

RuntimeError RuntimeError::from(storage::repo::RepositoryError e) {
  return RuntimeError{.code = RuntimeErrc::Repository, .repository = std::move(e)};
}

RuntimeError RuntimeError::from(jobs::durable::JobQueueError e) {
  return RuntimeError{.code = RuntimeErrc::Queue, .queue = std::move(e)};
}

RuntimeError RuntimeError::from(slm::registry::RegistryError e) {
  return RuntimeError{.code = RuntimeErrc::Registry, .registry = std::move(e)};
}

RuntimeError RuntimeError::from(std::error_code e) { return RuntimeError{.code = RuntimeErrc::Io, .io = e}; }

std::string message(const RuntimeError& e) {
  std::string out(text(e.code));
  if (e.repository) out += storage::repo::message(*e.repository);
  if (e.queue) out += jobs::durable::message(*e.queue);
  if (e.registry) out += slm::registry::message(*e.registry);
  // The Io case is chosen by code rather than by a set field, because io is a plain error_code and
  // not an optional.
  if (e.code == RuntimeErrc::Io) out += e.io.message();
  return out;
}

std::string debug_form(const RuntimeError& e) {
  std::string out(code_name(e.code));
  if (e.repository) out += "(" + storage::repo::debug_form(*e.repository) + ")";
  if (e.queue) out += "(" + jobs::durable::debug_form(*e.queue) + ")";
  if (e.registry) out += "(" + slm::registry::debug_string(*e.registry) + ")";
  if (e.code == RuntimeErrc::Io) out += "(" + core::io::debug_form(e.io) + ")";
  return out;
}

}  // namespace runtime
