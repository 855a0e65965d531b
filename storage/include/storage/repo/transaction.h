#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/graph/graph_mutation.h"
#include "storage/wal/wal_entry.h"

// Turning a writer's changes into the operations of one logged batch.
namespace storage::repo::transaction {

// The node ids that the first ingest under an idempotency key produced. A plain value.
struct IdempotencyRecord {
  std::string key;
  std::vector<std::uint64_t> node_ids;

  friend bool operator==(const IdempotencyRecord&, const IdempotencyRecord&) = default;
};

// One copy of each mutation as the log operation of the same name, in the same order.
std::vector<wal::GraphOp> to_ops(std::span<const graph::GraphMutation> mutations);

// Appends to `ops` one RecordIdempotency per record, in order, holding copies of its key and ids.
void idempotency_ops(std::span<const IdempotencyRecord> records, std::vector<wal::GraphOp>& ops);

}  // namespace storage::repo::transaction
