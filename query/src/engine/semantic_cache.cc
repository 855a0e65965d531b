/*
 * Caches query responses under an exact request key and matches query text loosely by word-feature
 * similarity. Both lookup and insert purge entries past their TTL or retention second first. A hit
 * is moved to the back of entries_, so vector order follows use. Insert evicts by fewest hits or
 * by least recent use, per settings. The class takes no lock itself.
 */
#include "query/engine/semantic_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text/lower_case.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace query::engine {

namespace {

// Sorting and deduplicating make the key ignore order and repeats: ["b","a","b"] becomes
// ["a","b"].
std::vector<std::string> sorted_distinct(const std::vector<std::string>& texts) {
  std::vector<std::string> out = texts;
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

SemanticCacheKey SemanticCacheKey::create(const language::QueryRequest& request, std::string_view model_id,
                                          std::string_view snapshot_id, language::SearchMode effective_search_mode) {
  SemanticCacheKey key;
  key.model_id = std::string(model_id);
  key.snapshot_id = std::string(snapshot_id);
  key.entity_types = sorted_distinct(request.filters.entity_type);
  key.relation_types = sorted_distinct(request.filters.relation_type);
  key.traversal_relation_types = sorted_distinct(request.traversal.relation_types);
  // The session id is part of the key, so answers never match across sessions.
  key.session_id = request.session_id;
  if (request.filters.time_range) {
    key.time_from = request.filters.time_range->from;
    key.time_to = request.filters.time_range->to;
  }
  key.time_travel = request.time_travel;
  // A request is pinned when it names a snapshot or a time-travel point.
  key.pinned = request.snapshot_id.has_value() || request.time_travel.has_value();
  key.top_k = request.top_k;
  key.mode = request.mode;
  key.search_mode = request.search_mode;
  key.effective_search_mode = effective_search_mode;
  key.depth = request.traversal.depth;
  return key;
}

// Trims the text, collapses each run of white space to one space, and lower-cases it, e.g. "  Who
// IS\tX " becomes "who is x".
std::string normalize_query(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t pos = core::text::skip_white_space(text, 0);
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && core::text::white_space_at(text, end) == 0) ++end;
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(pos, end - pos));
    pos = core::text::skip_white_space(text, end);
  }
  return core::text::lower_case(joined);
}

// Counts characters that are not white space, stepping over each white-space run by its length and
// over every other character with advance_chars.
std::size_t non_whitespace_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t n = core::text::white_space_at(text, pos)) {
      pos += n;
      continue;
    }
    pos = core::text::advance_chars(text, pos, 1);
    ++count;
  }
  return count;
}

// Jaccard similarity, shared features over all distinct features. E.g. {a,b,c} and {b,c,d} share 2
// out of 4, giving 0.5. Equal texts score 1 even when both feature sets are empty.
float lexical_similarity(std::string_view a, const FeatureSet& features_a, std::string_view b,
                         const FeatureSet& features_b) {
  if (a == b) return 1.0f;
  if (features_a.empty() || features_b.empty()) return 0.0f;
  // Membership is tested from the smaller set into the larger one to keep the loop short.
  const FeatureSet& small = features_a.size() <= features_b.size() ? features_a : features_b;
  const FeatureSet& large = features_a.size() <= features_b.size() ? features_b : features_a;
  std::size_t common = 0;
  for (const std::string& f : small) common += large.contains(f) ? 1 : 0;
  const std::size_t all = features_a.size() + features_b.size() - common;
  if (all == 0) return 0.0f;
  return static_cast<float>(common) / static_cast<float>(all);
}

bool SemanticCache::long_enough(std::string_view normalized) const {
  return non_whitespace_chars(normalized) >= settings_.min_query_chars;
}

