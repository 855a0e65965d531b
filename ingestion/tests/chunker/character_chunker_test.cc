/*
 * Tests CharacterChunker on several things: its chunk texts, its metadata keys, and how each chunk
 * after the first is given a prefix carried from the end of the previous piece. They also cover
 * trimming, multi-byte characters, and the agreement between count() and chunk().
 */
#include "ingestion/chunker/character_chunker.h"

#include <string>

#include <gtest/gtest.h>

namespace ingestion::chunker {
namespace {

using core::model::StringMap;

// Builds a fresh chunker for each call, so no state carries over between cases.
std::vector<Chunk> chunk(std::string_view text, CharacterChunkerOptions options = {}, StringMap metadata = {}) {
  return CharacterChunker(options).chunk(text, std::move(metadata));
}

// Cycles through a to z, so any substring shows exactly where it was cut.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(CharacterChunker, ShortTextIsOneChunkWithItsKeys) {
  // The literal is split after the escape; otherwise the hex escape would swallow the hex digits
  // "be" that follow it.
  const std::string text = "Short text \xC3\xBC" "ber alles.";
  const auto chunks = chunk(text, {}, {{"source", "test"}, {"chunk_index", "7"}});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, text);
  EXPECT_FALSE(chunks[0].embedding.has_value());
  // The text is 22 characters but 23 bytes, because the accented letter takes two bytes. The
  // caller's chunk_index of 7 is replaced by the chunk's own index of 0.
  const StringMap expected = {{"source", "test"},        {"chunk_index", "0"},
                              {"chunk_chars", "22"},     {"chunk_bytes", "23"},
                              {"chunk_strategy", "character"}, {"chunk_overlap", "100"}};
  EXPECT_EQ(chunks[0].metadata, expected);
}

TEST(CharacterChunker, EachChunkAfterTheFirstStartsWithTheEndOfThePreviousPiece) {
  const std::string text = letters(2500);
  const auto chunks = chunk(text);
  // With the default size of 1000 and overlap of 100, the pieces are 0-1000, 1000-2000 and
  // 2000-2500. Each later chunk is the last 100 characters of the previous piece plus its own
  // piece: 900-2000, then 1900-2500.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, text.substr(0, 1000));
  EXPECT_EQ(chunks[1].text, text.substr(900, 1100));
  EXPECT_EQ(chunks[2].text, text.substr(1900, 600));
  const char* const sizes[] = {"1000", "1100", "600"};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].metadata.at("chunk_index"), std::to_string(i));
    EXPECT_EQ(chunks[i].metadata.at("chunk_chars"), sizes[i]);
    EXPECT_EQ(chunks[i].metadata.at("chunk_bytes"), sizes[i]);
  }
}

TEST(CharacterChunker, OverlapSettings) {
  struct Case {
    const char* name;
    CharacterChunkerOptions options;
    std::string text;
    std::vector<std::string> expected;
    const char* overlap;
  };
  // In the last two cases, the carried prefix is glued on with no separator. "There is" gives its
  // last five characters "re is", so the chunk becomes "re ismore text".
  const Case cases[] = {
      {"overlap off", {.chunk_size = 4, .overlap = 0}, "abcdefghij", {"abcd", "efgh", "ij"}, "0"},
      {"overlap cut to the chunk size", {.chunk_size = 4, .overlap = 100}, "abcdefghij",
       {"abcd", "abcdefgh", "efghij"}, "4"},
      {"chunk size 0 acts as 1", {.chunk_size = 0, .overlap = 100}, "ab c", {"a", "ab", "bc"}, "1"},
      {"short previous piece carried whole", {.chunk_size = 10, .overlap = 5}, "Hi.\n\nThere is more text",
       {"Hi.", "Hi.There is", "re ismore text"}, "5"},
      {"prefix glued to trimmed piece", {.chunk_size = 6, .overlap = 2}, "one two three", {"one", "netwo", "wothree"}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunk(c.text, c.options);
    // count() must report exactly as many chunks as chunk() returns for each setting.
    EXPECT_EQ(CharacterChunker(c.options).count(c.text), chunks.size());
    std::vector<std::string> texts;
    for (const auto& ch : chunks) {
      texts.push_back(ch.text);
      EXPECT_EQ(ch.metadata.at("chunk_overlap"), c.overlap);
    }
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(CharacterChunker, MultiByteTextCountsCharactersAndNeverSplitsOne) {
  // 30 three-byte characters, no white space: pieces of 10, prefixes of 3 characters.
  std::string text;
  for (int i = 0; i < 30; ++i) text += "\xE2\x82\xAC";
  const auto chunks = chunk(text, {.chunk_size = 10, .overlap = 3});
  ASSERT_EQ(chunks.size(), 3u);
  // The second piece starts at character 10. With a prefix of 3 characters it starts at character
  // 7, which is byte 21, and spans 13 characters, or 39 bytes.
  EXPECT_EQ(chunks[1].text, text.substr(7 * 3, 13 * 3));
  EXPECT_EQ(chunks[1].metadata.at("chunk_chars"), "13");
  EXPECT_EQ(chunks[1].metadata.at("chunk_bytes"), "39");
}

TEST(CharacterChunker, EmptyAndWhiteSpaceOnlyTextsGiveNoChunks) {
  EXPECT_TRUE(chunk("").empty());
  EXPECT_TRUE(chunk(" \n\t \n").empty());
  // Without trimming, text made only of white space still forms one chunk.
  EXPECT_EQ(chunk(" \n", {.trim_chunks = false}).size(), 1u);
  EXPECT_EQ(CharacterChunker().count(" \n\t \n"), 0u);
  EXPECT_EQ(CharacterChunker({.trim_chunks = false}).count(" \n"), 1u);
}

TEST(CharacterChunker, UntrimmedChunksKeepTheirWhiteSpace) {
  const auto chunks = chunk("ab cd ef", {.chunk_size = 3, .overlap = 1, .trim_chunks = false});
  std::vector<std::string> texts;
  for (const auto& c : chunks) texts.push_back(c.text);
  // Untrimmed pieces are "ab ", "cd " and "ef". Each later one gets the single last character of
  // the previous piece, which here is a space.
  EXPECT_EQ(texts, (std::vector<std::string>{"ab ", " cd ", " ef"}));
}

}  // namespace
}  // namespace ingestion::chunker
