#include "core/io/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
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

TEST(PosixTest, ReadAtFillsTheBufferOrStopsAtTheEnd) {
  core::testing::TempDir dir;
  const int fd = ::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::string_view kText = "twelve bytes";
  ASSERT_TRUE(write_all(fd, std::as_bytes(std::span(kText))).has_value());
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    std::string_view read;
  };
  constexpr Case kCases[] = {
      {"whole file", 0, 12, "twelve bytes"}, {"inside", 7, 3, "byt"},   {"past the end", 7, 10, "bytes"},
      {"at the end", 12, 4, ""},             {"beyond the end", 40, 4, ""}, {"empty buffer", 3, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string buffer(c.length, '\0');
    const auto n = read_at(fd, c.offset, std::as_writable_bytes(std::span(buffer)));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buffer.substr(0, *n), c.read);
  }
  ::close(fd);
}

// Failures come back as errno, comparable with std::errc.
TEST(PosixTest, FailuresCarryErrno) {
  core::testing::TempDir dir;
  constexpr std::string_view kText = "x";
  EXPECT_EQ(write_all(-1, std::as_bytes(std::span(kText))).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(sync_fd(-1).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(truncate_fd(-1, 0).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(file_size(-1).error(), std::errc::bad_file_descriptor);
  std::byte buffer[1];
  EXPECT_EQ(read_at(-1, 0, buffer).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(sync_directory(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace core::io
