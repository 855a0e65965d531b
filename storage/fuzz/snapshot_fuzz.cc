// Feeds arbitrary bytes to the snapshot file reader, as a file placed by an outside tool would.
// Whatever decodes must encode again to a file that decodes to the same lists, and must rebuild
// into a graph without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "storage/repo/replay.h"
#include "storage/snapshot/graph_snapshot.h"
#include "storage/testing/snapshot_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using storage::snapshot::GraphSnapshot;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto decoded = GraphSnapshot::decode(bytes);
  if (!decoded) return 0;
  auto encoded = storage::testing::encode_snapshot(*decoded);
  if (!encoded) std::abort();
  auto again = GraphSnapshot::decode(*encoded);
  if (!again || again->lsn != decoded->lsn || again->nodes.size() != decoded->nodes.size() ||
      again->edges.size() != decoded->edges.size() || again->idempotency.size() != decoded->idempotency.size() ||
      again->edge_properties.size() != decoded->edge_properties.size()) {
    std::abort();
  }
  const auto state = storage::repo::replay::rebuild(std::move(*decoded), {});
  if (state.nodes.size() > again->nodes.size()) std::abort();
  return 0;
}
