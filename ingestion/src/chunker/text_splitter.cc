#include "chunker/text_splitter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include "chunker/ascii_sentences.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace ingestion::chunker {

namespace {

enum class Segmentation : std::uint8_t { Sentence, Word, Grapheme };

std::unique_ptr<icu::BreakIterator> make_iterator(Segmentation kind) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it;
  switch (kind) {
    case Segmentation::Sentence: it.reset(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status)); break;
    case Segmentation::Word: it.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status)); break;
    case Segmentation::Grapheme: it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)); break;
  }
  if (U_FAILURE(status)) return nullptr;
  return it;
}

// The boundaries of one kind of segmentation, found by one forward pass over the text as the
// splitter moves on. Random access (isBoundary, preceding) would be cheaper per call but, without
// a paragraph break nearby, the library may back up to the start of the text for every call.
// The pass may start anew right after a line feed, after which all three segmentations always
// break, so restarting there changes no boundary; it skips long stretches that were not needed.
// The iterator reads the text in place.
class Boundaries {
 public:
  Boundaries(Segmentation kind, std::string_view text, const SplitterOptions& options)
      : kind_(kind), text_(text), options_(options) {}

  // The last boundary b with lo < b <= hi. Requires lo < hi < text.size(); `hi` should not
  // decrease from one call to the next (a smaller one restarts the pass).
  std::optional<std::size_t> last_in(std::size_t lo, std::size_t hi) {
    if (failed_) return std::nullopt;
    if (!attached_ || hi < last_hi_ || must_restart(lo, hi)) {
      if (!restart(lo, hi)) return std::nullopt;
    }
    last_hi_ = hi;
    while (next_ <= hi) {
      prev_ = next_;
      next_ = step();
      steps_ += (next_ == kDone ? end_ : next_) - prev_;
    }
    if (prev_ <= lo || prev_ > hi) return std::nullopt;
    return prev_;
  }

  // The characters the passes covered and the searches for line feeds read.
  std::size_t steps() const { return steps_; }

 private:
  static constexpr std::size_t kDone = std::string_view::npos;
  // A pass that lags this far behind looks for a line feed to restart from.
  static constexpr std::size_t kRestartGap = 64 * 1024;

  std::size_t step() {
    const std::int32_t local = it_->next();
    if (local == icu::BreakIterator::DONE || local < 0) return kDone;
    return base_ + static_cast<std::size_t>(local);
  }

  bool must_restart(std::size_t lo, std::size_t hi) {
    if (end_ < text_.size() && hi + options_.context_bytes > end_) return true;  // slice too short
    // Only a line feed the pass has not reached helps, so the search stops at next_: the bytes it
    // reads are bytes the pass no longer has to cover.
    return next_ != kDone && next_ + kRestartGap < lo && line_feed_before(lo, next_) > next_;
  }

  // One past the last line feed in [from, pos), or `from` when there is none.
  std::size_t line_feed_before(std::size_t pos, std::size_t from = 0) {
    const void* lf = memrchr(text_.data() + from, '\n', pos - from);
    const std::size_t found = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text_.data()) + 1 : from;
    steps_ += pos - found;
    return found;
  }

  // Starts a pass at the last line feed before `lo` (or the start of the text). When the text from
  // there to `hi` does not fit the library's 32-bit offsets, the pass starts `context_bytes`
  // before `lo` instead, where the boundaries may differ only for rules that reach that far back.
  bool restart(std::size_t lo, std::size_t hi) {
    if (!it_) {
      it_ = make_iterator(kind_);
      if (!it_) {
        failed_ = true;
        return false;
      }
    }
    const std::size_t n = text_.size();
    const std::size_t ctx = options_.context_bytes;
    const std::size_t limit = std::max<std::size_t>(options_.whole_text_limit_bytes, 1);
    std::size_t begin = line_feed_before(lo);
    if (n - begin > limit && hi + ctx > begin + limit) {
      begin = lo > ctx ? lo - ctx : 0;
      while (begin > 0 && core::text::is_continuation(text_[begin])) --begin;
    }
    std::size_t end = std::min(n, begin + limit);
    while (end < n && end > begin && core::text::is_continuation(text_[end])) --end;
    if (end < n && hi + ctx > end) {
      failed_ = true;  // a slice this small cannot hold the context; only options can cause it
      return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text_.data() + begin, static_cast<std::int64_t>(end - begin), &status);
    if (U_SUCCESS(status)) it_->setText(ut, status);  // keeps a shallow clone of `ut`
    utext_close(ut);
    if (U_FAILURE(status)) {
      failed_ = true;
      return false;
    }
    base_ = begin;
    end_ = end;
    attached_ = true;
    prev_ = begin;  // never returned: it is at most lo
    next_ = step();
    steps_ += (next_ == kDone ? end_ : next_) - prev_;
    return true;
  }

  Segmentation kind_;
  std::string_view text_;
  const SplitterOptions& options_;
  std::unique_ptr<icu::BreakIterator> it_;
  std::size_t base_ = 0;
  std::size_t end_ = 0;
  std::size_t prev_ = 0;      // the last boundary at most last_hi_
  std::size_t next_ = kDone;  // the first boundary after last_hi_, or kDone
  std::size_t last_hi_ = 0;
  std::size_t steps_ = 0;
  bool attached_ = false;
  bool failed_ = false;
};

