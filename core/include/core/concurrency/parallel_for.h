#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include <asio/thread_pool.hpp>

#include "core/concurrency/shared_items.h"

namespace core::concurrency {

// A loop over item numbers shared by the calling thread and a few pool tasks.
//
//   parallel_for(shared_pool(), items.size(), workers, [&](std::size_t i, std::size_t worker) noexcept {
//     results[i] = work(items[i], scratch[worker]);
//   });
//
// Runs `body(item, worker)` exactly once for every item in [0, count) and returns when all have
// run. The calling thread takes part as worker 0 and posts up to `workers` - 1 helper tasks to
// `pool`, numbered 1 to `workers` - 1; each participant takes the next item from one shared
// counter, so no two calls with the same worker number ever overlap and every worker number is
// below max(1, `workers`). Which participant runs which item is not fixed.
//
// The caller waits only for items that a helper has already taken, never for a helper to start:
// a helper that starts after every item was taken finds no work and ends without touching `body`.
// So the loop finishes even when the pool's threads are all busy (the caller then runs every item
// itself), and it may be called from a pool task. `body` must not throw and must not wait for
// another pool task. With `workers` <= 1 or `count` <= 1, or when no helper can be posted, the
// caller runs the items alone, in order.
template <typename Body>
void parallel_for(asio::thread_pool& pool, std::size_t count, std::size_t workers, Body&& body);

namespace detail {

// What the participants of one loop share; each helper holds it until it ends.
struct LoopState {
  using Run = void (*)(void* body, std::size_t item, std::size_t worker) noexcept;

  LoopState(std::size_t count, void* body, Run run) : items(count), body(body), run(run) {}

  SharedItems items;
  // Read only by a participant holding an item not yet finished, while the caller waits for it.
  void* const body;
  const Run run;
};

// Runs items from `state` as `worker` until none is left.
void run_items(LoopState& state, std::size_t worker) noexcept;

void run_loop(asio::thread_pool& pool, std::size_t workers, const std::shared_ptr<LoopState>& state);

}  // namespace detail

template <typename Body>
void parallel_for(asio::thread_pool& pool, std::size_t count, std::size_t workers, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  static_assert(std::is_nothrow_invocable_v<Callable&, std::size_t, std::size_t>,
                "parallel_for needs a body callable as body(item, worker) that does not throw");
  if (workers <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) body(i, std::size_t{0});
    return;
  }
  std::shared_ptr<detail::LoopState> state;
  try {
    state = std::make_shared<detail::LoopState>(
        count, const_cast<void*>(static_cast<const void*>(std::addressof(body))),
        [](void* erased, std::size_t item, std::size_t worker) noexcept {
          (*static_cast<Callable*>(erased))(item, worker);
        });
  } catch (...) {
    for (std::size_t i = 0; i < count; ++i) body(i, std::size_t{0});
    return;
  }
  detail::run_loop(pool, workers, state);
}

}  // namespace core::concurrency
