#include "core/concurrency/parallel_for.h"

#include <algorithm>

#include <asio/post.hpp>

namespace core::concurrency::detail {

void run_items(LoopState& state, std::size_t worker) noexcept {
  state.items.take([&](std::size_t item) { state.run(state.body, item, worker); });
}

void run_loop(asio::thread_pool& pool, std::size_t workers, const std::shared_ptr<LoopState>& state) {
  // More helpers than items beyond the caller's first would only start to find nothing.
  const std::size_t helpers = std::min(workers, state->items.count()) - 1;
  for (std::size_t worker = 1; worker <= helpers; ++worker) {
    try {
      asio::post(pool, [state, worker] { run_items(*state, worker); });
    } catch (...) {
      break;  // fewer helpers: the caller takes what they would have
    }
  }
  run_items(*state, 0);
  state->items.wait_all();
}

}  // namespace core::concurrency::detail
