/*
 * Computes lower-cased word-token feature sets for community summaries and caches them by summary
 * text under a byte budget. Lookups and stores happen under the mutex, and tokenizing happens
 * between them without it. When a new entry would exceed the budget, the whole cache is cleared
 * rather than evicting single entries.
 */
#include "query/engine/summary_features.h"

#include <utility>

#include "core/text/lower_case.h"

namespace query::engine {

namespace {

// What one set node costs besides its text: the node, its link, the string and its hash.
constexpr std::size_t kFeatureOverhead = 64;

// An estimate, not a measured size. E.g. a 20-byte text with features "a" and "bc" costs 20 +
// (1+64) + (2+64) = 151 bytes.
std::size_t entry_bytes(const std::string& text, const FeatureSet& features) {
  std::size_t bytes = text.size();
  for (const std::string& f : features) bytes += f.size() + kFeatureOverhead;
  return bytes;
}

}  // namespace

FeatureSet summary_features(std::string_view text) { return word_tokens(core::text::lower_case(text)); }

std::vector<std::shared_ptr<const FeatureSet>> SummaryFeatureCache::features_of(
    std::span<const storage::community::CommunitySummary> summaries) {
  std::vector<std::shared_ptr<const FeatureSet>> features(summaries.size());
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      if (const auto it = features_.find(summaries[i].text); it != features_.end()) {
        features[i] = it->second;
      } else {
        missing.push_back(i);
      }
    }
  }
  // Every summary was cached, so the second lock is skipped.
  if (missing.empty()) return features;
  // Tokenizing runs without the lock, so other callers can read the cache meanwhile. A text
  // repeated in one batch is tokenized once per occurrence.
  for (const std::size_t i : missing) {
    features[i] = std::make_shared<const FeatureSet>(summary_features(summaries[i].text));
  }
  std::lock_guard lock(mu_);
  for (const std::size_t i : missing) {
    const std::string& text = summaries[i].text;
    const std::size_t size = entry_bytes(text, *features[i]);
    // Entries larger than the whole budget are never stored. A text already present was stored by
    // another thread or by a repeat earlier in this batch.
    if (size > max_bytes_ || features_.contains(text)) continue;
    // Clearing everything resets bytes_ to 0, which leaves room for this entry because its size is
    // at most max_bytes_.
    if (bytes_ + size > max_bytes_) {
      features_.clear();
      bytes_ = 0;
    }
    features_.emplace(text, features[i]);
    bytes_ += size;
  }
  return features;
}

std::size_t SummaryFeatureCache::entries() const {
  std::lock_guard lock(mu_);
  return features_.size();
}

std::size_t SummaryFeatureCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace query::engine
