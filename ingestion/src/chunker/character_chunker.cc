#include "ingestion/chunker/character_chunker.h"

#include <algorithm>

#include "chunker/text_splitter.h"
#include "core/text/utf8.h"

namespace ingestion::chunker {

std::size_t CharacterChunker::count(std::string_view text) const {
  return split_text(text, std::max<std::size_t>(options_.chunk_size, 1), options_.trim_chunks ? Trim::On : Trim::Off)
      .size();
}

std::vector<Chunk> CharacterChunker::chunk(std::string_view text, core::model::StringMap metadata) const {
  const std::size_t capacity = std::max<std::size_t>(options_.chunk_size, 1);
  const std::size_t overlap = std::min(capacity, options_.overlap);
  const std::vector<std::string_view> pieces =
      split_text(text, capacity, options_.trim_chunks ? Trim::On : Trim::Off);

  // Every chunk's metadata is a copy of one template that already holds the chunk keys, so that
  // filling them in neither rehashes nor reallocates the map.
  core::model::StringMap shape = std::move(metadata);
  shape.reserve(shape.size() + 5);
  for (const char* key : {"chunk_index", "chunk_chars", "chunk_bytes", "chunk_strategy", "chunk_overlap"}) {
    shape.insert_or_assign(key, std::string());
  }
  shape.at("chunk_strategy") = "character";
  shape.at("chunk_overlap") = std::to_string(overlap);

  std::vector<Chunk> chunks;
  chunks.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Chunk& chunk = chunks.emplace_back(Chunk{.metadata = shape});
    if (overlap != 0 && i != 0) {
      // The prefix comes from the previous piece as cut, not from the previous chunk's text.
      const std::string_view previous = pieces[i - 1];
      const std::string_view prefix = previous.substr(core::text::last_chars_begin(previous, overlap));
      chunk.text.reserve(prefix.size() + pieces[i].size());
      chunk.text.append(prefix);
    }
    chunk.text.append(pieces[i]);
    chunk.metadata.find("chunk_index")->second = std::to_string(i);
    chunk.metadata.find("chunk_chars")->second = std::to_string(core::text::count_chars(chunk.text));
    chunk.metadata.find("chunk_bytes")->second = std::to_string(chunk.text.size());
  }
  return chunks;
}

}  // namespace ingestion::chunker
