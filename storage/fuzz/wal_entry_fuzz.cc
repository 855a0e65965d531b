// Feeds arbitrary bytes to the graph log entry decoder. Whatever decodes must encode again, and
// that encoding must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/wal/wal_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(data), size);
  auto decoded = storage::wal::WalEntry::decode(payload);
  if (!decoded) return 0;
  auto encoded = decoded->encode();
  if (!encoded) std::abort();
  if (!storage::wal::WalEntry::decode(*encoded)) std::abort();
  return 0;
}
