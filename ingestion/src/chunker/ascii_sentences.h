#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ingestion::chunker {

// The answer of the ASCII sentence-boundary finder.
struct AsciiSentenceCut {
  bool decided = false;                // false: the text around needs the full segmentation library
  std::optional<std::size_t> boundary;  // when decided: the last boundary in (lo, hi], if any
  std::size_t steps = 0;                // characters read, a measure of the work done
};

// Finds the last sentence boundary b with lo < b <= hi (Unicode Standard Annex #29, the rules the
// segmentation library applies) by looking only at the text near the candidates, scanning back
// from hi. Decides only when every character it has to look at is ASCII, where the rules reduce to
// a few character classes; otherwise, or when a rule would make it look more than a few KiB ahead,
// or back before lo further than the width of the window (or a few dozen characters, whichever is
// more), it leaves the question to the library. It thus reads at most a few KiB plus a small
// multiple of hi - lo characters. Requires lo < hi < text.size().
AsciiSentenceCut ascii_last_sentence_boundary(std::string_view text, std::size_t lo, std::size_t hi);

}  // namespace ingestion::chunker
