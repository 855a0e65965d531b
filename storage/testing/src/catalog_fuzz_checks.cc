/*
 * Checks that any catalog the decoder accepts survives encoding and a second decode unchanged.
 */
#include "storage/testing/catalog_fuzz_checks.h"

#include "storage/snapshot/snapshot_catalog.h"

namespace storage::testing {

bool catalog_round_trip_holds(std::span<const std::byte> input) {
  using snapshot::SnapshotCatalog;
  auto decoded = SnapshotCatalog::decode(input);
  // Rejected input keeps the property; an accepted catalog that then fails to encode breaks it.
  if (!decoded) return true;
  auto encoded = SnapshotCatalog::encode(*decoded);
  if (!encoded) return false;
  auto again = SnapshotCatalog::decode(*encoded);
  return again && *again == *decoded;
}

}  // namespace storage::testing
