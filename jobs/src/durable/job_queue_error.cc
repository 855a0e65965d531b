/*
 * Turns a JobQueueError into text: a user-facing message built from a per-code template, a debug
 * form naming the code and its fields, and a list of causes. Wal errors append or list the wrapped
 * WAL error when one is held; SchemaVersion fills its template with the expected and found
 * versions.
 */
#include "jobs/durable/job_queue_error.h"

#include <utility>

#include "core/text/fill.h"

namespace jobs::durable {

// Wal and Serialization yield prefixes that message completes; SchemaVersion yields a template
// with two placeholders.
std::string_view text(JobQueueErrc code) noexcept {
  switch (code) {
    case JobQueueErrc::Wal: return "WAL error: ";
    case JobQueueErrc::Serialization: return "Serialization error: ";
    case JobQueueErrc::SchemaVersion: return "Unsupported job WAL schema version: expected {}, found {}";
  }
  // Reached only for a code value outside the three enumerators, as are the fallbacks below.
  return "job queue error";
}

JobQueueError JobQueueError::from_wal(storage::wal::WalError e) {
  return JobQueueError{.code = JobQueueErrc::Wal, .wal = std::move(e)};
}

JobQueueError JobQueueError::schema_version(std::uint32_t expected, std::uint32_t found) {
  return JobQueueError{.code = JobQueueErrc::SchemaVersion, .expected = expected, .found = found};
}

std::string message(const JobQueueError& e) {
  switch (e.code) {
    // Without a wrapped WAL error the message is the bare prefix.
    case JobQueueErrc::Wal: return std::string(text(e.code)) + (e.wal ? message(*e.wal) : std::string());
    case JobQueueErrc::Serialization: return std::string(text(e.code)) + e.inner;
    case JobQueueErrc::SchemaVersion:
      // The placeholders take expected, then found, so expected 2 and found 3 give "expected 2,
      // found 3".
      return core::text::fill(text(e.code), {std::to_string(e.expected), std::to_string(e.found)});
  }
  return std::string(text(e.code));
}

std::string debug_form(const JobQueueError& e) {
  switch (e.code) {
    case JobQueueErrc::Wal: return e.wal ? "Wal(" + storage::wal::debug_form(*e.wal) + ")" : "Wal";
    case JobQueueErrc::Serialization: return "Serialization(" + e.inner + ")";
    case JobQueueErrc::SchemaVersion:
      return "SchemaVersion { expected: " + std::to_string(e.expected) + ", found: " + std::to_string(e.found) +
             " }";
  }
  return "Unknown";
}

// For Wal, the wrapped error's message comes first, then the I/O error's message when one is set.
std::vector<std::string> causes(const JobQueueError& e) {
  switch (e.code) {
    case JobQueueErrc::Wal: {
      if (!e.wal) return {};
      std::vector<std::string> out{message(*e.wal)};
      if (e.wal->io) out.push_back(e.wal->io.message());
      return out;
    }
    case JobQueueErrc::Serialization: return {e.inner};
    case JobQueueErrc::SchemaVersion: return {};
  }
  return {};
}

}  // namespace jobs::durable
