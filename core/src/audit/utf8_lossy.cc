#include "audit/utf8_lossy.h"

#include <cstdint>

namespace core::audit {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t length;   // bytes of the whole sequence, 0 for a byte that cannot start one
  std::uint8_t low;     // allowed range of the second byte
  std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Count the bytes that still belong to a well-formed prefix; the first that does not ends
    // the ill-formed subsequence and is looked at again on its own.
    std::size_t good = 1;
    while (good < lead.length && i + good < bytes.size()) {
      const auto c = static_cast<std::uint8_t>(bytes[i + good]);
      const std::uint8_t low = good == 1 ? lead.low : 0x80;
      const std::uint8_t high = good == 1 ? lead.high : 0xBF;
      if (c < low || c > high) break;
      ++good;
    }
    if (good == lead.length) {
      out.append(bytes.substr(i, good));
      i += good;
    } else {
      out.append(kReplacement);
      i += good;
    }
  }
  return out;
}

}  // namespace core::audit
