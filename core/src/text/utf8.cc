#include "core/text/utf8.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace core::text {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

struct Sequence {
  std::size_t length;  // at least 1
  bool well_formed;    // false: `length` bytes are the longest prefix that could have been one
};

// The character at p: its length when well formed (no overlong forms, no surrogates, nothing
// above U+10FFFF), else the maximal subpart of an ill-formed sequence. Requires left >= 1.
Sequence scan_sequence(const std::uint8_t* p, std::size_t left) noexcept {
  const std::uint8_t b = p[0];
  if (b < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80;  // allowed range of the second byte
  std::uint8_t hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (k >= left) return {k, false};
    const std::uint8_t c = p[k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {need, true};
}

bool is_ascii(std::string_view text) noexcept {
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) any |= load8(text.data() + i);
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHighBits) == 0;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      if ((w & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const Sequence seq = scan_sequence(bytes.data() + i, n - i);
    if (!seq.well_formed) return false;
    i += seq.length;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string to_valid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (is_valid_utf8({data, bytes.size()})) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = scan_sequence(data + i, bytes.size() - i);
    if (seq.well_formed) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.length;
  }
  return out;
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t continuation = 0;
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    // A continuation byte has bit 7 set and bit 6 clear. Each word adds a 1 to the byte lane of
    // every continuation byte; lanes are summed before any can pass 255.
    std::uint64_t lanes = 0;
    for (int words = 0; words < 255 && i + 8 <= text.size(); ++words, i += 8) {
      const std::uint64_t w = load8(text.data() + i);
      lanes += (w & ~(w << 1) & kHighBits) >> 7;
    }
    const std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FFull) + ((lanes >> 8) & 0x00FF00FF00FF00FFull);
    continuation += static_cast<std::size_t>((pairs * 0x0001000100010001ull) >> 48);
  }
  for (; i < text.size(); ++i) continuation += is_continuation(text[i]) ? 1 : 0;
  return text.size() - continuation;
}

std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t count) noexcept {
  const std::size_t n = text.size();
  while (count > 0 && pos < n) {
    if (count >= 32 && pos + 32 <= n &&
        ((load8(text.data() + pos) | load8(text.data() + pos + 8) | load8(text.data() + pos + 16) |
          load8(text.data() + pos + 24)) & kHighBits) == 0) {
      pos += 32;
      count -= 32;
      continue;
    }
    if (count >= 8 && pos + 8 <= n && (load8(text.data() + pos) & kHighBits) == 0) {
      pos += 8;
      count -= 8;
      continue;
    }
    ++pos;
    while (pos < n && is_continuation(text[pos])) ++pos;
    --count;
  }
  return pos;
}

std::size_t last_chars_begin(std::string_view text, std::size_t count) noexcept {
  if (count <= text.size() && is_ascii(text.substr(text.size() - count))) return text.size() - count;
  std::size_t pos = text.size();
  while (count > 0 && pos > 0) {
    --pos;
    while (pos > 0 && is_continuation(text[pos])) --pos;
    --count;
  }
  return pos;
}

}  // namespace core::text
