/*
 * Tests of the semantic answer cache: query normalization, lexical similarity, the composite key,
 * and SemanticCache's insert and lookup rules. A lookup hits only under an equal key and with a
 * normalized question similar enough to a stored one; 3/5 similarity hits and 1/2 does not. The
 * tests also pin the later-entry tie rule, the skipping of short queries, least-recently-used and
 * fewest-hits eviction, and the TTL measured on an injected monotonic clock. They also pin expiry
 * at the retention deadline of an answer's evidence, judged against the wall-clock second passed
 * in each call.
 */
#include "query/engine/semantic_cache.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace query::engine {
namespace {

using language::QueryRequest;
using language::QueryResponse;
using language::SearchMode;
using namespace std::chrono_literals;

QueryRequest request() {
  QueryRequest r;
  r.query = "q";
  return r;
}

// Every test uses the same embedding model and Local planned mode, so only the request and the
// snapshot vary the key.
SemanticCacheKey key_of(const QueryRequest& r, std::string snapshot = "wal-lsn-1") {
  return SemanticCacheKey::create(r, "embedding-default-v1", snapshot, SearchMode::Local);
}

QueryResponse response(std::string answer) {
  QueryResponse r;
  r.answer = std::move(answer);
  return r;
}

// A cache whose clocks the test moves by hand.
struct CacheFixture : ::testing::Test {
  // The clock starts at 1000 s so tests can move it with mono +=. The cache reads it through the
  // lambda below, which captures this, so the fixture must outlive any cache it makes.
  std::chrono::steady_clock::time_point mono{1000s};
  std::uint64_t unix = 1'700'000'000;  // the wall clock a query would pass

  SemanticCache make(SemanticCacheSettings settings = {}) {
    return SemanticCache(settings, SemanticCacheClocks{.monotonic = [this] { return mono; }});
  }
  static std::optional<std::string> answer(const std::optional<QueryResponse>& r) {
    return r ? r->answer : std::nullopt;
  }
};

TEST(NormalizeQuery, SplitsAtWhiteSpaceJoinsAndLowerCases) {
  EXPECT_EQ(normalize_query(" What IS\tthe   Graph "), "what is the graph");
  EXPECT_EQ(normalize_query("\xE3\x80\x80ΟΔΟΣ\xC2\xA0X"), "οδος x");  // final sigma at the word end
  EXPECT_EQ(normalize_query(""), "");
  // Counts characters, not bytes: "日本 語" is nine UTF-8 bytes of CJK text plus a space, yet counts
  // three.
  EXPECT_EQ(non_whitespace_chars("a b"), 2u);
  EXPECT_EQ(non_whitespace_chars("日本 語"), 3u);
}

TEST(LexicalSimilarity, JaccardWithByteEqualShortcut) {
  // Texts with no words fall back to byte equality: equal texts score 1.0, and different ones
  // score 0.0 rather than dividing by an empty union.
  EXPECT_EQ(lexical_similarity("???", {}, "???", {}), 1.0f);
  EXPECT_EQ(lexical_similarity("???", {}, "!!!", {}), 0.0f);
  // The sets share three words, and their union holds five, so the score is 3/5 = 0.6.
  EXPECT_EQ(lexical_similarity("a b c d", {"a", "b", "c", "d"}, "a b c e", {"a", "b", "c", "e"}), 3.0f / 5.0f);
}

TEST(SemanticCacheKey, SortedDistinctListsAndEveryFieldCounts) {
  QueryRequest a = request();
  a.filters.entity_type = {"b", "a", "a"};
  QueryRequest b = request();
  b.filters.entity_type = {"a", "b"};
  // The key sorts and deduplicates entity types, so order and repeats in the request do not change
  // it.
  EXPECT_EQ(key_of(a), key_of(b));
  EXPECT_EQ(key_of(a).entity_types, (std::vector<std::string>{"a", "b"}));

  const QueryRequest base = request();
  std::vector<std::pair<const char*, SemanticCacheKey>> others;
  auto with = [&](const char* name, auto change) {
    QueryRequest r = base;
    change(r);
    others.emplace_back(name, key_of(r));
  };
  with("top_k", [](QueryRequest& r) { r.top_k = 5; });
  with("depth", [](QueryRequest& r) { r.traversal.depth = 2; });
  with("mode", [](QueryRequest& r) { r.mode = language::QueryMode::Evidence; });
  with("search mode", [](QueryRequest& r) { r.search_mode = SearchMode::Local; });
  with("session", [](QueryRequest& r) { r.session_id = "s"; });
  with("time range", [](QueryRequest& r) { r.filters.time_range = language::TimeRange{"2024-01-01", "2024-01-02"}; });
  with("time travel", [](QueryRequest& r) { r.time_travel = "2024-01-01"; });
  with("relation type", [](QueryRequest& r) { r.filters.relation_type = {"x"}; });
  with("traversal relation", [](QueryRequest& r) { r.traversal.relation_types = {"x"}; });
  others.emplace_back("model", SemanticCacheKey::create(base, "other", "wal-lsn-1", SearchMode::Local));
  others.emplace_back("snapshot", key_of(base, "wal-lsn-2"));
  others.emplace_back("planned mode", SemanticCacheKey::create(base, "embedding-default-v1", "wal-lsn-1", SearchMode::Global));
  for (const auto& [name, key] : others) {
    SCOPED_TRACE(name);
    // Every changed field or argument must give a key unequal to the base key; SCOPED_TRACE names
    // the one that fails.
    EXPECT_FALSE(key == key_of(base));
  }
}

TEST_F(CacheFixture, NormalizedRepeatHitsOtherKeysNever) {
  SemanticCache cache = make();
  const QueryRequest r = request();
  cache.insert(key_of(r), "What is X", response("stored"), unix);
  // Normalization removes the differences in spacing and case, so the stored entry hits.
  EXPECT_EQ(answer(cache.lookup(key_of(r), "  what   IS x ", unix)), "stored");
  // The identical question misses under another snapshot or session because the key differs.
  EXPECT_EQ(cache.lookup(key_of(r, "wal-lsn-2"), "What is X", unix), std::nullopt);
  QueryRequest session = r;
  session.session_id = "s1";
  EXPECT_EQ(cache.lookup(key_of(session), "What is X", unix), std::nullopt);
}

TEST_F(CacheFixture, ShortQueriesAreNeitherStoredNorLookedUp) {
  SemanticCache cache = make();
  const auto key = key_of(request());
  cache.insert(key, "hi", response("hi"), unix);
  cache.insert(key, "a b", response("ab"), unix);
  // "hi" and "a b" each have two non-whitespace characters and are skipped, while "abc" with three
  // is stored, so storing needs at least three.
  EXPECT_EQ(cache.size(), 0u);
  cache.insert(key, "abc", response("abc"), unix);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup(key, "hi", unix), std::nullopt);
}