// The scan is skipped when there is no TTL and no entry carries a retention second. Age counts
// whole seconds, so with a 60 s TTL an entry goes once it is 60 s old. The inserted_at <= now
// guard keeps a clock step back from producing a negative age.
void SemanticCache::purge_expired(std::uint64_t now_unix) {
  const bool any_retention = std::ranges::any_of(entries_, [](const Entry& e) { return e.retention_until_unix.has_value(); });
  if (!settings_.ttl_s && !any_retention) return;
  const auto now = clocks_.monotonic();
  std::erase_if(entries_, [&](const Entry& e) {
    if (settings_.ttl_s && e.inserted_at <= now) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.inserted_at).count();
      if (static_cast<std::uint64_t>(age) >= *settings_.ttl_s) return true;
    }
    // A node is no longer served once its retention second is reached (the node filter's rule),
    // so neither is an answer that cites it.
    return e.retention_until_unix && *e.retention_until_unix <= now_unix;
  });
}

std::optional<language::QueryResponse> SemanticCache::lookup(const SemanticCacheKey& key, std::string_view query,
                                                             std::uint64_t now_unix) {
  if (!settings_.enabled) return std::nullopt;
  purge_expired(now_unix);
  // An empty cache returns before the query is normalized and tokenized.
  if (entries_.empty()) return std::nullopt;
  const std::string normalized = normalize_query(query);
  if (!long_enough(normalized)) return std::nullopt;
  const FeatureSet features = lexical_features(normalized);

  std::optional<std::size_t> winner;
  float best = 0.0f;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Only entries with an identical key compete; similarity never crosses keys.
    if (!(e.key == key)) continue;
    const float s = lexical_similarity(e.normalized_query, e.features, normalized, features);
    // Written as a negation, so a NaN threshold matches nothing.
    if (!(s >= settings_.similarity_threshold)) continue;
    if (!winner || s >= best) {  // on equal similarity the later entry wins
      winner = i;
      best = s;
    }
  }
  if (!winner) return std::nullopt;

  // The hit is moved to the back, so vector order follows use. Its hit count saturates instead of
  // wrapping.
  Entry hit = std::move(entries_[*winner]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*winner));
  if (hit.hits < std::numeric_limits<std::uint64_t>::max()) ++hit.hits;
  hit.last_used = clocks_.monotonic();
  // The caller gets a copy, and the cached entry keeps its own response.
  language::QueryResponse copy = hit.response;
  entries_.push_back(std::move(hit));
  return copy;
}

void SemanticCache::insert(SemanticCacheKey key, std::string_view query, language::QueryResponse response,
                           std::uint64_t now_unix, std::optional<std::uint64_t> retention_until_unix) {
  // Disabled caches, short queries and zero capacity are all refused before the purge and
  // tokenizing happen.
  if (!settings_.enabled) return;
  std::string normalized = normalize_query(query);
  if (!long_enough(normalized)) return;
  if (settings_.capacity == 0) return;
  purge_expired(now_unix);
  FeatureSet features = lexical_features(normalized);

  // Re-inserting the same key and normalized text replaces the old entry, and its hit count starts
  // again at 0.
  const auto same = std::ranges::find_if(
      entries_, [&](const Entry& e) { return e.key == key && e.normalized_query == normalized; });
  if (same != entries_.end()) entries_.erase(same);

  // Eviction repeats until there is room. Under FewestHits the entry with the fewest hits goes;
  // otherwise the one with the oldest last_used goes.
  while (entries_.size() >= settings_.capacity) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const bool better = settings_.eviction == SemanticCacheSettings::Eviction::FewestHits
                              ? it->hits < victim->hits
                              : it->last_used < victim->last_used;
      if (better) victim = it;  // strict: the front-most of equal values stays the victim
    }
    entries_.erase(victim);
  }

  const auto now = clocks_.monotonic();
  entries_.push_back(Entry{.key = std::move(key),
                           .normalized_query = std::move(normalized),
                           .response = std::move(response),
                           .inserted_at = now,
                           .last_used = now,
                           .features = std::move(features),
                           .hits = 0,
                           .retention_until_unix = retention_until_unix});
}

}  // namespace query::engine
