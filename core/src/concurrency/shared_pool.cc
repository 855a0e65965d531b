#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/concurrency/join_handle.h"
#include "core/io/os_error.h"
#include "core/log/fatal.h"
#include "core/log/log.h"

namespace core::concurrency {

namespace {

constexpr std::string_view kLogTarget = "core::concurrency";

// The shared pool: an asio pool made without threads and run by threads started here. asio's own
// constructor throws when a thread cannot start, and its thread group then joins the threads that
// did start, which wait for work and were never told to stop: the process would hang there.
class SharedPool {
 public:
  SharedPool() = default;
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;
  // At exit: the running tasks end, and the queued ones are dropped unrun with the pool.
  ~SharedPool() { stop(); }

  asio::thread_pool& pool() noexcept { return pool_; }

  std::expected<void, std::error_code> start() {
    std::lock_guard lock(mu_);
    if (started_) return outcome_;
    started_ = true;
    const std::size_t wanted = std::max(4u, std::thread::hardware_concurrency());
    try {
      threads_.reserve(wanted);
      while (threads_.size() < wanted) threads_.emplace_back([this] { pool_.attach(); });
    } catch (const std::system_error& e) {
      outcome_ = std::unexpected(e.code());
    } catch (const std::bad_alloc&) {
      outcome_ = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    if (!outcome_) {
      const std::size_t started = threads_.size();
      stop();
      core::log::error_plain(kLogTarget, "the shared thread pool cannot start its threads",
                             {{"threads", std::uint64_t{wanted}},
                              {"started", std::uint64_t{started}},
                              {"errno", static_cast<std::uint64_t>(outcome_.error().value())}});
    }
    return outcome_;
  }

 private:
  void stop() noexcept {
    pool_.stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  asio::thread_pool pool_{0};
  std::mutex mu_;
  bool started_ = false;                          // Guarded by mu_.
  std::expected<void, std::error_code> outcome_;  // Guarded by mu_.
  std::vector<std::thread> threads_;              // Guarded by mu_ while starting; joined at exit.
};

SharedPool& instance() {
  static SharedPool pool;
  return pool;
}

}  // namespace

std::expected<void, std::error_code> start_shared_pool() { return instance().start(); }

asio::thread_pool& shared_pool() {
  SharedPool& shared = instance();
  static const bool started = [&] {
    auto outcome = shared.start();
    if (!outcome) core::log::exit_with_error_line(core::io::debug_form(outcome.error()));
    return true;
  }();
  static_cast<void>(started);
  return shared.pool();
}

}  // namespace core::concurrency
