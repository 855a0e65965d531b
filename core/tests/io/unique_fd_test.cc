#include "core/io/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

namespace core::io {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ClosesOnScopeExitOrOnceWhenClosedEarly) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    const UniqueFd reader(ends[0]);
    EXPECT_EQ(reader.get(), ends[0]);
  }
  EXPECT_FALSE(is_open(ends[0]));

  UniqueFd writer(ends[1]);
  EXPECT_TRUE(writer.close().has_value());
  EXPECT_FALSE(is_open(ends[1]));
  EXPECT_EQ(writer.get(), -1);
}

// A failed open hands over -1: nothing is closed at scope exit, and an explicit close reports it.
TEST(UniqueFdTest, FailedOpenClosesNothingAndReportsTheBadDescriptor) {
  UniqueFd none(-1);
  const auto closed = none.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace core::io
