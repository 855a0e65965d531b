#include "query/engine/lexical_features.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace query::engine {

namespace {

bool is_word_char(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// The full lower-case form of one character on its own (one to three characters).
void lower_one(UChar32 c, std::vector<UChar32>& out) {
  out.clear();
  if (c < 0x80) {
    out.push_back((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    return;
  }
  UChar src[U16_MAX_LENGTH];
  std::int32_t len = 0;
  UBool error = false;
  U16_APPEND(src, len, U16_MAX_LENGTH, c, error);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(dst, 8, src, len, "", &status);
  if (U_FAILURE(status) || error) {
    out.push_back(c);
    return;
  }
  for (std::int32_t i = 0; i < n;) {
    UChar32 m;
    U16_NEXT(dst, i, n, m);
    out.push_back(m);
  }
}

// One word being collected: its UTF-8 bytes and where each character begins.
struct Word {
  std::string bytes;
  std::vector<std::size_t> starts;
  bool non_ascii = false;

  void add(UChar32 c) {
    starts.push_back(bytes.size());
    append_utf8(bytes, c);
    if (c >= 0x80) non_ascii = true;
  }
  void clear() {
    bytes.clear();
    starts.clear();
    non_ascii = false;
  }
};

// Collects the words of `text` (each character lower-cased on its own when `lower_each` is set)
// into `set`, and the adjacent pairs of the non-ASCII words of at least `min_pair_chars`
// characters. A word repeated in the text gives its pairs once.
FeatureSet collect(std::string_view text, bool lower_each, std::size_t min_pair_chars) {
  FeatureSet set;
  std::vector<Word> paired;  // distinct words that give pairs, in text order
  Word word;
  auto finish = [&] {
    if (word.starts.empty()) return;
    const bool inserted = set.insert(word.bytes).second;
    if (inserted && word.non_ascii && word.starts.size() >= min_pair_chars) paired.push_back(word);
    word.clear();
  };
  std::vector<UChar32> mapped;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    if (s[i] < 0x80) {
      c = s[i++];
    } else {
      // U8_NEXT takes 32-bit positions; read each character from a window at its start.
      const std::int32_t window = static_cast<std::int32_t>(std::min<std::int64_t>(length - i, 4));
      std::int32_t k = 0;
      U8_NEXT(s + i, k, window, c);
      i += k;
    }
    if (c < 0) {
      finish();  // an ill-formed byte separates words
      continue;
    }
    if (lower_each) {
      lower_one(c, mapped);
    } else {
      mapped.assign(1, c);
    }
    for (const UChar32 m : mapped) {
      if (is_word_char(m)) {
        word.add(m);
      } else {
        finish();
      }
    }
  }
  finish();
  for (const Word& w : paired) {
    for (std::size_t k = 0; k + 1 < w.starts.size(); ++k) {
      const std::size_t end = k + 2 < w.starts.size() ? w.starts[k + 2] : w.bytes.size();
      set.insert(w.bytes.substr(w.starts[k], end - w.starts[k]));
    }
  }
  return set;
}

}  // namespace

FeatureSet lexical_features(std::string_view text) { return collect(text, /*lower_each=*/true, 3); }

FeatureSet word_tokens(std::string_view text) { return collect(text, /*lower_each=*/false, 2); }

float lexical_overlap(const FeatureSet& a, const FeatureSet& b) {
  if (a.empty() || b.empty()) return 0.0f;
  const FeatureSet& small = a.size() <= b.size() ? a : b;
  const FeatureSet& large = a.size() <= b.size() ? b : a;
  std::size_t common = 0;
  for (const std::string& f : small) common += large.contains(f) ? 1 : 0;
  return static_cast<float>(common) / static_cast<float>(large.size());
}

}  // namespace query::engine
