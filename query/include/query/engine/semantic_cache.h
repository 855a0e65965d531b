#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/engine/lexical_features.h"
#include "query/language/query_request.h"
#include "query/language/query_response.h"

namespace query::engine {

// Everything of a request that can change its answer, except the query text. Lists are sorted by
// their bytes and hold each value once; all fields are owned copies. Equal when every field is.
struct SemanticCacheKey {
  std::string model_id;     // the embedding model the query used
  std::string snapshot_id;  // the snapshot the query read (pinned, found for an instant, or current)
  std::vector<std::string> entity_types;
  std::vector<std::string> relation_types;
  std::vector<std::string> traversal_relation_types;
  std::optional<std::string> session_id;
  std::optional<std::string> time_from;  // as written, not parsed
  std::optional<std::string> time_to;    // as written, not parsed
  std::optional<std::string> time_travel;
  // Whether the request named a snapshot_id or a time_travel: such a query applies no retention, so
  // its answer may cite nodes that a live query at the same snapshot leaves out as expired.
  bool pinned = false;
  std::uint64_t top_k = 0;  // the request's, not the plan's
  language::QueryMode mode = language::QueryMode::Answer;
  language::SearchMode search_mode = language::SearchMode::Auto;            // as requested
  language::SearchMode effective_search_mode = language::SearchMode::Local;  // as planned
  std::uint8_t depth = 0;  // the request's, not the plan's

  // The key of `request` read at `snapshot_id` with `model_id` and the planned mode. Copies what
  // it needs; keeps no reference.
  [[nodiscard]] static SemanticCacheKey create(const language::QueryRequest& request, std::string_view model_id,
                                               std::string_view snapshot_id,
                                               language::SearchMode effective_search_mode);

  friend bool operator==(const SemanticCacheKey&, const SemanticCacheKey&) = default;
};

// The pieces of `text` between runs of White_Space, joined by one space, then fully lower-cased
// (a capital sigma ending a word becomes the final sigma): " What IS\tthe   Graph " -> "what is
// the graph".
[[nodiscard]] std::string normalize_query(std::string_view text);

// The number of characters (Unicode scalar values) of `text` that are not White_Space.
[[nodiscard]] std::size_t non_whitespace_chars(std::string_view text);

// 1 when `a` and `b` are byte-equal (whatever the sets); 0 when either set is empty; else
// i / (|A| + |B| - i) in 32-bit floats, i being the number of common features.
[[nodiscard]] float lexical_similarity(std::string_view a, const FeatureSet& features_a, std::string_view b,
                                       const FeatureSet& features_b);

// The settings of a semantic cache; fixed once the cache is built.
struct SemanticCacheSettings {
  // Seconds an entry lives after its insertion (ages truncate to whole seconds). Default: none,
  // entries never expire by age.
  std::optional<std::uint64_t> ttl_s;
  // Most entries kept. Default: 256.
  std::size_t capacity = 256;
  // Fewest non-white-space characters of a normalized query for a lookup or an insert. Default: 3.
  std::size_t min_query_chars = 3;
  // Least lexical_similarity of a hit; a similarity equal to it hits. Default: 0.6.
  float similarity_threshold = 0.6f;
  // Whether the cache serves and stores at all. Default: true.
  bool enabled = true;
  // Which entry a full cache drops. Default: LeastRecentlyUsed.
  enum class Eviction : std::uint8_t { LeastRecentlyUsed, FewestHits } eviction = Eviction::LeastRecentlyUsed;
};

// Where the cache reads the time its ttl and its eviction measure; tests replace it. Retention is
// not measured on it: each call is given its query's reading of the wall clock.
struct SemanticCacheClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// Recent responses, found again by key and by lexical closeness of the query text. Not
// thread-safe: its owner keeps it behind one mutex, and both operations need it exclusively
// (a lookup reorders entries and counts hits). Never written to disk. Both operations scan at
// most `capacity` entries; similarity is computed only for entries with an equal key.
class SemanticCache {
 public:
  explicit SemanticCache(SemanticCacheSettings settings = {}, SemanticCacheClocks clocks = {})
      : settings_(settings), clocks_(std::move(clocks)) {}

  const SemanticCacheSettings& settings() const noexcept { return settings_; }
  std::size_t size() const noexcept { return entries_.size(); }

  // A copy of the stored response whose key equals `key` and whose normalized query is closest
  // to `query`'s (ties: the one stored or hit last), when that similarity reaches the threshold.
  // No hit when disabled, when the normalized query is too short, or when nothing qualifies.
  // First drops the entries past their ttl and those whose cited nodes' retention has been reached
  // at `now_unix`, the query's one reading of the wall clock (seconds since the Unix epoch).
  // A hit counts one hit on the entry, marks it used now and moves it to the back.
  [[nodiscard]] std::optional<language::QueryResponse> lookup(const SemanticCacheKey& key, std::string_view query,
                                                              std::uint64_t now_unix);

  // Stores `response` for `key` and `query`. Nothing happens when disabled, when the normalized
  // query is too short or when the capacity is 0. Otherwise: entries past their ttl, and those
  // whose cited nodes' retention has been reached at `now_unix` (as for lookup), are dropped;
  // an entry with the same key and normalized query is replaced (its hits start again at 0);
  // while the cache is full, the least recently used entry (or the one with the fewest hits) is
  // dropped, the front-most on a tie; the new entry goes to the back.
  // `retention_until_unix`: the earliest "retention_until_unix" among the nodes the response
  // cites, when any has one; the entry is no longer served to a query whose `now_unix` has reached
  // it, as those nodes are then no longer served either. None for responses whose nodes never
  // expire, or that read a past snapshot.
  void insert(SemanticCacheKey key, std::string_view query, language::QueryResponse response, std::uint64_t now_unix,
              std::optional<std::uint64_t> retention_until_unix = std::nullopt);

 private:
  struct Entry {
    SemanticCacheKey key;
    std::string normalized_query;
    language::QueryResponse response;
    std::chrono::steady_clock::time_point inserted_at;
    std::chrono::steady_clock::time_point last_used;
    FeatureSet features;
    std::uint64_t hits = 0;
    std::optional<std::uint64_t> retention_until_unix;
  };

  void purge_expired(std::uint64_t now_unix);
  bool long_enough(std::string_view normalized) const;

  SemanticCacheSettings settings_;
  SemanticCacheClocks clocks_;
  std::deque<Entry> entries_;  // front: least recently inserted or hit
};

}  // namespace query::engine