TEST_F(CacheFixture, PunctuationOnlyHitsOnlyItsExactText) {
  SemanticCache cache = make();
  const auto key = key_of(request());
  cache.insert(key, "???", response("q"), unix);
  EXPECT_EQ(cache.lookup(key, "!!!", unix), std::nullopt);
  EXPECT_EQ(answer(cache.lookup(key, " ??? ", unix)), "q");
}

TEST_F(CacheFixture, ThreeFifthsIsAHitJustBelowIsNot) {
  SemanticCache cache = make();
  const auto key = key_of(request());
  cache.insert(key, "alpha beta gamma delta", response("four"), unix);
  // {alpha, beta, gamma, delta} against {alpha, beta, gamma, omega}: 3 / 5.
  EXPECT_EQ(answer(cache.lookup(key, "alpha beta gamma omega", unix)), "four");
  // Against {alpha, beta, gamma, omega, psi}: 3 / 6.
  EXPECT_EQ(cache.lookup(key, "alpha beta gamma omega psi", unix), std::nullopt);
}

TEST_F(CacheFixture, EqualSimilarityGoesToTheLaterEntry) {
  SemanticCache cache = make();
  const auto key = key_of(request());
  cache.insert(key, "alpha beta gamma one", response("first"), unix);
  cache.insert(key, "alpha beta gamma two", response("second"), unix);
  // Both stored entries share three of five words with "alpha beta gamma three", so the tie goes
  // to the later entry.
  EXPECT_EQ(answer(cache.lookup(key, "alpha beta gamma three", unix)), "second");
  // A hit moves the entry to the back, so the first entry wins once it is hit.
  EXPECT_EQ(answer(cache.lookup(key, "alpha beta gamma one", unix)), "first");
  EXPECT_EQ(answer(cache.lookup(key, "alpha beta gamma three", unix)), "first");
}

