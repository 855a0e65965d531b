#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

// Word features of texts, shared by evidence scoring, community-summary ranking and the semantic
// cache. A word character has the Unicode Alphabetic property, or the general category Nd, Nl or
// No, or is "_"; a word is a maximal run of word characters, and every other character (also each
// ill-formed UTF-8 byte) separates words. Words of a script written without spaces also give their
// adjacent character pairs, so that two texts sharing part of such a word still overlap.
namespace query::engine {

// A set of feature texts. Only membership and size are used, so no result depends on its order.
using FeatureSet = std::unordered_set<std::string>;

// The words of `text` after each character is mapped on its own to its full lower-case form (so a
// capital sigma always becomes the medial sigma), plus, for each of those words that holds a
// non-ASCII character and has at least 3 characters, each pair of adjacent characters. Examples:
// "Graph-based RAG, 2024!" -> {graph, based, rag, 2024}; "Café au lait" -> {café, au, lait, ca,
// af, fé}; "don't" -> {don, t}. Cannot fail.
[[nodiscard]] FeatureSet lexical_features(std::string_view text);

// The share of common features: |A ∩ B| / max(|A|, |B|) in 32-bit floats; 0 when either is empty.
[[nodiscard]] float lexical_overlap(const FeatureSet& a, const FeatureSet& b);

// The words of `text` as written (no case change), plus, for each word that holds a non-ASCII
// character and has at least 2 characters, each pair of adjacent characters. Example:
// "Graph-RAG_v2 rocks!" -> {Graph, RAG_v2, rocks}. Cannot fail.
[[nodiscard]] FeatureSet word_tokens(std::string_view text);

}  // namespace query::engine