// The next "\n" or "\r" in [from, to], or npos.
std::size_t find_line_break(std::string_view text, std::size_t from, std::size_t to) {
  if (from > to || from >= text.size()) return std::string_view::npos;
  const std::size_t len = std::min(to, text.size() - 1) - from + 1;
  const char* base = text.data() + from;
  const void* lf = std::memchr(base, '\n', len);
  const std::size_t lf_len = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : len;
  const void* cr = std::memchr(base, '\r', lf_len);
  if (cr) return from + static_cast<std::size_t>(static_cast<const char*>(cr) - base);
  return lf ? from + lf_len : std::string_view::npos;
}

struct Run {
  std::size_t end;
  std::size_t breaks;
};

// The run of line breaks at `pos`: "\r\n" pairs, else "\r"s, else "\n"s. The scan stops after
// `max_breaks` breaks, so that a long run is not read again for every piece it borders.
Run line_break_run(std::string_view text, std::size_t pos, std::size_t max_breaks) {
  const std::size_t n = text.size();
  std::size_t end = pos;
  std::size_t breaks = 0;
  if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
    while (breaks < max_breaks && end + 1 < n && text[end] == '\r' && text[end + 1] == '\n') {
      end += 2;
      ++breaks;
    }
  } else {
    const char c = text[pos];
    while (breaks < max_breaks && end < n && text[end] == c) {
      ++end;
      ++breaks;
    }
  }
  return {end, breaks};
}

// The cut at the longest runs of line breaks with a run edge in (lo, hi]: the last such edge.
std::optional<std::size_t> line_break_cut(std::string_view text, std::size_t lo, std::size_t hi) {
  // A run inside (lo, hi] has at most hi - lo breaks; counting a run that reaches past hi up to one
  // more keeps every comparison the same. A run cut short there only loses an end beyond hi.
  const std::size_t max_breaks = hi - lo + 1;
  std::size_t best_breaks = 0;
  std::size_t best = 0;
  const auto consider = [&](std::size_t edge, std::size_t breaks) {
    if (edge <= lo || edge > hi) return;
    if (breaks > best_breaks || (breaks == best_breaks && edge > best)) {
      best_breaks = breaks;
      best = edge;
    }
  };
  for (std::size_t p = find_line_break(text, lo, hi); p != std::string_view::npos;) {
    const Run run = line_break_run(text, p, max_breaks);
    consider(p, run.breaks);
    consider(run.end, run.breaks);
    p = find_line_break(text, run.end, hi);
  }
  if (best_breaks == 0) return std::nullopt;
  return best;
}

}  // namespace

std::vector<std::string_view> split_text(std::string_view text, std::size_t capacity, Trim trim,
                                         const SplitterOptions& options) {
  capacity = std::max<std::size_t>(capacity, 1);
  const bool trimming = trim == Trim::On;
  const std::size_t n = text.size();
  Boundaries sentences(Segmentation::Sentence, text, options);
  Boundaries words(Segmentation::Word, text, options);
  Boundaries graphemes(Segmentation::Grapheme, text, options);

  std::vector<std::string_view> pieces;
  pieces.reserve(n / capacity + 1);
  std::size_t steps = 0;  // beyond those the segmentation passes count
  std::size_t cursor = 0;
  while (true) {
    if (trimming) cursor = core::text::skip_white_space(text, cursor);
    if (cursor >= n) break;
    // Every cut in (cursor, fit_end] gives a piece that fits: with trimming on, white space after
    // the first `capacity` characters is not measured.
    const std::size_t limit = core::text::advance_chars(text, cursor, capacity);
    const std::size_t fit_end = trimming ? core::text::skip_white_space(text, limit) : limit;
    std::size_t cut = fit_end;
    steps += fit_end - cursor;
    if (fit_end < n) {
      std::optional<std::size_t> found = line_break_cut(text, cursor, fit_end);
      steps += fit_end - cursor;
      if (!found) {
        // Most text is ASCII, where sentence boundaries can be found from the few characters
        // around each candidate instead of by a pass of the library over the whole window.
        const AsciiSentenceCut quick = ascii_last_sentence_boundary(text, cursor, fit_end);
        steps += quick.steps;
        found = quick.decided ? quick.boundary : sentences.last_in(cursor, fit_end);
      }
      if (!found) found = words.last_in(cursor, fit_end);
      if (!found) found = graphemes.last_in(cursor, fit_end);
      if (found) cut = *found;
    }
    std::string_view piece = text.substr(cursor, cut - cursor);
    if (trimming) piece = core::text::trim_white_space(piece);
    if (!piece.empty()) pieces.push_back(piece);
    cursor = cut;
  }
  if (options.work_steps) *options.work_steps = steps + sentences.steps() + words.steps() + graphemes.steps();
  return pieces;
}

}  // namespace ingestion::chunker
