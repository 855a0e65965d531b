#pragma once

#include <sstream>
#include <string>

namespace core::testing {

// The last non-empty line of `text` (a program's standard error, say); empty when it has none.
inline std::string last_line(const std::string& text) {
  std::string line;
  std::string last;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace core::testing
