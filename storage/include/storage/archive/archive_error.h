#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace storage::archive {

enum class ArchiveErrc : std::uint8_t {
  // A value cannot be written: a text of 2^30 bytes or more or not UTF-8, a count beyond 32 bits,
  // or a buffer so large that a relative offset does not fit in 32 bits.
  EncodeFailed = 1,
  // A buffer failed validation; nothing of it was converted.
  InvalidArchive,
};

// The one table of fixed texts.
std::string_view text(ArchiveErrc code) noexcept;

// Carries no detail: callers map it to their own error.
struct ArchiveError {
  ArchiveErrc code;

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

std::string message(const ArchiveError& e);

}  // namespace storage::archive
