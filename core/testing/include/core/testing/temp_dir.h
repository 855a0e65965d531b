#pragma once

#include <filesystem>

namespace core::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
// Aborts the test program when the directory cannot be made: no test can run without it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace core::testing
