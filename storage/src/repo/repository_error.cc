/*
 * Maps each RepositoryErrc to a debug name and a user-facing prefix, and builds RepositoryError
 * values that either carry a detail string or wrap a WAL or snapshot error. The message,
 * debug_form and causes functions pick the wrapped error only when the code matches and the
 * optional is set; otherwise they fall back to the inner string. held_by is from_snapshot with
 * commits_held raised.
 */
#include "storage/repo/repository_error.h"

#include <utility>

namespace storage::repo {

namespace {

// Gives the enumerator's own spelling, used only by debug_form; a value outside the listed cases
// yields "Unknown".
std::string_view code_name(RepositoryErrc code) {
  switch (code) {
    case RepositoryErrc::Wal: return "Wal";
    case RepositoryErrc::Serialization: return "Serialization";
    case RepositoryErrc::Deserialization: return "Deserialization";
    case RepositoryErrc::NotFound: return "NotFound";
    case RepositoryErrc::InvalidTransaction: return "InvalidTransaction";
    case RepositoryErrc::InvalidSnapshotId: return "InvalidSnapshotId";
    case RepositoryErrc::SnapshotNotFound: return "SnapshotNotFound";
    case RepositoryErrc::SnapshotNotConfigured: return "SnapshotNotConfigured";
    case RepositoryErrc::Snapshot: return "Snapshot";
    case RepositoryErrc::SessionAccessDenied: return "SessionAccessDenied";
    case RepositoryErrc::DirectoryInUse: return "DirectoryInUse";
  }
  return "Unknown";
}

}  // namespace

// Prefixes ending in ": " expect a detail after them, and the others stand alone; message appends
// the detail directly, so NotFound with an empty inner gives just "Not found".
std::string_view text(RepositoryErrc code) noexcept {
  switch (code) {
    case RepositoryErrc::Wal: return "WAL error: ";
    case RepositoryErrc::Serialization: return "Serialization error";
    case RepositoryErrc::Deserialization: return "Deserialization error";
    case RepositoryErrc::NotFound: return "Not found";
    case RepositoryErrc::InvalidTransaction: return "Invalid transaction: ";
    case RepositoryErrc::InvalidSnapshotId: return "Invalid snapshot id: ";
    case RepositoryErrc::SnapshotNotFound: return "Snapshot not found: ";
    case RepositoryErrc::SnapshotNotConfigured: return "Snapshot manager is not configured";
    case RepositoryErrc::Snapshot: return "Snapshot error: ";
    case RepositoryErrc::SessionAccessDenied: return "Session access denied: ";
    case RepositoryErrc::DirectoryInUse: return "Data directory is in use by another process: ";
  }
  return "repository error";
}

RepositoryError RepositoryError::of(RepositoryErrc code, std::string inner) {
  return RepositoryError{.code = code, .inner = std::move(inner)};
}

RepositoryError RepositoryError::from_wal(wal::WalError e) {
  return RepositoryError{.code = RepositoryErrc::Wal, .wal = std::move(e)};
}

RepositoryError RepositoryError::from_snapshot(snapshot::SnapshotError e) {
  return RepositoryError{.code = RepositoryErrc::Snapshot, .snapshot = std::move(e)};
}

RepositoryError RepositoryError::held_by(snapshot::SnapshotError e) {
  RepositoryError error = from_snapshot(std::move(e));
  error.commits_held = true;
  return error;
}

std::string message(const RepositoryError& e) {
  std::string out(text(e.code));
  // A Wal code whose wal optional is empty falls through to the inner string.
  if (e.code == RepositoryErrc::Wal && e.wal) return out + wal::message(*e.wal);
  if (e.code == RepositoryErrc::Snapshot && e.snapshot) return out + snapshot::message(*e.snapshot);
  return out + e.inner;
}

std::string debug_form(const RepositoryError& e) {
  std::string out(code_name(e.code));
  if (e.code == RepositoryErrc::Wal && e.wal) return out + "(" + wal::debug_form(*e.wal) + ")";
  if (e.code == RepositoryErrc::Snapshot && e.snapshot) return out + "(" + snapshot::debug_form(*e.snapshot) + ")";
  // An empty inner adds no parentheses: NotFound gives "NotFound", and NotFound with inner "x"
  // gives "NotFound(x)".
  if (!e.inner.empty()) out += "(" + e.inner + ")";
  return out;
}

// Only Wal and Snapshot codes with their error set yield causes, at most two: the wrapped message,
// then its io error's message. Any other code gives an empty list.
std::vector<std::string> causes(const RepositoryError& e) {
  std::vector<std::string> out;
  if (e.code == RepositoryErrc::Wal && e.wal) {
    out.push_back(wal::message(*e.wal));
    if (e.wal->io) out.push_back(e.wal->io.message());
  } else if (e.code == RepositoryErrc::Snapshot && e.snapshot) {
    out.push_back(snapshot::message(*e.snapshot));
    // A snapshot's io error counts as a cause only when its code is Io.
    if (e.snapshot->code == snapshot::SnapshotErrc::Io && e.snapshot->io) out.push_back(e.snapshot->io.message());
  }
  return out;
}

}  // namespace storage::repo
