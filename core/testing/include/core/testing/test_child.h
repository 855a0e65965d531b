#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// A second process for a test, started as a fresh run of the test program instead of a fork: a
// child forked from a process that runs threads may not start threads of its own (a lock that
// another thread held at the fork stays held for good, and the thread sanitizer refuses it), and
// the code under test starts threads. The child runs only the calling test (its full name as the
// gtest filter) with kTestChildVariable set to the role the parent gave; the test's body asks
// test_child_role() first and, in the child, does the child's part and ends the process with
// _exit before the parent's part would begin. The child inherits the parent's environment and
// every descriptor without close-on-exec (a pipe's ends, say) under the same number; its standard
// output goes to /dev/null, its standard error is the parent's.
namespace core::testing {

inline constexpr const char* kTestChildVariable = "ORBELANTH_TEST_CHILD";

// The role this process was started with by spawn_test_child, or nullopt in a normal run.
std::optional<std::string> test_child_role();

// Starts the child of the running test with `role`. Returns its pid, or -1 (after failing the
// calling test) when it cannot be started.
pid_t spawn_test_child(const std::string& role);

// Waits up to `timeout` for `child` to end and reaps it: its wait status, or nullopt when it still
// ran, after which it is killed (SIGKILL) and reaped.
std::optional<int> wait_for_test_child(pid_t child, std::chrono::milliseconds timeout);

}  // namespace core::testing
