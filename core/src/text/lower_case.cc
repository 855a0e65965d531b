#include "core/text/lower_case.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace core::text {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU takes 32-bit lengths; longer texts are mapped in slices cut before a lead byte, which can
// only change the sigma form at a slice edge.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

std::size_t slice_end(std::string_view text, std::size_t begin) {
  if (text.size() - begin <= kMaxSlice) return text.size();
  std::size_t end = begin + kMaxSlice;
  while (end > begin + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; });
    return out;
  }
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = slice_end(text, begin);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data() + begin, static_cast<std::int32_t>(end - begin)),
                              sink, nullptr, status);
    // Only an allocation failure can stop the mapping; keep the slice as it is then.
    if (U_FAILURE(status)) out.append(text.substr(begin, end - begin));
    begin = end;
  }
  return out;
}

}  // namespace core::text
