#include "chunker/ascii_sentences.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/uchar.h>

namespace ingestion::chunker {

namespace {

// Sentence_Break classes as they occur in ASCII; Unknown stands for anything this finder does not
// decide (every non-ASCII byte, and any ASCII class it does not model).
enum class Sb : std::uint8_t { Other, CR, LF, Sp, Lower, Upper, OLetter, Numeric, ATerm, STerm, Close, SContinue, Unknown };

Sb from_property(std::int32_t value) {
  switch (value) {
    case U_SB_OTHER: return Sb::Other;
    case U_SB_CR: return Sb::CR;
    case U_SB_LF: return Sb::LF;
    case U_SB_SP: return Sb::Sp;
    case U_SB_LOWER: return Sb::Lower;
    case U_SB_UPPER: return Sb::Upper;
    case U_SB_OLETTER: return Sb::OLetter;
    case U_SB_NUMERIC: return Sb::Numeric;
    case U_SB_ATERM: return Sb::ATerm;
    case U_SB_STERM: return Sb::STerm;
    case U_SB_CLOSE: return Sb::Close;
    case U_SB_SCONTINUE: return Sb::SContinue;
    default: return Sb::Unknown;  // Sep, Extend and Format would need more than this finder models
  }
}

// The classes of the ASCII characters, read from the library's character database so that the two
// can never disagree about them.
const std::array<Sb, 128>& ascii_classes() {
  static const std::array<Sb, 128> table = [] {
    std::array<Sb, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) {
      t[static_cast<std::size_t>(c)] = from_property(u_getIntPropertyValue(c, UCHAR_SENTENCE_BREAK));
    }
    return t;
  }();
  return table;
}

// How far rule SB8 may look ahead for a lower-case letter before the library is asked instead.
constexpr std::size_t kMaxLookahead = 4096;
// How far before the window the scan may look for the terminator of a run of spaces and closing
// marks at least: it looks back as far as the window is wide, or this far when that is more.
// Bounding it keeps a long run from being read again for every piece of text it borders.
constexpr std::size_t kMinLookbehind = 64;

enum class Verdict : std::uint8_t { Break, NoBreak, Unknown };

class Finder {
 public:
  explicit Finder(std::string_view text) : text_(text), classes_(ascii_classes()) {}

  Sb at(std::size_t i) const {
    ++reads_;
    const auto b = static_cast<unsigned char>(text_[i]);
    return b < 0x80 ? classes_[b] : Sb::Unknown;
  }

  static bool is_para_sep(Sb c) { return c == Sb::CR || c == Sb::LF; }
  static bool is_saterm(Sb c) { return c == Sb::ATerm || c == Sb::STerm; }

  // Whether the position q breaks, where text[t] is an ATerm or STerm, [t + 1, j) are Close and
  // [j, q) are Sp (q may lie inside either run). Requires q < text.size().
  Verdict rules_at(std::size_t t, std::size_t j, std::size_t q) const {
    const Sb next = at(q);
    if (next == Sb::Unknown) return Verdict::Unknown;
    if (next == Sb::SContinue || is_saterm(next)) return Verdict::NoBreak;                         // SB8a
    if (q <= j && (next == Sb::Close || next == Sb::Sp || is_para_sep(next))) return Verdict::NoBreak;  // SB9
    if (next == Sb::Sp || is_para_sep(next)) return Verdict::NoBreak;                                  // SB10
    const bool aterm = at(t) == Sb::ATerm;
    if (aterm && q == t + 1) {
      if (next == Sb::Numeric) return Verdict::NoBreak;  // SB6
      if (t > 0) {
        const Sb before = at(t - 1);
        if (before == Sb::Unknown) return Verdict::Unknown;
        if ((before == Sb::Upper || before == Sb::Lower) && next == Sb::Upper) return Verdict::NoBreak;  // SB7
      }
    }
    if (aterm) {  // SB8: no break when a lower-case letter follows before any other letter or terminator
      for (std::size_t r = q; r < text_.size(); ++r) {
        if (r - q > kMaxLookahead) return Verdict::Unknown;
        const Sb c = at(r);
        if (c == Sb::Unknown) return Verdict::Unknown;
        if (c == Sb::Lower) return Verdict::NoBreak;
        if (c == Sb::OLetter || c == Sb::Upper || is_para_sep(c) || is_saterm(c)) break;
      }
    }
    return Verdict::Break;  // SB11
  }

  AsciiSentenceCut last_in(std::size_t lo, std::size_t hi) const {
    const std::size_t reach = std::max(hi - lo, kMinLookbehind);
    const std::size_t floor = lo > reach ? lo - reach : 0;
    std::size_t p = hi;
    while (p > lo) {
      const Sb c = at(p - 1);
      switch (c) {
        case Sb::Unknown: return {};
        case Sb::CR:
          if (text_[p] == '\n') {  // SB3: CR × LF
            --p;
            continue;
          }
          return {true, p};  // SB4
        case Sb::LF: return {true, p};  // SB4
        case Sb::Sp:
        case Sb::Close:
        case Sb::ATerm:
        case Sb::STerm: {
          std::size_t j = p;
          while (j > 0 && at(j - 1) == Sb::Sp) {
            if (j <= floor) return {};
            --j;
          }
          std::size_t k = j;
          while (k > 0 && at(k - 1) == Sb::Close) {
            if (k <= floor) return {};
            --k;
          }
          if (k == 0 || !is_saterm(at(k - 1))) {
            if (k > 0 && at(k - 1) == Sb::Unknown) return {};
            p = k;  // no terminator before these spaces and closing marks: nothing breaks in them
            continue;
          }
          const std::size_t t = k - 1;
          for (std::size_t q = p; q > std::max(lo, t); --q) {
            switch (rules_at(t, j, q)) {
              case Verdict::Break: return {true, q};
              case Verdict::Unknown: return {};
              case Verdict::NoBreak: break;
            }
          }
          p = t;
          continue;
        }
        default: --p;
      }
    }
    return {true, std::nullopt};
  }

  std::size_t reads() const { return reads_; }

 private:
  std::string_view text_;
  const std::array<Sb, 128>& classes_;
  mutable std::size_t reads_ = 0;
};

}  // namespace

AsciiSentenceCut ascii_last_sentence_boundary(std::string_view text, std::size_t lo, std::size_t hi) {
  const Finder finder(text);
  AsciiSentenceCut cut = finder.last_in(lo, hi);
  cut.steps = finder.reads();
  return cut;
}

}  // namespace ingestion::chunker