TEST_F(CacheFixture, FullCacheEvictsLeastRecentlyUsedAndReplacesWithoutEvicting) {
  // The clock moves one second before each insert and lookup, so every access happens at a
  // distinct time.
  SemanticCache cache = make({.capacity = 3});
  const auto key = key_of(request());
  for (const char* q : {"question one", "question two", "question three"}) {
    mono += 1s;
    cache.insert(key, q, response(q), unix);
  }
  mono += 1s;
  EXPECT_EQ(answer(cache.lookup(key, "question one", unix)), "question one");  // now the most recent
  mono += 1s;
  cache.insert(key, "question three", response("replaced"), unix);  // same question: replaced, none evicted
  EXPECT_EQ(cache.size(), 3u);
  mono += 1s;
  // "question two" is now the least recently used, since "one" was looked up and "three" was
  // replaced after it.
  cache.insert(key, "question four", response("question four"), unix);  // evicts "question two"
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.lookup(key, "question two", unix), std::nullopt);
  EXPECT_EQ(answer(cache.lookup(key, "question one", unix)), "question one");
  EXPECT_EQ(answer(cache.lookup(key, "question three", unix)), "replaced");
}

TEST_F(CacheFixture, FewestHitsEvictsTheFrontMostOnTies) {
  SemanticCache cache = make({.capacity = 2, .eviction = SemanticCacheSettings::Eviction::FewestHits});
  const auto key = key_of(request());
  cache.insert(key, "question one", response("one"), unix);
  cache.insert(key, "question two", response("two"), unix);
  // Neither stored entry has been hit, so with capacity 2 the front-most, "question one", is
  // evicted.
  cache.insert(key, "question three", response("three"), unix);  // equal hits: the front-most goes
  EXPECT_EQ(cache.lookup(key, "question one", unix), std::nullopt);
  EXPECT_EQ(answer(cache.lookup(key, "question two", unix)), "two");
}

TEST_F(CacheFixture, TtlCountsWholeSeconds) {
  SemanticCache cache = make({.ttl_s = 10});
  const auto key = key_of(request());
  cache.insert(key, "question old", response("old"), unix);
  mono += 100ms;
  cache.insert(key, "question new", response("new"), unix);
  // The old entry is exactly 10.0 s old and has expired at the TTL; the new one is 9.9 s old and
  // survives.
  mono += 9900ms;  // old: 10.0 s, new: 9.9 s
  EXPECT_EQ(cache.lookup(key, "question old", unix), std::nullopt);
  EXPECT_EQ(answer(cache.lookup(key, "question new", unix)), "new");
}

TEST_F(CacheFixture, TtlZeroPurgesEverythingButTheNewEntry) {
  SemanticCache cache = make({.ttl_s = 0});
  const auto key = key_of(request());
  cache.insert(key, "question one", response("one"), unix);
  cache.insert(key, "question two", response("two"), unix);
  // With TTL zero, each insert purges every earlier entry, and even the new one has expired by the
  // next lookup at the same instant.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup(key, "question two", unix), std::nullopt);
}

TEST_F(CacheFixture, DisabledCacheNeverStoresOrHits) {
  SemanticCache cache = make({.enabled = false});
  const auto key = key_of(request());
  cache.insert(key, "question one", response("one"), unix);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.lookup(key, "question one", unix), std::nullopt);
  // Capacity zero stores nothing even while the cache is enabled.
  SemanticCache none = make({.capacity = 0});
  none.insert(key, "question one", response("one"), unix);
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(CacheFixture, AnswerIsNotServedPastTheRetentionOfItsEvidence) {
  SemanticCache cache = make();
  const auto key = key_of(request());
  // The last argument is the earliest retention deadline among the answer's evidence, in Unix
  // seconds; entry two is given none.
  cache.insert(key, "question one", response("one"), unix, unix + 5);
  cache.insert(key, "question two", response("two"), unix);
  unix += 4;
  EXPECT_EQ(answer(cache.lookup(key, "question one", unix)), "one");
  unix += 1;  // the earliest cited node expires at this second
  EXPECT_EQ(cache.lookup(key, "question one", unix), std::nullopt);
  // The expired entry is removed by the lookup, not merely skipped, so only entry two remains.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(answer(cache.lookup(key, "question two", unix)), "two");
}

}  // namespace
}  // namespace query::engine
