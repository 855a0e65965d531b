/*
 * Gathers the text that a media file's metadata offers in place of its content. It reads the
 * values under the given keys in key order, trims them, drops empty and repeated values, and joins
 * the rest with newlines. It returns nullopt when nothing is left.
 */
#include "ingestion/extract/media_hints.h"

#include <algorithm>
#include <vector>

#include "core/text/white_space.h"

namespace ingestion::extract {

std::optional<std::string> media_hint_text(const core::model::StringMap& metadata,
                                           std::span<const std::string_view> keys) {
  std::vector<std::string_view> collected;
  for (const std::string_view key : keys) {
    const auto it = metadata.find(std::string(key));
    if (it == metadata.end()) continue;
    const std::string_view value = core::text::trim_white_space(it->second);
    // Repeats are found by linear search after trimming, so values "a", " a ", "b" give "a\nb".
    if (value.empty() || std::find(collected.begin(), collected.end(), value) != collected.end()) continue;
    collected.push_back(value);
  }
  if (collected.empty()) return std::nullopt;
  std::string joined(collected.front());
  for (std::size_t i = 1; i < collected.size(); ++i) {
    joined += '\n';
    joined += collected[i];
  }
  return joined;
}

}  // namespace ingestion::extract
