#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ingestion::chunker {

// The answer of the ASCII sentence-boundary finder.
struct AsciiSentenceCut {
  bool decided = false;                // false: the text around needs the full segmentation library
  std::optional<std::size_t> boundary;  // when decided: the last boundary in (lo, hi], if any
};

// Finds the last sentence boundary b with lo < b <= hi (Unicode Standard Annex #29, the rules the
// segmentation library applies) by looking only at the text near the candidates, scanning back
// from hi. Decides only when every character it has to look at is ASCII, where the rules reduce to
// a few character classes; otherwise, or when a rule would make it look more than a few KiB ahead,
// it leaves the question to the library. Requires lo < hi < text.size().
AsciiSentenceCut ascii_last_sentence_boundary(std::string_view text, std::size_t lo, std::size_t hi);

}  // namespace ingestion::chunker
