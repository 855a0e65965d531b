#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/audit/audit_error.h"
#include "core/audit/audit_event.h"
#include "core/audit/audit_file.h"

namespace core::audit {

// Where producers hand their audit events. Shared by every producer through a std::shared_ptr;
// implementations are thread-safe.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Records `event`; see the implementation for its outcomes.
  [[nodiscard]] virtual std::expected<void, AuditError> record(AuditEvent event) = 0;
};

// Appends each event as one line of "audit.jsonl" (format in audit_line.h) and numbers the events
// with a per-file sequence that survives restarts: numbering resumes after the largest sequence
// found in the file. The file always ends on a line boundary after each `record`: a line is written
// with one append and cut off again when the append fails.
// Thread-safe: one mutex serialises `record`, so lines never interleave and sequences are handed out
// in lock order. The file stays open for the sink's life.
class JsonlAuditSink final : public AuditSink {
 public:
  // Creates the parent directory of `path` and any missing ancestors, opens the file and recovers
  // the sequence (see `open_file`). Io when the directory cannot be created or the file cannot be
  // opened or read.
  [[nodiscard]] static std::expected<std::shared_ptr<JsonlAuditSink>, AuditError> open(
      const std::filesystem::path& path);

  // Bytes read at a time when `open` recovers the sequence.
  static constexpr std::size_t kOpenReadBytes = std::size_t{1} << 20;

  // Takes `file` and recovers the sequence: the largest "sequence" among the lines that parse,
  // or 0 when none does. Lines split at "\n" (a "\r" before it dropped, a last piece without "\n"
  // counted when not empty) after invalid UTF-8 is replaced by U+FFFD; lines that do not parse are
  // skipped. The file is read from its end backwards, `read_chunk_bytes` at a time (more for a
  // longer line; 0 counts as 1), and a line is parsed only when its leading number could raise
  // the largest found so far. Io when the file cannot be read. When the file's length cannot be
  // queried, or the file turns out shorter than it was, it is read whole from its start, so
  // numbering never restarts over existing lines.
  [[nodiscard]] static std::expected<std::shared_ptr<JsonlAuditSink>, AuditError> open_file(
      std::unique_ptr<AuditFile> file, std::size_t read_chunk_bytes = kOpenReadBytes);

  // Sets the event's sequence to the last one + 1 and appends its line. Outcomes:
  // - success: the line and its "\n" are in the file (not synced), the sequence is taken;
  // - LockPoisoned: an earlier `record` was left by an exception; nothing is written;
  // - Serialization: a text of the event is not valid UTF-8; nothing is written;
  // - Io: the file's length could not be read, the append failed (its bytes are cut off again, so
  //   the file ends where it did), or the sequence is exhausted (2^64 - 1 used); the sequence is
  //   not taken, so the next event gets the same number.
  // A file that did not end with "\n" at open gets the missing "\n" in front of the first line.
  // A written event becomes the calling thread's last recorded event (recorded_event.h).
  [[nodiscard]] std::expected<void, AuditError> record(AuditEvent event) override;

  // Use `open` or `open_file`; public only for std::make_shared.
  explicit JsonlAuditSink(std::unique_ptr<AuditFile> file, std::uint64_t last_sequence, bool ends_with_newline)
      : file_(std::move(file)), last_sequence_(last_sequence), ends_with_newline_(ends_with_newline) {}

 private:
  [[nodiscard]] std::expected<void, AuditError> restore_line_boundary_locked();

  std::mutex mu_;
  // Guarded by mu_.
  std::unique_ptr<AuditFile> file_;
  std::uint64_t last_sequence_;  // largest sequence written or found at open
  bool ends_with_newline_;       // false when the file held an unterminated last line at open
  std::optional<std::uint64_t> cut_pending_;  // where a failed append must still be cut off
  bool poisoned_ = false;
};

}  // namespace core::audit
