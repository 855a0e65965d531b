// Puts, replacements and deletes, step by step, against the exact twin: after every step the
// index holds what the steps left (its length, its entries, each touched id) and answers plain
// and filtered searches as a comparison with every vector does. The index holds few distinct
// vectors here (at most 64 entries, a search's beam), so its graph search must find exactly the
// nearest; what is tested is the bookkeeping under churn, which an approximate search would hide,
// and that no entry is ever cut off the graph: deletes and replacements of distinct vectors
// followed by new adds once left some that no search found.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/sanitizer.h"
#include "core/testing/watchdog.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/testing/brute_force.h"
#include "testing/replacement_sequence.h"

namespace storage::index::hnsw {
namespace {

using storage::testing::brute_force_search;
using storage::testing::random_vector;
using Vector = std::vector<float>;

constexpr std::size_t kDims = 8;
// A step that takes this long has hung: every step here takes well under a millisecond.
constexpr std::chrono::milliseconds kHangLimit{10'000};

// One call on the index: `insert` of the one item, `insert_many` of the items (an empty vector
// deletes its id), or `remove` of the one item's id.
struct Step {
  enum class Kind : std::uint8_t { Insert, InsertMany, Remove };
  Kind kind;
  std::vector<std::pair<std::uint64_t, Vector>> items;
};

std::vector<std::uint64_t> ids_of(const std::vector<ScoredId>& found) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : found) ids.push_back(id);
  return ids;
}

// The index under test and its twin: the vector each id holds, and how many ids hold each vector.
class Churn {
 public:
  Churn() : index_(std::make_unique<HnswIndex>()) {}

  void apply(const Step& step) {
    std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
    for (const auto& [id, vector] : step.items) items.emplace_back(id, vector);
    switch (step.kind) {
      case Step::Kind::Insert:
        index_->insert(items[0].first, items[0].second);
        break;
      case Step::Kind::InsertMany:
        index_->insert_many(items);
        break;
      case Step::Kind::Remove:
        EXPECT_EQ(index_->remove(items[0].first), held_.contains(items[0].first)) << "id " << items[0].first;
        break;
    }
    std::vector<std::uint64_t> seen;
    for (const auto& [id, vector] : step.items) {
      if (std::ranges::find(seen, id) != seen.end()) continue;  // a repeated id keeps its first vector
      seen.push_back(id);
      drop(id);
      if (step.kind != Step::Kind::Remove && !vector.empty()) {
        held_[id] = vector;
        ++holders_[vector];
      }
    }
  }

  // Whether the index holds what the twin holds and answers `queries` as the brute force does,
  // for each k of `ks`, plainly and among each of `sets`. Fails the test with the first
  // difference, naming `where`.
  bool matches(const Step& step, std::span<const Vector> queries, std::span<const std::size_t> ks,
               std::span<const IdSet* const> sets, const std::string& where) const {
    const HnswIndex& index = *index_;
    if (index.len() != held_.size() || index.entries() != holders_.size()) {
      ADD_FAILURE() << where << ": len " << index.len() << " entries " << index.entries() << ", the twin holds "
                    << held_.size() << " ids and " << holders_.size() << " distinct vectors";
      return false;
    }
    for (const auto& [id, vector] : step.items) {
      if (index.contains(id) != held_.contains(id)) {
        ADD_FAILURE() << where << ": contains(" << id << ") is " << index.contains(id);
        return false;
      }
    }
    std::vector<exact::IdVector> all;
    all.reserve(held_.size());
    for (const auto& [id, vector] : held_) all.emplace_back(id, vector);
    for (const Vector& query : queries) {
      for (const std::size_t k : ks) {
        const auto plain = index.search(query, k);
        if (!same(plain, brute_force_search(all, query, k), where + ", plain, k " + std::to_string(k))) return false;
        for (const IdSet* ids : sets) {
          const auto among = index.search_among(query, k, *ids);
          const auto keep = [ids](std::uint64_t id) { return ids->contains(id); };
          const std::string what = where + ", among " + std::to_string(ids->size()) + " ids, k " + std::to_string(k);
          if (!same(among, brute_force_search(all, query, k, keep), what)) return false;
        }
      }
    }
    return true;
  }

