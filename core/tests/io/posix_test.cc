#include "core/io/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace core::io {
namespace {

TEST(PosixTest, WrittenBytesCanBeSizedSyncedAndCut) {
  core::testing::TempDir dir;
  const int fd = ::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::string_view kText = "twelve bytes";
  ASSERT_TRUE(write_all(fd, std::as_bytes(std::span(kText))).has_value());
  EXPECT_TRUE(sync_fd(fd).has_value());
  EXPECT_EQ(file_size(fd), kText.size());
  ASSERT_TRUE(truncate_fd(fd, 3).has_value());
  EXPECT_EQ(file_size(fd), 3u);
  ::close(fd);
  EXPECT_TRUE(sync_directory(dir.path()).has_value());
}

// Failures come back as errno, comparable with std::errc.
TEST(PosixTest, FailuresCarryErrno) {
  core::testing::TempDir dir;
  constexpr std::string_view kText = "x";
  EXPECT_EQ(write_all(-1, std::as_bytes(std::span(kText))).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(sync_fd(-1).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(truncate_fd(-1, 0).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(file_size(-1).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(sync_directory(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace core::io
