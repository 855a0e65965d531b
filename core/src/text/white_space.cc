#include "core/text/white_space.h"

#include <array>

namespace core::text {

namespace {

// Every White_Space character in its UTF-8 form. Matching whole encodings at either end is exact
// for valid UTF-8 and never takes a stray byte of invalid text for white space.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leading(std::string_view s) noexcept {
  for (const std::string_view w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing(std::string_view s) noexcept {
  for (const std::string_view w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  while (const std::size_t n = leading(s)) s.remove_prefix(n);
  while (const std::size_t n = trailing(s)) s.remove_suffix(n);
  return s;
}

}  // namespace core::text
