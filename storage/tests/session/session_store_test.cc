/*
 * Tests the session store on a clock that only the test moves. A session is created on first
 * access with no owner and an expiry one TTL ahead, and later writes leave that expiry alone. It
 * expires only once the clock passes that instant: get then removes it, get_or_create replaces it
 * with a fresh one, and purge_expired drops it. Session's embedding helpers and owner rules are
 * checked on their own. A final test runs writers, readers, a purger and the clock at once.
 */
#include "storage/session/session_store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace storage::session {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds a bare node in which only the id, embedding and text are set.
core::model::Node node(std::uint64_t id, std::vector<float> embedding = {}, std::string text = {}) {
  core::model::Node n;
  n.id = id;
  n.embedding = std::move(embedding);
  n.text = std::move(text);
  return n;
}

// A store on a clock that moves only when the test moves it.
class SessionStoreTest : public ::testing::Test {
 protected:
  // The store's clock reads now_ns_ as nanoseconds from the SessionTime epoch; it is atomic
  // because the concurrency test advances it while other threads read it.
  SessionTime now() const { return SessionTime(nanoseconds(now_ns_.load())); }
  void advance(nanoseconds by) { now_ns_ += by.count(); }

  // Adds node_id, creating the session if it is absent or expired; no writer is admitted, so the
  // owner is left as it was.
  void put(const std::string& id, std::uint64_t node_id) {
    store_.get_or_create(id, [&](Session& s) { s.nodes[node_id] = node(node_id); });
  }
  // Returns a copy of the whole session, or nullopt when it is absent or expired.
  std::optional<Session> copy_of(const std::string& id) {
    return store_.get(id, [](const Session& s) { return s; });
  }

  std::atomic<std::int64_t> now_ns_{1'700'000'000'000'000'000};
  // Declared after now_ns_, so the clock is initialised before the store can first call it.
  SessionStore store_{kSessionTtl, [this] { return now(); }};
};

