#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/wal/wal_error.h"

namespace jobs::durable {

enum class JobQueueErrc : std::uint8_t {
  Wal = 1,        // the job log failed; `wal` holds its error
  Serialization,  // a record could not be encoded; `inner` holds the encoder's text
  SchemaVersion,  // a record of "jobs.wal" has a version other than 1 or 2
};

// The one table of fixed texts: "WAL error: ", "Serialization error: " (prefixes before the inner
// message) and "Unsupported job WAL schema version: expected {}, found {}".
std::string_view text(JobQueueErrc code) noexcept;

struct JobQueueError {
  JobQueueErrc code;
  std::string inner;                          // Serialization: the encoder's message
  std::optional<storage::wal::WalError> wal;  // Wal: the log's error
  std::uint32_t expected = 0;                 // SchemaVersion: the version written (2)
  std::uint32_t found = 0;                    // SchemaVersion: the version read

  [[nodiscard]] static JobQueueError from_wal(storage::wal::WalError e);
  [[nodiscard]] static JobQueueError schema_version(std::uint32_t expected, std::uint32_t found);
};

// "WAL error: Corrupt entry", "Serialization error: ...",
// "Unsupported job WAL schema version: expected 2, found 3".
std::string message(const JobQueueError& e);

// The variant name and its content: "Wal(CorruptEntry)",
// "Wal(Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" }))", "Serialization(...)", "SchemaVersion { expected: 2, found: 3 }".
std::string debug_form(const JobQueueError& e);

// The texts of the error's causes, outermost first: for Wal the log error's text, then for an Io
// error the operating system's text; for Serialization the encoder's text; none for SchemaVersion.
std::vector<std::string> causes(const JobQueueError& e);

}  // namespace jobs::durable
