/*
 * Maps each archive error code to one fixed text; an archive error's message is just that text.
 */
#include "storage/archive/archive_error.h"

namespace storage::archive {

std::string_view text(ArchiveErrc code) noexcept {
  switch (code) {
    case ArchiveErrc::EncodeFailed: return "archive value cannot be encoded";
    case ArchiveErrc::InvalidArchive: return "invalid archive";
  }
  // Reached only for a value matching no listed code, such as one cast from a raw integer.
  return "archive error";
}

std::string message(const ArchiveError& e) { return std::string(text(e.code)); }

}  // namespace storage::archive
