#pragma once

#include <cstdint>
#include <string>

#include "core/error/opaque_error.h"

namespace jobs::worker {

// How an extraction job ended without finishing, which decides what the worker does with it.
enum class JobErrc : std::uint8_t {
  Failed = 1,   // the job failed: the queue counts the attempt and retries it or dead-letters it
  CommitsHeld,  // its commit was refused, writing nothing, while the repository holds commits
                // (storage::repo::RepositoryError::commits_held): no attempt failed, and the job
                // runs again once commits go on
};

// The error of DurableWorker::process_job: the failing operation's error, kept opaque, and its code.
struct JobError {
  JobErrc code = JobErrc::Failed;
  core::error::OpaqueError cause;
};

// The cause's text, unchanged: "Not found", "extractor broke", "Snapshot error: IO error: Is a
// directory".
inline const std::string& message(const JobError& e) { return e.cause.text; }

}  // namespace jobs::worker
