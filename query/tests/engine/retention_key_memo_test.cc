/*
 * Tests of RetentionKeyMemo, which answers whether a view holds a node with a retention_until_unix
 * attribute visible to a tenant, or any such node when no tenant is given, and keeps each answer
 * per view and tenant. Each test commits nodes through the fixture, takes a shared view of the
 * current snapshot, and checks both the answers and the memo's size. The memo does not keep a view
 * alive: once a view is released, its answers are gone by the next call. A capacity bounds how
 * many answers are kept, and capacity zero keeps none while still answering.
 */
#include "query/engine/retention_key_memo.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace query::engine {
namespace {

using testing::make_node;
using testing::put;

class RetentionKeyMemoTest : public testing::EngineFixture {
 protected:
  // A view of the current position, owned by the test alone.
  std::shared_ptr<const storage::repo::GraphView> current_view() {
    auto view = repository_->view_at_snapshot(repository_->current_snapshot_id());
    EXPECT_TRUE(view.has_value());
    return view ? std::make_shared<const storage::repo::GraphView>(std::move(*view)) : nullptr;
  }
};

TEST_F(RetentionKeyMemoTest, ATenantSeesOnlyItsOwnNodesRetention) {
  // Only node 1 carries the retention key, and it belongs to tenant "a". So "a" and the untenanted
  // query see it, while "b", whose node lacks the key, and an unknown tenant do not.
  commit({put(make_node(1, "kept", {{"tenant", "a"}, {"retention_until_unix", "99999999999"}})),
          put(make_node(2, "plain", {{"tenant", "b"}})), put(make_node(3, "untenanted"))});
  const auto view = current_view();
  RetentionKeyMemo memo;
  EXPECT_TRUE(memo.has_retention_key(view, std::string("a")));
  EXPECT_FALSE(memo.has_retention_key(view, std::string("b")));
  EXPECT_FALSE(memo.has_retention_key(view, std::string("nobody")));
  EXPECT_TRUE(memo.has_retention_key(view, std::nullopt));  // without a tenant every node counts
  EXPECT_FALSE(memo.has_retention_key(nullptr, std::nullopt));
}

TEST_F(RetentionKeyMemoTest, AnswersAreKeptPerViewAndTenantAndDroppedWithTheirView) {
  commit({put(make_node(1, "plain", {{"tenant", "a"}}))});
  auto first = current_view();
  RetentionKeyMemo memo;
  EXPECT_FALSE(memo.has_retention_key(first, std::string("a")));
  EXPECT_FALSE(memo.has_retention_key(first, std::string("b")));
  EXPECT_FALSE(memo.has_retention_key(first, std::string("a")));
  // The repeated "a" lookup reuses its entry, so two distinct tenants on one view give two
  // entries.
  EXPECT_EQ(memo.size(), 2u);

  // A commit moves the position: its view is a new one with its own answer.
  commit({put(make_node(2, "kept", {{"tenant", "a"}, {"retention_until_unix", "1"}}))});
  const auto second = current_view();
  EXPECT_TRUE(memo.has_retention_key(second, std::string("a")));
  // The first view still answers false because answers are keyed by view as well as tenant. That
  // gives three entries: (first, a), (first, b) and (second, a).
  EXPECT_FALSE(memo.has_retention_key(first, std::string("a")));
  EXPECT_EQ(memo.size(), 3u);

  // The memo holds no view alive, and forgets the answers of a released one.
  const std::weak_ptr<const storage::repo::GraphView> weak = first;
  first.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(memo.has_retention_key(second, std::string("a")));
  // Both entries of the released first view are gone, leaving only (second, a).
  EXPECT_EQ(memo.size(), 1u);
}

TEST_F(RetentionKeyMemoTest, HoldsAtMostItsCapacity) {
  commit({put(make_node(1, "kept", {{"tenant", "c"}, {"retention_until_unix", "1"}}))});
  const auto view = current_view();
  RetentionKeyMemo memo(2);
  // Only tenant "c" owns the retention node. Three tenants against capacity 2 leave two entries.
  for (const char* tenant : {"a", "b", "c"}) EXPECT_EQ(memo.has_retention_key(view, std::string(tenant)), tenant == std::string("c"));
  EXPECT_EQ(memo.size(), 2u);
  RetentionKeyMemo none(0);
  // With capacity zero the answer is still computed in full but never stored.
  EXPECT_TRUE(none.has_retention_key(view, std::string("c")));
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace query::engine
