#include "core/testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace core::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orbelanth-XXXXXX").string();
  // A null result would make an empty path, and the test would then write into the working directory.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace core::testing
