/*
 * Starts the running test again in a new process and waits for it to end. spawn_test_child finds
 * the program through /proc/self/exe, passes the test's full name as a gtest filter, and passes
 * the role through kTestChildVariable. In the child, test_child_role reads that variable back.
 * wait_for_test_child waits on a pidfd with a time limit and reaps the child.
 */
#include "core/testing/test_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/spawn_strings.h"

extern char** environ;

namespace core::testing {

std::optional<std::string> test_child_role() {
  const char* role = std::getenv(kTestChildVariable);
  if (role == nullptr) return std::nullopt;
  return std::string(role);
}

pid_t spawn_test_child(const std::string& role) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    ADD_FAILURE() << "spawn_test_child outside a test";
    return -1;
  }
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "the test program's path cannot be read: " << ec.message();
    return -1;
  }
  const std::string prefix = std::string(kTestChildVariable) + "=";
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Any role variable inherited from the parent is dropped, so the child's environment holds
    // exactly one: the new role.
    if (!std::string_view(*entry).starts_with(prefix)) env.emplace_back(*entry);
  }
  env.push_back(prefix + role);
  const SpawnStrings argv({program.string(),
                           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
  const SpawnStrings envp(std::move(env));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    return -1;
  }
  return pid;
}

std::optional<int> wait_for_test_child(pid_t child, std::chrono::milliseconds timeout) {
  // A descriptor that becomes readable when the child ends, so that the wait needs no polling.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    // On timeout the child is killed before the blocking waitpid, so that the wait ends.
    if (ready == 0) ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    // A timed-out child is reaped but its status is dropped, so nullopt means it was still
    // running.
    if (ready == 0) return std::nullopt;
    return status;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  return std::nullopt;
}

}  // namespace core::testing
