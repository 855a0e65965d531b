#pragma once

#include <map>
#include <string>
#include <vector>

namespace core::testing {

// Arguments or environment entries in the form posix_spawn and execve take: owned copies of the
// strings and a null-terminated array of pointers into them, valid while this object lives.
// Neither copyable nor movable, since the pointers point into it.
class SpawnStrings {
 public:
  explicit SpawnStrings(std::vector<std::string> strings);
  SpawnStrings(const SpawnStrings&) = delete;
  SpawnStrings& operator=(const SpawnStrings&) = delete;

  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// The environment a test starts one of our programs in: PATH=/usr/bin:/bin and then `env` as
// KEY=VALUE entries, so that nothing of the test runner's environment steers the program.
std::vector<std::string> clean_environment(const std::map<std::string, std::string>& env);

}  // namespace core::testing