  // Whether a search for each held vector, asking for as many ids as are held, finds the id that
  // holds it, and so does a search among `ids` when `ids` holds the id. Fails the test with the
  // first miss, naming `where`.
  bool finds_every_id(const IdSet& ids, const std::string& where) const {
    const std::size_t k = held_.size();
    for (const auto& [id, vector] : held_) {
      const auto plain = ids_of(index_->search(vector, k));
      const auto among = ids.contains(id) ? ids_of(index_->search_among(vector, k, ids)) : std::vector<std::uint64_t>{id};
      for (const auto& [what, found] : {std::pair("plain", &plain), std::pair("among", &among)}) {
        if (std::ranges::find(*found, id) != found->end()) continue;
        ADD_FAILURE() << where << ", " << what << " search for id " << id << " of " << k << " held: found "
                      << ::testing::PrintToString(*found);
        return false;
      }
    }
    return true;
  }

  // Saves the index, loads the form into a new index, gives it its sharers back and checks that it
  // holds exactly the twin's vectors; the loaded index is the one under test from here on.
  void round_trip_the_form() {
    std::vector<std::byte> form;
    ASSERT_TRUE(index_->save([&form](std::span<const std::byte> piece) {
      form.insert(form.end(), piece.begin(), piece.end());
      return true;
    }));
    std::unique_ptr<HnswIndex> loaded = HnswIndex::load(form);
    ASSERT_NE(loaded, nullptr);
    std::vector<std::pair<std::uint64_t, std::span<const float>>> all;
    for (const auto& [id, vector] : held_) all.emplace_back(id, vector);
    loaded->insert_copies(all);
    ASSERT_TRUE(loaded->holds_exactly(all));
    index_ = std::move(loaded);
  }

  const std::map<std::uint64_t, Vector>& held() const { return held_; }

 private:
  void drop(std::uint64_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    if (--holders_[it->second] == 0) holders_.erase(it->second);
    held_.erase(it);
  }

  static bool same(const std::vector<ScoredId>& found, const std::vector<ScoredId>& expected, const std::string& what) {
    if (ids_of(found) == ids_of(expected)) return true;
    ADD_FAILURE() << what << ": found " << ::testing::PrintToString(ids_of(found)) << ", expected "
                  << ::testing::PrintToString(ids_of(expected));
    return false;
  }

  std::unique_ptr<HnswIndex> index_;
  std::map<std::uint64_t, Vector> held_;
  std::map<Vector, std::size_t> holders_;
};

// Sequences that broke the index, each compared with the twin after every step.
struct Sequence {
  const char* name;
  std::vector<Step> (*steps)(std::mt19937& rng);

  friend void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }
};

Step insert(std::uint64_t id, Vector v) { return {Step::Kind::Insert, {{id, std::move(v)}}}; }
Step insert_many(std::vector<std::pair<std::uint64_t, Vector>> items) { return {Step::Kind::InsertMany, std::move(items)}; }
Step remove(std::uint64_t id) { return {Step::Kind::Remove, {{id, {}}}}; }

// 200 ids share a vector; deleting them one by one moves the entry from key to key 199 times, and
// none of them may be found afterwards.
std::vector<Step> deleted_copies(std::mt19937& rng) {
  const Vector a = random_vector(rng, kDims);
  const Vector b = random_vector(rng, kDims);
  std::vector<Step> steps = {insert_many({{1, a}})};
  std::vector<std::pair<std::uint64_t, Vector>> copies;
  for (std::uint64_t id = 2; id <= 201; ++id) copies.emplace_back(id, b);
  steps.push_back(insert_many(std::move(copies)));
  for (std::uint64_t id = 2; id <= 201; ++id) steps.push_back(remove(id));
  return steps;
}

// Distinct vectors under ever new keys, each removed once the next is in: the key table fills
// with removed keys.
std::vector<Step> rolling_keys(std::mt19937& rng) {
  // Each search passes every tombstone left so far: under a sanitizer, a third of the keys.
  const std::uint64_t keys = core::testing::kUnderSanitizer ? 1000 : 3000;
  std::vector<Step> steps = {insert(1'000'000, random_vector(rng, kDims)), insert(1, random_vector(rng, kDims))};
  for (std::uint64_t k = 1; k < keys; ++k) {
    steps.push_back(insert(k + 1, random_vector(rng, kDims)));
    steps.push_back(remove(k));
  }
  return steps;
}

// An id whose vector is replaced twice after a shared entry moved: its slot must be freed once.
std::vector<Step> replaced_after_a_move(std::mt19937& rng) {
  std::vector<Vector> v;
  for (int i = 0; i < 7; ++i) v.push_back(random_vector(rng, kDims));
  return {insert_many({{150, v[0]}, {22, v[1]}}), insert_many({{176, v[2]}}), insert_many({{150, v[2]}}),
          insert(22, v[3]), insert_many({{22, v[4]}}), insert(300, v[5]), insert(301, v[6]),
          remove(176), remove(150), insert_many({{150, v[4]}, {176, v[4]}}), remove(22)};
}

