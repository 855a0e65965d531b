/*
 * Replaces each "{}" in the pattern, left to right, with the next value; once values or
 * placeholders run out, the rest is copied unchanged, so fill("{}-{}", {"a"}) gives "a-{}".
 */
#include "core/text/fill.h"

namespace core::text {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 32);
  const std::string_view* next = values.begin();
  while (!pattern.empty()) {
    const std::size_t at = pattern.find("{}");
    if (at == std::string_view::npos || next == values.end()) break;
    out.append(pattern.substr(0, at));
    out.append(*next++);
    pattern.remove_prefix(at + 2);
  }
  out.append(pattern);
  return out;
}

}  // namespace core::text
