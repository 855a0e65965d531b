// Feeds arbitrary bytes to the snapshot catalog decoder. Whatever decodes must encode again, and
// that encoding must decode to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/snapshot/snapshot_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using storage::snapshot::SnapshotCatalog;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto decoded = SnapshotCatalog::decode(bytes);
  if (!decoded) return 0;
  auto encoded = SnapshotCatalog::encode(*decoded);
  if (!encoded) std::abort();
  auto again = SnapshotCatalog::decode(*encoded);
  if (!again || *again != *decoded) std::abort();
  return 0;
}
