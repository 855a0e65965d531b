#include "core/text/utf8.h"

#include <algorithm>
#include <array>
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

// UTF-8 as a shift-based automaton: a state is a bit position in the row of the next byte, whose
// six bits there hold the next state. Error is 0, so that every row leaves it unchanged.
namespace utf8_state {
constexpr std::uint64_t kError = 0;
constexpr std::uint64_t kAccept = 6;
constexpr std::uint64_t kTail1 = 12;       // one continuation byte left
constexpr std::uint64_t kTail2 = 18;       // two left
constexpr std::uint64_t kTail3 = 24;       // three left
constexpr std::uint64_t kAfterE0 = 30;     // A0..BF, then one (no overlong forms)
constexpr std::uint64_t kAfterED = 36;     // 80..9F, then one (no surrogates)
constexpr std::uint64_t kAfterF0 = 42;     // 90..BF, then two (no overlong forms)
constexpr std::uint64_t kAfterF4 = 48;     // 80..8F, then two (nothing past U+10FFFF)
}  // namespace utf8_state

constexpr std::array<std::uint64_t, 256> utf8_rows() {
  using namespace utf8_state;
  std::array<std::uint64_t, 256> rows{};
  auto on = [&](unsigned lo, unsigned hi, std::uint64_t from, std::uint64_t to) {
    for (unsigned b = lo; b <= hi; ++b) rows[b] |= to << from;
  };
  on(0x00, 0x7F, kAccept, kAccept);
  on(0xC2, 0xDF, kAccept, kTail1);
  on(0xE0, 0xE0, kAccept, kAfterE0);
  on(0xE1, 0xEC, kAccept, kTail2);
  on(0xED, 0xED, kAccept, kAfterED);
  on(0xEE, 0xEF, kAccept, kTail2);
  on(0xF0, 0xF0, kAccept, kAfterF0);
  on(0xF1, 0xF3, kAccept, kTail3);
  on(0xF4, 0xF4, kAccept, kAfterF4);
  on(0x80, 0xBF, kTail1, kAccept);
  on(0x80, 0xBF, kTail2, kTail1);
  on(0x80, 0xBF, kTail3, kTail2);
  on(0xA0, 0xBF, kAfterE0, kTail1);
  on(0x80, 0x9F, kAfterED, kTail1);
  on(0x90, 0xBF, kAfterF0, kTail2);
  on(0x80, 0x8F, kAfterF4, kTail2);
  return rows;
}
constexpr std::array<std::uint64_t, 256> kUtf8Rows = utf8_rows();
static_assert((kUtf8Rows[0xFF] >> utf8_state::kAccept & 63) == utf8_state::kError);
static_assert((kUtf8Rows['a'] >> utf8_state::kAccept & 63) == utf8_state::kAccept);

// Runs the automaton over `n` bytes from state `state`, skipping blocks of ASCII while between
// characters.
std::uint64_t utf8_run(const char* s, std::size_t n, std::uint64_t state) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (state == utf8_state::kAccept) {
      while (n - i >= 16 && ((load8(s + i) | load8(s + i + 8)) & kHighBits) == 0) i += 16;
    }
    const std::size_t end = std::min(n, i + 16);
    for (; i < end; ++i) state = kUtf8Rows[static_cast<unsigned char>(s[i])] >> state & 63;
    if (state == utf8_state::kError) return state;
  }
  return state;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const auto* s = reinterpret_cast<const char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Most texts are ASCII: words of 8 bytes, the last one overlapping, before any table lookup.
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    if (((load8(s + i) | load8(s + i + 8) | load8(s + i + 16) | load8(s + i + 24)) &
         kHighBits) != 0) {
      break;
    }
  }
  for (; n - i >= 8; i += 8) {
    if ((load8(s + i) & kHighBits) != 0) break;
  }
  if (n - i < 8 && n >= 8 && (load8(s + n - 8) & kHighBits) == 0) return true;
  return utf8_run(s + i, n - i, utf8_state::kAccept) == utf8_state::kAccept;
}

bool is_valid_utf8(std::span<const std::byte> bytes) noexcept {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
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
