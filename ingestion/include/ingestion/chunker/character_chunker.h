#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ingestion/chunker/chunker.h"

namespace ingestion::chunker {

struct CharacterChunkerOptions {
  // Most characters (Unicode scalar values) of one piece before the overlap prefix; 0 is taken as 1.
  // Default: 1000.
  std::size_t chunk_size = 1000;
  // Characters carried over from the end of the previous piece to the front of each chunk after
  // the first, at most the effective chunk size; 0 turns the overlap off. Default: 100.
  std::size_t overlap = 100;
  // Whether pieces lose their leading and trailing White_Space, whitespace-only pieces being
  // dropped. Default: true.
  bool trim_chunks = true;
};

// Character-sized chunks. The text is cut into pieces of at most `chunk_size` characters at the
// coarsest fitting boundary (line-break runs, sentences, words, grapheme clusters, characters);
// each chunk after the first begins with the last `overlap` characters of the previous piece,
// glued on without a separator. Every chunk's metadata holds, over the document's entries:
//   "chunk_index"    its position in the list, from 0
//   "chunk_chars"    characters of its text, prefix included
//   "chunk_bytes"    UTF-8 bytes of its text, prefix included
//   "chunk_strategy" "character"
//   "chunk_overlap"  min(max(chunk_size, 1), overlap), on every chunk
// Numbers are plain decimal. Immutable; safe to call from several threads at once.
class CharacterChunker final : public Chunker {
 public:
  explicit CharacterChunker(CharacterChunkerOptions options = {}) : options_(options) {}

  std::vector<Chunk> chunk(std::string_view text, core::model::StringMap metadata) const override;
  // One pass of the splitter; no text or metadata is copied.
  std::size_t count(std::string_view text) const override;

 private:
  CharacterChunkerOptions options_;
};

}  // namespace ingestion::chunker
