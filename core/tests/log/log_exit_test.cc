// Logging from the shared pool's threads while the process ends.
#include "core/log/log.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "core/concurrency/join_handle.h"

namespace core::log {
namespace {

std::atomic<std::uint64_t> logged{0};
std::atomic<bool> stop_logging{false};

// Made after the pool and before the logger, so that at exit it is destroyed after the logger
// would be and before the pool joins its threads. It lets the logging task log twice more first.
struct StopAfterMoreEvents {
  ~StopAfterMoreEvents() {
    const std::uint64_t seen = logged.load();
    while (logged.load() < seen + 2) std::this_thread::yield();
    stop_logging = true;
  }
};

[[noreturn]] void log_from_the_pool_while_exiting() {
  auto& pool = core::concurrency::shared_pool();
  static StopAfterMoreEvents stopper;
  asio::post(pool, [] {
    while (!stop_logging) {
      debug("core::log", "still running while the process exits");
      ++logged;
    }
  });
  while (logged.load() == 0) std::this_thread::yield();
  std::exit(0);
}

TEST(LogExitTest, PoolThreadsMayLogWhileTheProcessRunsItsExitHandlers) {
  // A fresh process: the statics' order of making is what this test sets up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_from_the_pool_while_exiting(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core::log
