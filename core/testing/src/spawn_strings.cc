/*
 * Keeps strings and a pointer array into their buffers for posix_spawn and execve, and builds a
 * fixed test environment.
 */
#include "core/testing/spawn_strings.h"

#include <utility>

namespace core::testing {

SpawnStrings::SpawnStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  // One slot more for the closing null; strings_ is not changed after this, so the pointers stay
  // valid.
  pointers_.reserve(strings_.size() + 1);
  for (auto& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

std::vector<std::string> clean_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries{"PATH=/usr/bin:/bin"};
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  return entries;
}

}  // namespace core::testing
