/*
 * Turns a transaction's graph mutations, and then its idempotency records, into log ops, one op
 * per item in input order.
 */
#include "storage/repo/transaction.h"

namespace storage::repo::transaction {

std::vector<wal::GraphOp> to_ops(std::span<const graph::GraphMutation> mutations) {
  std::vector<wal::GraphOp> ops;
  ops.reserve(mutations.size());
  for (const graph::GraphMutation& m : mutations) {
    // Each mutation's variant alternative is wrapped as it stands into a GraphOp.
    std::visit([&](const auto& change) { ops.push_back(wal::GraphOp{change}); }, m.body);
  }
  return ops;
}

void idempotency_ops(std::span<const IdempotencyRecord> records, std::vector<wal::GraphOp>& ops) {
  ops.reserve(ops.size() + records.size());
  for (const IdempotencyRecord& r : records) ops.push_back(wal::GraphOp{wal::RecordIdempotency{r.key, r.node_ids}});
}

}  // namespace storage::repo::transaction
