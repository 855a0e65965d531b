#include "core/concurrency/parallel_for.h"

#include <algorithm>

#include <asio/post.hpp>

namespace core::concurrency::detail {

bool run_items(LoopState& state, std::size_t worker) noexcept {
  std::size_t ran = 0;
  for (std::size_t i = state.next.fetch_add(1, std::memory_order_relaxed); i < state.count;
       i = state.next.fetch_add(1, std::memory_order_relaxed)) {
    state.run(state.body, i, worker);
    ++ran;
  }
  if (ran == 0) return false;
  // Release: the caller, which waits for the count, sees everything the calls wrote.
  return state.finished.fetch_add(ran, std::memory_order_acq_rel) + ran == state.count;
}

void run_loop(asio::thread_pool& pool, std::size_t workers, const std::shared_ptr<LoopState>& state) {
  // More helpers than items beyond the caller's first would only start to find nothing.
  const std::size_t helpers = std::min(workers, state->count) - 1;
  for (std::size_t worker = 1; worker <= helpers; ++worker) {
    try {
      asio::post(pool, [state, worker] {
        if (!run_items(*state, worker)) return;
        // The caller may be about to wait: taking the mutex first means it either sees the count
        // before waiting or is already waiting when the notice comes.
        { std::lock_guard lock(state->mu); }
        state->all_finished.notify_all();
      });
    } catch (...) {
      break;  // fewer helpers: the caller takes what they would have
    }
  }
  if (run_items(*state, 0)) return;
  std::unique_lock lock(state->mu);
  state->all_finished.wait(lock, [&] { return state->finished.load(std::memory_order_acquire) == state->count; });
}

}  // namespace core::concurrency::detail
