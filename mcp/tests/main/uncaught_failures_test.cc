// How the program ends where nothing can take a failure: status 1, an event naming the stage and
// what ended it, and the "Error: " line last, written by one thread only.
#include "mcp/main/uncaught_failures.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/fatal.h"
#include "core/log/log.h"
#include "core/testing/failing_allocations.h"
#include "core/testing/last_line.h"
#include "core/testing/process_output.h"
#include "core/testing/temp_dir.h"
#include "core/testing/test_child.h"

namespace mcp::main {
namespace {

// Each case runs in its own child process. end causes the failure, message is the logged event
// expected exactly once, exception is that event's exception field, and last_line is the final
// line of standard error.
struct Case {
  const char* name;
  // Whether every allocation fails while the handler is installed.
  bool installed_short_of_memory;
  void (*end)();
  const char* message;
  const char* exception;
  const char* last_line;
};

// Several threads at once, each with nothing to name.
void terminate_on_threads() {
  // Eight threads each log and call std::terminate. The joins never finish because the first
  // ending stops the process, and the parent's count of the message checks that only one thread
  // writes it.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      core::log::info("mcp::main", "a thread about to end the process");
      std::terminate();
    });
  }
  for (std::thread& t : threads) t.join();
}

// An exception escaping a std::thread's function calls std::terminate, so every case ends through
// the installed handler. For out_of_range, the exception field holds its what() text, "out".
const Case kCases[] = {
    {"no exception current", false, [] { std::terminate(); }, "the process ended where it could not go on", "none",
     R"(Error: "the program ended where it could not go on")"},
    {"an allocation that failed where nothing catches it", false,
     [] { std::thread([] { throw std::bad_alloc(); }).join(); }, "not enough memory; the process ends",
     "std::bad_alloc", R"(Error: "not enough memory")"},
    {"another exception", false, [] { std::thread([] { throw std::out_of_range("out"); }).join(); },
     "an exception ended the process", "out", R"(Error: "an unexpected exception ended the program")"},
    {"several threads at once", false, terminate_on_threads, "the process ended where it could not go on", "none",
     R"(Error: "the program ended where it could not go on")"},
    {"an allocation that failed, the handler installed short of memory", true,
     [] { std::thread([] { throw std::bad_alloc(); }).join(); }, "not enough memory; the process ends",
     "std::bad_alloc", R"(Error: "not enough memory")"},
};

TEST(UncaughtFailuresTest, EachEndsTheProcessWithStatusOneAndTheErrorLineLast) {
  // As a spawned child, the role names the case to run. Without a role, the parent branch below
  // spawns one child per case.
  if (const auto role = core::testing::test_child_role()) {
    // "<case> <file for standard error>"
    std::istringstream words(*role);
    std::size_t index = 0;
    std::string errors;
    words >> index >> errors;
    // Status 2 marks a failed redirect, distinct from the expected 1.
    if (!std::freopen(errors.c_str(), "w", stderr)) std::_Exit(2);
    core::log::init();
    core::log::set_stage("serving");
    {
      // The optional lives only in this block, so allocations fail only while the handler is
      // installed. The case's end function runs with normal allocation.
      std::optional<core::testing::FailingAllocations> failing;
      if (kCases[index].installed_short_of_memory) failing.emplace(0);
      end_uncaught_failures_with_error_line();
    }
    kCases[index].end();
    // Reached only if end returns; status 3 then fails the check for 1.
    std::_Exit(3);
  }
  core::testing::TempDir dir;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const auto errors = dir.path() / ("case-" + std::to_string(i));
    const pid_t child = core::testing::spawn_test_child(std::to_string(i) + " " + errors.string());
    ASSERT_GE(child, 0);
    // Waits at most 30 seconds, so a child that hangs fails its case instead of blocking the whole
    // test.
    const auto status = core::testing::wait_for_test_child(child, std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    const std::string diagnostics = core::testing::file_contents(errors);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << diagnostics;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << diagnostics;
    EXPECT_EQ(core::testing::last_line(diagnostics), c.last_line) << diagnostics;
    const auto fields = core::testing::logged_fields(diagnostics, c.message);
    ASSERT_TRUE(fields.is_object()) << diagnostics;
    EXPECT_EQ(fields.value("stage", ""), "serving");
    EXPECT_EQ(fields.value("exception", ""), c.exception);
    // One thread writes the last lines.
    std::size_t endings = 0;
    // Counts every occurrence of the ending message; more than one would mean several threads
    // wrote the ending.
    for (std::size_t at = diagnostics.find(c.message); at != std::string::npos; at = diagnostics.find(c.message, at + 1)) {
      ++endings;
    }
    EXPECT_EQ(endings, 1u) << diagnostics;
  }
}

}  // namespace
}  // namespace mcp::main
