#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace ingestion::chunker {

enum class Trim : std::uint8_t {
  Off,  // pieces keep their white space; joined in order they give back the text
  On,   // pieces lose leading and trailing White_Space; empty pieces are dropped
};

struct SplitterOptions {
  // Texts up to this many bytes are segmented as a whole. Longer texts (beyond the 32-bit offsets
  // of the segmentation library) are segmented through slices of at most this size that keep
  // `context_bytes` of text on either side of every place a cut is looked for.
  // Default: the largest 32-bit offset.
  std::size_t whole_text_limit_bytes = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Default: 4096.
  std::size_t context_bytes = 4096;
  // When set, receives a count of the work done: the characters the splitter read to find its cuts,
  // including those the segmentation library passed over. For tests of how the work grows.
  // Default: none.
  std::size_t* work_steps = nullptr;
};

// Cuts `text` (UTF-8) into consecutive pieces of 1 to `capacity` characters (0 is taken as 1),
// measured after trimming when `trim` is On. Each piece takes as much text as fits, cut at the
// coarsest kind of boundary that lets a piece fit: runs of line breaks ("\r\n" pairs, "\r" or "\n";
// a longer run above a shorter one), then sentence, word and grapheme-cluster boundaries (Unicode
// Standard Annex #29), then any character. An empty text yields no pieces. The pieces borrow from
// `text`. The work grows in proportion to the length of the text for a given capacity, whatever
// the text holds.
std::vector<std::string_view> split_text(std::string_view text, std::size_t capacity, Trim trim,
                                         const SplitterOptions& options = {});

}  // namespace ingestion::chunker
