/*
 * Fuzz properties for the write-ahead log. entry_round_trip_holds checks that any decodable input
 * encodes to a stable form. log_reopen_holds opens the fuzz bytes twice as one in-memory log file
 * and expects the second open to keep the last LSN and the bytes unchanged, and then an append to
 * succeed. Input the code rejects counts as a pass.
 */
#include "storage/testing/wal_fuzz_checks.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "storage/testing/memory_wal_file.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_entry.h"

namespace storage::testing {

namespace {

using wal::PassThroughCipher;
using wal::Wal;
using wal::WalEntry;
using wal::WalError;

// Both opens share one byte vector, so the caller can see any bytes an open changes and reopen
// those same contents.
std::expected<Wal, WalError> open_in_memory(std::shared_ptr<std::vector<std::byte>> bytes, bool truncate,
                                            std::uint64_t max_first_lsn) {
  return Wal::open_file(std::make_unique<MemoryWalFile>(std::move(bytes)), "fuzz.wal",
                        {.truncate_on_corruption = truncate, .max_first_lsn = max_first_lsn},
                        std::make_shared<PassThroughCipher>());
}

}  // namespace

bool entry_round_trip_holds(std::span<const std::byte> input) {
  auto decoded = WalEntry::decode(input);
  if (!decoded) return true;
  // The check compares two encodings rather than the input bytes. An input that decodes but is not
  // in encoded form still passes, as long as encoding is stable.
  auto encoded = decoded->encode();
  if (!encoded) return false;
  auto again = WalEntry::decode(*encoded);
  if (!again) return false;
  auto reencoded = again->encode();
  return reencoded && *reencoded == *encoded;
}

bool log_reopen_holds(std::span<const std::byte> input) {
  if (input.empty()) return true;
  // The first byte sets the options. Bit 0 turns on truncation and bits 1 to 3 give max_first_lsn
  // from 1 to 8. For example, flags 0x0B gives truncate true and max_first_lsn 5 + 1 = 6.
  const auto flags = std::to_integer<unsigned>(input[0]);
  const bool truncate = (flags & 1) != 0;
  const std::uint64_t max_first_lsn = 1 + ((flags >> 1) & 7);
  const auto file = input.subspan(1);
  auto bytes = std::make_shared<std::vector<std::byte>>(file.begin(), file.end());
  auto wal = open_in_memory(bytes, truncate, max_first_lsn);
  // Only files the log accepts must reopen the same way.
  if (!wal) return true;
  const std::uint64_t last = wal->last_lsn();
  // The copy is taken after the first open, so any bytes that open changed are part of the
  // baseline.
  const std::vector<std::byte> after_open = *bytes;
  auto again = open_in_memory(bytes, truncate, max_first_lsn);
  if (!again || again->last_lsn() != last || *bytes != after_open) return false;
  // Appending the first 64 file bytes, or fewer, as a payload must succeed.
  return again->append(file.first(std::min<std::size_t>(file.size(), 64))).has_value();
}

}  // namespace storage::testing
