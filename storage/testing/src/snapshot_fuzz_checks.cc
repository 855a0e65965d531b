/*
 * Checks that any snapshot the decoder accepts re-encodes to bytes that decode to lists of the
 * same sizes and encode again identically. The check also rebuilds a graph from it.
 */
#include "storage/testing/snapshot_fuzz_checks.h"

#include <utility>

#include "storage/repo/replay.h"
#include "storage/snapshot/graph_snapshot.h"
#include "storage/testing/snapshot_writer.h"

namespace storage::testing {

bool snapshot_round_trip_holds(std::span<const std::byte> input) {
  using snapshot::GraphSnapshot;
  auto decoded = GraphSnapshot::decode(input);
  if (!decoded) return true;
  auto encoded = encode_snapshot(*decoded);
  if (!encoded) return false;
  auto again = GraphSnapshot::decode(*encoded);
  // Only the lsn and list sizes are compared here. Element contents are compared through the byte
  // comparison below.
  if (!again || again->lsn != decoded->lsn || again->nodes.size() != decoded->nodes.size() ||
      again->edges.size() != decoded->edges.size() || again->idempotency.size() != decoded->idempotency.size() ||
      again->edge_properties.size() != decoded->edge_properties.size()) {
    return false;
  }
  // Compared as bytes: a NaN weight or vector element is equal to itself only bit for bit.
  auto encoded_again = encode_snapshot(*again);
  if (!encoded_again || *encoded_again != *encoded) return false;
  const std::size_t listed = decoded->nodes.size();
  // rebuild takes the decoded snapshot by move, so its node count is read first.
  const auto state = repo::replay::rebuild(std::move(*decoded), {});
  return state.nodes.size() <= listed;
}

}  // namespace storage::testing
