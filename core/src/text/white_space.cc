/*
 * Finds white space in UTF-8 text by matching byte sequences, without decoding: white_space_at
 * gives the length of a white-space character starting at a position, white_space_before the
 * length of one ending at a position, and skip_white_space and trim_white_space repeat these from
 * the front and from the back.
 */
#include "core/text/white_space.h"

#include <algorithm>

namespace core::text {

std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
  // Bytes left from pos; a pos at or past the end gives 0, which keeps every read below in range.
  const std::size_t left = text.size() - std::min(pos, text.size());
  if (left == 0) return 0;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // ASCII white space is the space and 0x09 to 0x0D: tab, line feed, vertical tab, form feed and
  // carriage return.
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  if (left < 2) return 0;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  // U+0085 and U+00A0.
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  const auto b2 = static_cast<unsigned char>(text[pos + 2]);
  switch (b0) {
    case 0xE1: return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    case 0xE2:
      // U+2000 to U+200A, U+2028, U+2029 and U+202F.
      if (b1 == 0x80) return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3: return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    default: return 0;
  }
}

std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
  end = std::min(end, text.size());
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(text[end - 1]);
  // An ASCII last byte is a whole character on its own.
  if (last < 0x80) return white_space_at(text, end - 1);
  for (const std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    // Requiring exactly len keeps the match ending at end: for "a\xC2\xA0" and end 3, the two-byte
    // try at 1 returns 2.
    if (end >= len && white_space_at(text, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const std::size_t begin = skip_white_space(text, 0);
  std::size_t end = text.size();
  // Stopping at begin keeps a text that is all white space from being trimmed twice; there begin
  // is already text.size() and the result is empty.
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) noexcept {
  while (const std::size_t len = white_space_at(text, pos)) pos += len;
  return pos;
}

}  // namespace core::text