// Replacements of distinct vectors among new ids, the first batch a single insert: an add into a
// removed entry's slot once cut the ids holding vector 37 off the graph.
std::vector<Step> replacements_among_new_ids(std::mt19937&) {
  const storage::testing::PutBatches s = storage::testing::replacements_among_new_ids();
  std::vector<Step> steps;
  for (const auto& batch : s.batches) {
    std::vector<std::pair<std::uint64_t, Vector>> items;
    for (const auto& [id, v] : batch) items.emplace_back(id, s.vectors[v]);
    steps.push_back(steps.empty() ? insert(items[0].first, items[0].second) : insert_many(std::move(items)));
  }
  return steps;
}

constexpr Sequence kSequences[] = {
    {"DeletedCopies", deleted_copies},
    {"RollingKeys", rolling_keys},
    {"ReplacedAfterAMove", replaced_after_a_move},
    {"ReplacementsAmongNewIds", replacements_among_new_ids},
};

class HnswChurnSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(HnswChurnSequence, EveryStepLeavesWhatTheTwinHolds) {
  std::mt19937 rng(41);
  const std::vector<Step> steps = GetParam().steps(rng);
  IdSet odd;
  for (std::uint64_t id = 1; id <= 400; id += 2) odd.insert(id);
  const IdSet* sets[] = {&odd};
  const std::size_t ks[] = {1, 5, 250};
  core::testing::Watchdog watchdog(kHangLimit);
  Churn churn;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const std::string where = std::string(GetParam().name) + " step " + std::to_string(s);
    watchdog.step(where);
    churn.apply(steps[s]);
    std::vector<Vector> queries;
    for (const auto& [id, vector] : steps[s].items) {
      if (!vector.empty()) queries.push_back(vector);
    }
    for (const auto& [id, vector] : churn.held()) {
      if (queries.size() >= 4) break;
      queries.push_back(vector);
    }
    ASSERT_TRUE(churn.matches(steps[s], queries, ks, sets, where));
    ASSERT_TRUE(churn.finds_every_id(odd, where));
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, HnswChurnSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeded rounds of random churn of distinct vectors, each on a new index of at most 60: batches of
// new ids, single and batched deletes, single and batched replacements (with deletes and new ids
// among them), and in every tenth round the serialized form round-tripped halfway. After every
// step a search for each held vector, asking for as many ids as are held, finds the id holding it,
// and so does a search among the odd ids for each odd id.
class HnswDistinctChurn : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HnswDistinctChurn, EveryHeldIdIsFoundAfterEveryStep) {
  constexpr std::size_t kRounds = 300;
  constexpr std::size_t kSteps = 40;
  constexpr std::size_t kMost = 60;
  const std::size_t dims = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(20261215 + dims));
  IdSet odd;
  for (std::uint64_t id = 1; id <= 2 * kSteps * 8; id += 2) odd.insert(id);
  core::testing::Watchdog watchdog(kHangLimit);
  for (std::size_t round = 0; round < kRounds; ++round) {
    Churn churn;
    std::uint64_t next_id = 1;
    for (std::size_t s = 0; s < kSteps; ++s) {
      const std::string where = "dims " + std::to_string(dims) + " round " + std::to_string(round) + " step " + std::to_string(s);
      watchdog.step(where);
      if (round % 10 == 0 && s == kSteps / 2) {
        ASSERT_NO_FATAL_FAILURE(churn.round_trip_the_form());
      }
      const auto& held = churn.held();
      const auto held_id = [&]() -> std::uint64_t {
        auto it = held.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % held.size()));
        return it->first;
      };
      const auto distinct_ids = [&](std::size_t n, bool deletes_only) {
        std::vector<std::pair<std::uint64_t, Vector>> items;
        for (; n > 0; --n) {
          const std::uint64_t id = held_id();
          if (std::ranges::any_of(items, [id](const auto& item) { return item.first == id; })) continue;
          items.emplace_back(id, deletes_only || rng() % 5 == 0 ? Vector{} : random_vector(rng, dims));
        }
        return items;
      };
      const bool full = held.size() + 8 > kMost;
      const auto roll = held.empty() ? 0 : rng() % (full ? 3 : 6) + (full ? 3 : 0);
      Step step;
      switch (roll) {
        case 0:
        case 1: {  // a batch of new ids, or a new id alone
          std::vector<std::pair<std::uint64_t, Vector>> items;
          for (std::size_t n = 1 + rng() % 8; n > 0; --n) items.emplace_back(next_id++, random_vector(rng, dims));
          step = items.size() == 1 ? insert(items[0].first, items[0].second) : insert_many(std::move(items));
          break;
        }
        case 2: {  // replacements, now and then a delete among them, and a new id half the time
          auto items = distinct_ids(1 + rng() % 6, false);
          if (rng() % 2 == 0) items.emplace_back(next_id++, random_vector(rng, dims));
          step = insert_many(std::move(items));
          break;
        }
        case 3:
          step = insert(held_id(), random_vector(rng, dims));
          break;
        case 4:
          step = remove(held_id());
          break;
        default:
          step = insert_many(distinct_ids(1 + rng() % 6, true));
          break;
      }
      churn.apply(step);
      ASSERT_TRUE(churn.finds_every_id(odd, where));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, HnswDistinctChurn, ::testing::Values(8, 32, 384),
                         [](const auto& info) { return "Dims" + std::to_string(info.param); });