TEST_F(SessionStoreTest, GetOrCreateMakesAnEmptyOwnerlessSessionLivingForTheTtl) {
  // The callback returns the session, so get_or_create hands back a copy of it.
  const auto created = store_.get_or_create("s1", [](Session& s) { return s; });
  EXPECT_EQ(created.id, "s1");
  EXPECT_TRUE(created.nodes.empty());
  EXPECT_TRUE(created.edges.empty());
  EXPECT_FALSE(created.owner.has_value());
  // A new session expires exactly 1800 seconds after it is created.
  EXPECT_EQ(created.expires_at, now() + seconds(1800));
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(SessionStoreTest, LiveSessionKeepsNodesOwnerAndExpiry) {
  const SessionOwner alice{"alice", "t1"};
  store_.get_or_create("s1", [&](Session& s) {
    EXPECT_TRUE(s.admit_writer(alice));
    s.nodes[1] = node(1);
  });
  const SessionTime expiry = copy_of("s1")->expires_at;
  // At 1000 s the session is still within its TTL, and the write that follows must not extend the
  // expiry.
  advance(seconds(1000));
  put("s1", 2);
  const auto s = copy_of("s1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->nodes.size(), 2u);
  EXPECT_EQ(s->owner, alice);
  EXPECT_EQ(s->expires_at, expiry);
}

// A session expiring exactly now is live everywhere; one nanosecond later it is expired everywhere.
TEST_F(SessionStoreTest, ExpiryIsStrictlyAfterExpiresAt) {
  put("s1", 1);
  // Now equals expires_at exactly: purge keeps the session, and get and get_or_create still treat
  // it as live.
  advance(kSessionTtl);
  store_.purge_expired();
  EXPECT_EQ(store_.size(), 1u);
  ASSERT_TRUE(copy_of("s1").has_value());
  put("s1", 2);
  EXPECT_EQ(copy_of("s1")->nodes.size(), 2u);

  // One nanosecond past expires_at, get reports the session missing and removes it, so the size
  // drops to zero.
  advance(nanoseconds(1));
  EXPECT_FALSE(copy_of("s1").has_value());
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(SessionStoreTest, ExpiredSessionIsReplacedByANewEmptyOwnerlessOne) {
  store_.get_or_create("s1", [](Session& s) {
    static_cast<void>(s.admit_writer({"alice", "t1"}));
    s.nodes[1] = node(1);
  });
  advance(kSessionTtl + nanoseconds(1));
  // The expired session is replaced before the callback runs, so bob meets an ownerless session
  // and claims it, while alice's node and old expiry are gone.
  const bool bob_admitted =
      store_.get_or_create("s1", [](Session& s) { return s.admit_writer({"bob", "t1"}); });
  EXPECT_TRUE(bob_admitted);
  const auto s = copy_of("s1");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->nodes.empty());
  EXPECT_EQ(s->owner, (SessionOwner{"bob", "t1"}));
  EXPECT_EQ(s->expires_at, now() + kSessionTtl);
}

TEST_F(SessionStoreTest, GetOnAnExpiredSessionRemovesIt) {
  put("s1", 1);
  advance(kSessionTtl + nanoseconds(1));
  EXPECT_FALSE(copy_of("s1").has_value());
  EXPECT_EQ(store_.size(), 0u);
  // Neither a second get on the removed id nor a get on an id that never existed finds anything.
  EXPECT_FALSE(copy_of("s1").has_value());
  EXPECT_FALSE(copy_of("never").has_value());
}

TEST_F(SessionStoreTest, PurgeRemovesOnlyExpiredSessions) {
  store_.purge_expired();
  put("old", 1);
  advance(seconds(1000));
  put("young", 2);
  store_.purge_expired();
  EXPECT_EQ(store_.size(), 2u);
  // At 1801 s, old is one second past the 1800 s TTL, while young, at 801 s, is still live.
  advance(seconds(801));
  store_.purge_expired();
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_FALSE(copy_of("old").has_value());
  EXPECT_TRUE(copy_of("young").has_value());
}

TEST(Session, HasEmbeddings) {
  Session s = Session::create("s", kSessionTtl, SessionTime{});
  EXPECT_FALSE(s.has_embeddings());
  s.nodes[1] = node(1);
  s.nodes[2] = node(2);
  // Nodes with empty embeddings do not count; a single non-empty one is enough.
  EXPECT_FALSE(s.has_embeddings());
  s.nodes[3] = node(3, {0.5f});
  EXPECT_TRUE(s.has_embeddings());
}

TEST(Session, EmbeddingDimensionIsTheLengthOfANonEmptyEmbedding) {
  Session s = Session::create("s", kSessionTtl, SessionTime{});
  EXPECT_EQ(s.embedding_dimension(), std::nullopt);
  s.nodes[1] = node(1);
  EXPECT_EQ(s.embedding_dimension(), std::nullopt);
  s.nodes[2] = node(2, {0.5f, 0.25f, 0.0f, 1.0f});
  EXPECT_EQ(s.embedding_dimension(), 4u);
}

TEST(Session, OwnerChecksCompareSubjectAndTenantByteForByte) {
  const SessionOwner alice{"alice", "t1"};
  struct Case {
    const char* name;
    SessionOwner other;
    bool same;
  };
  const Case cases[] = {
      {"same owner", {"alice", "t1"}, true},
      {"other subject", {"bob", "t1"}, false},
      {"other tenant", {"alice", "t2"}, false},
      {"case differs", {"Alice", "t1"}, false},
      {"trailing space", {"alice ", "t1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::create("s", kSessionTtl, SessionTime{});
    EXPECT_FALSE(s.admits_reader(alice));  // an ownerless session admits no checked reader
    EXPECT_TRUE(s.admit_writer(alice));    // the first checked writer claims it
    EXPECT_EQ(s.owner, alice);
    EXPECT_EQ(s.admit_writer(c.other), c.same);
    EXPECT_EQ(s.admits_reader(c.other), c.same);
    // A mismatched writer is refused without taking over, so alice stays the owner in every case.
    EXPECT_EQ(s.owner, alice);
  }
}

// Writers claim sessions and add nodes named after themselves, readers copy sessions, a purger
// drops expired ones and the clock runs on. A session must never hold a node of a writer that does
// not own it, and everything must be free of data races (run under ThreadSanitizer).
TEST_F(SessionStoreTest, ReadersWritersAndPurgeRunTogether) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 300;
  constexpr int kIds = 8;
  // Every thread waits here so that writers, readers, the purger and the clock all start together.
  std::latch start(kWriters + kReaders + 2);
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const SessionOwner me{"writer-" + std::to_string(w), "t"};
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Writers and readers walk the kIds ids from different offsets, so each id is contended by
        // several writers.
        const std::string id = "s" + std::to_string((i + w) % kIds);
        store_.get_or_create(id, [&](Session& s) {
          // The node's text is the writer's subject, which lets readers check who wrote it; the
          // map key is the round, not the node's id.
          if (s.admit_writer(me)) s.nodes[static_cast<std::uint64_t>(i)] = node(0, {1.0f}, me.subject);
        });
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const auto bad = store_.get("s" + std::to_string((i + r) % kIds), [](const Session& s) {
          int wrong = 0;
          // A node counts as wrong if the session has no owner or if its text names a writer other
          // than the owner.
          for (const auto& [id, n] : s.nodes) wrong += (!s.owner || n.text != s.owner->subject) ? 1 : 0;
          return wrong;
        });
        if (bad) violations += *bad;
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!done.load()) store_.purge_expired();
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // Sixty-second steps move the clock ten TTLs in all, so sessions can expire and be replaced
    // while writers run.
    for (int i = 0; i < kRounds; ++i) advance(seconds(60));
  });
  // Writers and readers are joined first; only then is the purger told to stop, after which it and
  // the clock thread are joined.
  for (int i = 0; i < kWriters + kReaders; ++i) threads[static_cast<std::size_t>(i)].join();
  done = true;
  for (std::size_t i = kWriters + kReaders; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
}  // namespace storage::session
