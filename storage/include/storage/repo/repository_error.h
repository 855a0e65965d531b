#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/snapshot/snapshot_error.h"
#include "storage/wal/wal_error.h"

namespace storage::repo {

enum class RepositoryErrc : std::uint8_t {
  Wal = 1,                // the graph log failed; `wal` holds its error
  Serialization,          // a log entry could not be encoded
  Deserialization,        // a snapshot file is not a valid snapshot of the lsn in its name
  NotFound,               // a node that a read or a commit needs does not exist
  InvalidTransaction,     // a commit names a missing edge endpoint; `inner` says which
  InvalidSnapshotId,      // `inner` is not a snapshot id
  SnapshotNotFound,       // no graph at the position `inner` names
  SnapshotNotConfigured,  // returned by no operation
  Snapshot,               // the catalog or a snapshot file failed; `snapshot` holds its error
  SessionAccessDenied,    // the session `inner` belongs to another principal
  DirectoryInUse,         // another process holds the data directory `inner`
};

// The one table of fixed texts. A code that carries a text or a wrapped error ends in ": ".
std::string_view text(RepositoryErrc code) noexcept;

// The error of every repository operation.
struct RepositoryError {
  RepositoryErrc code;
  std::string inner;                                    // the carried text, else empty
  std::optional<wal::WalError> wal;                     // Wal: the log's error
  std::optional<snapshot::SnapshotError> snapshot;      // Snapshot: the catalog's or file's error
  // Snapshot: a commit refused before it wrote anything, because the catalog's files still name
  // the position its frame would take and cannot be rewritten yet (Repository::commit, step 4).
  // The same commit goes through once they can; nothing about it is wrong. Not part of the text.
  bool commits_held = false;

  [[nodiscard]] static RepositoryError of(RepositoryErrc code, std::string inner = {});
  [[nodiscard]] static RepositoryError from_wal(wal::WalError e);
  [[nodiscard]] static RepositoryError from_snapshot(snapshot::SnapshotError e);
  // from_snapshot, with commits_held set.
  [[nodiscard]] static RepositoryError held_by(snapshot::SnapshotError e);
};

// text(code) followed by the carried text or the wrapped error's message: "Not found",
// "WAL error: IO error: No space left on device", "Snapshot not found: wal-lsn-9".
std::string message(const RepositoryError& e);

// The variant name and its content: "NotFound", "InvalidTransaction(edge source 5 does not exist)",
// "Wal(Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" }))", "Snapshot(Deserialization)".
std::string debug_form(const RepositoryError& e);

// The texts of the error's causes, outermost first: the wrapped log or snapshot error's text, then
// for an I/O error the operating system's text; none for the other codes.
std::vector<std::string> causes(const RepositoryError& e);

}  // namespace storage::repo
