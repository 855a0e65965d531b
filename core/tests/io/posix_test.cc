/*
 * Exercises the POSIX file helpers on files in a temporary directory. It covers writing, syncing,
 * sizing and cutting a file, and positional reads at and past the file's end. It also covers
 * failures that carry errno for a bad descriptor or a missing path, and opening regular files
 * only.
 */
#include "core/io/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // O_CREAT needs the mode argument; O_CLOEXEC keeps the descriptor out of any child process.
  const int fd = ::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::string_view kText = "twelve bytes";
  ASSERT_TRUE(write_all(fd, std::as_bytes(std::span(kText))).has_value());
  EXPECT_TRUE(sync_fd(fd).has_value());
  EXPECT_EQ(file_size(fd), kText.size());
  // Cutting to 3 bytes must shrink the size file_size reports from 12 to 3.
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
  // read_at returns the count it read, so a read past the end gives only what remains. For
  // example, offset 7 with room for 10 yields the 5 bytes of "bytes", and an offset at or beyond
  // the end yields 0 rather than an error.
  constexpr Case kCases[] = {
      {"whole file", 0, 12, "twelve bytes"}, {"inside", 7, 3, "byt"},   {"past the end", 7, 10, "bytes"},
      {"at the end", 12, 4, ""},             {"beyond the end", 40, 4, ""}, {"empty buffer", 3, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string buffer(c.length, '\0');
    const auto n = read_at(fd, c.offset, std::as_writable_bytes(std::span(buffer)));
    ASSERT_TRUE(n.has_value());
    // Only the first *n bytes are compared; the rest of the buffer is the zero fill from
    // construction.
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

// Only a regular file is opened, without blocking on a FIFO that has no writer (or no reader), and
// its descriptor blocks again; everything else is refused at once with a code of its own.
TEST(PosixTest, OpenRegularFileRefusesFifosAndDirectoriesWithoutBlocking) {
  core::testing::TempDir dir;
  const auto file = dir.path() / "file";
  const auto fifo = dir.path() / "fifo";
  const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A read-only and an append-only open must both succeed on the regular file, and both be refused
  // the same way on the other paths.
  for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
    SCOPED_TRACE(flags);
    auto opened = open_regular_file(file, flags);
    ASSERT_TRUE(opened.has_value());
    // The returned descriptor must be blocking and close-on-exec whichever flags were passed.
    EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*opened);
    struct Case {
      const char* name;
      std::filesystem::path path;
      std::errc error;
    };
    const Case cases[] = {
        {"fifo", fifo, kNotRegularFile},
        {"directory", dir.path(), std::errc::is_a_directory},
        {"missing", dir.path() / "missing", std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto refused = open_regular_file(c.path, flags);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.error);
      // errno is left holding the same code as the returned error.
      EXPECT_EQ(errno, static_cast<int>(c.error));
    }
  }
}

}  // namespace
}  // namespace core::io
