/*
 * Checks that graph mutations become wal ops in their given order, and that an empty mutation list
 * gives no ops.
 */
#include "storage/repo/transaction.h"

#include <gtest/gtest.h>

#include "graph/graph_builders.h"

namespace storage::repo::transaction {
namespace {

using namespace storage::graph::testing;

TEST(TransactionTest, MutationsThenRecordsBecomeOpsInOrder) {
  const std::vector<graph::GraphMutation> mutations = {
      {wal::PutNode{node(1, {0.5f}, "one")}}, {wal::PutEdge{edge(1, 2, "r", 0.25f)}}, {wal::DeleteNode{3}}};
  std::vector<wal::GraphOp> ops = to_ops(mutations);
  // Records are appended after the mutation ops, one op each and in order; a repeated key "k1"
  // still yields two records.
  idempotency_ops(std::vector<IdempotencyRecord>{{"k1", {1}}, {"k1", {2, 3}}}, ops);
  EXPECT_EQ(ops, (std::vector<wal::GraphOp>{put(node(1, {0.5f}, "one")), put(edge(1, 2, "r", 0.25f)), del(3),
                                            record("k1", {1}), record("k1", {2, 3})}));
  EXPECT_TRUE(to_ops({}).empty());
}

}  // namespace
}  // namespace storage::repo::transaction
