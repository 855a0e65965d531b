#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/engine/lexical_features.h"
#include "storage/community/community_summary.h"

// The word features that rank community summaries against a query, and a cache of them: the
// same summaries come back query after query, and taking their texts apart is the dearest part
// of a global search.
namespace query::engine {

// word_tokens of `text` after full lower-casing. Cannot fail.
[[nodiscard]] FeatureSet summary_features(std::string_view text);

// The summary_features of summary texts, kept across queries under the text. Thread-safe: one
// mutex, held for lookups and insertions only; features are computed outside it, so two queries
// may both compute a text's features, and the first to insert them wins. Returned features stay
// valid however the cache changes afterwards.
class SummaryFeatureCache {
 public:
  // The most bytes a cache holds by default, counting each entry's text and features (with a fixed
  // allowance per feature for its set node); an entry that would take it beyond empties it
  // first, and a larger entry is never kept.
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // A cache of at most `max_bytes` (kMaxBytes unless a test asks for less).
  explicit SummaryFeatureCache(std::size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // The features of each summary's text, in the order of `summaries`, which is borrowed for the call.
  [[nodiscard]] std::vector<std::shared_ptr<const FeatureSet>> features_of(
      std::span<const storage::community::CommunitySummary> summaries);

  // For tests: how many texts and how many bytes (as counted against the bound) are held.
  [[nodiscard]] std::size_t entries() const;
  [[nodiscard]] std::size_t bytes() const;

 private:
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<const FeatureSet>> features_;
  std::size_t bytes_ = 0;
};

}  // namespace query::engine