// A seeded random churn over 2,400 ids drawing from 64 vectors, mostly from the first 32, so that
// most vectors are shared by dozens of ids while a few are held by one or two: single and batched
// puts, replacements with the same and with another vector, single and batched deletes (batches
// that empty whole groups among them), and the serialized form round-tripped halfway.
TEST(HnswChurn, RandomChurnKeepsTheIndexEqualToItsTwin) {
  constexpr std::size_t kSteps = 20'000;
  constexpr std::uint64_t kIds = 2400;
  std::mt19937 rng(20261215);
  std::vector<Vector> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(random_vector(rng, kDims));
  const auto pick = [&]() -> Vector {
    const auto roll = rng() % 100;
    if (roll < 3) return {};  // a delete inside a put
    return pool[roll < 90 ? rng() % 32 : 32 + rng() % 32];
  };
  const auto any_id = [&] { return std::uint64_t{1} + rng() % kIds; };
  IdSet most;
  IdSet few;
  for (std::uint64_t id = 1; id <= kIds; ++id) {
    if (id % 5 != 0) most.insert(id);
    if (id % 41 == 0) few.insert(id);
  }
  // `most` is searched in the graph with a filter, `few` by comparing its vectors one by one.
  const IdSet* sets[] = {&most, &few};
  core::testing::Watchdog watchdog(kHangLimit);
  Churn churn;
  for (std::size_t s = 0; s < kSteps; ++s) {
    const std::string where = "step " + std::to_string(s);
    watchdog.step(where);
    if (s == kSteps / 2) {
      ASSERT_NO_FATAL_FAILURE(churn.round_trip_the_form());
    }
    const auto& held = churn.held();
    const auto held_id = [&]() -> std::uint64_t {
      if (held.empty()) return any_id();
      auto it = held.lower_bound(any_id());
      return it == held.end() ? held.begin()->first : it->first;
    };
    // Deletes win over puts as the index fills, so that it stays around two thirds full.
    const bool shrink = rng() % kIds < held.size() * 3 / 4;
    Step step;
    switch (rng() % 6) {
      case 0:
      case 1:
        step = shrink ? remove(held_id()) : insert(any_id(), pick());
        break;
      case 2: {  // a commit's batch: new ids, replacements with the same or another vector, deletes
        std::vector<std::pair<std::uint64_t, Vector>> items;
        const std::size_t n = 1 + rng() % 80;
        // Now and then a batch names an id twice: its first item counts.
        const bool repeats = rng() % 50 == 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t id = rng() % 2 == 0 ? held_id() : any_id();
          if (!repeats && std::ranges::any_of(items, [id](const auto& item) { return item.first == id; })) continue;
          const auto it = held.find(id);
          items.emplace_back(id, it != held.end() && rng() % 3 == 0 ? it->second : pick());
        }
        step = insert_many(std::move(items));
        break;
      }
      case 3: {  // every id holding one vector, put again with it or with another one, or deleted
        const Vector& chosen = pool[rng() % 32];
        const Vector replacement = rng() % 2 == 0 ? chosen : (shrink ? Vector{} : pick());
        std::vector<std::pair<std::uint64_t, Vector>> items;
        for (const auto& [id, vector] : held) {
          if (vector == chosen) items.emplace_back(id, replacement);
        }
        std::ranges::shuffle(items, rng);
        step = items.empty() ? insert(any_id(), chosen) : insert_many(std::move(items));
        break;
      }
      case 4:
        step = insert(held_id(), pick());
        break;
      default:
        step = remove(rng() % 4 == 0 ? any_id() : held_id());
        break;
    }
    churn.apply(step);
    const Vector queries[] = {pool[rng() % pool.size()], random_vector(rng, kDims)};
    const std::size_t ks[] = {1 + rng() % 40};
    ASSERT_TRUE(churn.matches(step, queries, ks, sets, where));
  }
}

}  // namespace
}  // namespace storage::index::hnsw
