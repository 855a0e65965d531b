#include "delivery_strand.h"

#include <string>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/watch.h"
#include "core/log/log.h"

namespace jobs::durable {

namespace {

using core::concurrency::WatchReceiver;
using core::concurrency::WatchSender;

// Changes at process exit, before the shared pool is torn down. The pool's destructor waits for its
// running tasks, so a delivery still waiting for room then must stop waiting first.
//
// The sender is a static made after the pool, so it is destroyed before the pool (statics go in the
// reverse order of their making), and dropping it wakes every send that watches the receiver. The
// receiver is never destroyed, so that a delivery may copy it at any time, even while the process
// ends.
const WatchReceiver<bool>& exit_signal() {
  static const WatchReceiver<bool>* const receiver = [] {
    core::concurrency::shared_pool();
    auto [tx, rx] = core::concurrency::make_watch(false);
    static const WatchSender<bool> sender = std::move(tx);
    return new WatchReceiver<bool>(std::move(rx));
  }();
  return *receiver;
}

class StrandRetryTimer final : public RetryTimer {
 public:
  explicit StrandRetryTimer(std::shared_ptr<DeliveryStrand> strand) : strand_(std::move(strand)) {}

  void start(SecondsNanos delay, std::function<void()> due) override { strand_->post_after(delay, std::move(due)); }

 private:
  std::shared_ptr<DeliveryStrand> strand_;
};

}  // namespace

DeliveryStrand::DeliveryStrand() : strand_(asio::make_strand(core::concurrency::shared_pool())) {
  exit_signal();  // made now, while the process runs, not first by a delivery as it ends
}

void DeliveryStrand::post_after(SecondsNanos delay, std::function<void()> task) {
  if (delay.is_zero()) {
    post(std::move(task));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(core::concurrency::shared_pool(),
                                                    timer_wait(delay, std::chrono::steady_clock::now()));
  // The handler keeps its timer alive; an error means the pool is shutting down.
  timer->async_wait(asio::bind_executor(strand_, [timer, task = std::move(task)](const asio::error_code& ec) {
    if (!ec) task();
  }));
}

std::shared_ptr<RetryTimer> strand_retry_timer(std::shared_ptr<DeliveryStrand> strand) {
  return std::make_shared<StrandRetryTimer>(std::move(strand));
}

void deliver_or_warn(AnnounceSender announce_tx, JobEnvelope envelope, std::string_view undelivered) {
  const WatchReceiver<bool>& exiting = exit_signal();
  auto sent = announce_tx.send(std::move(envelope), exiting);
  if (sent) return;
  // Stopped only at process exit: the job stays pending in the log and is delivered at the next open.
  if (sent.error().code == core::concurrency::ChannelErrc::Stopped) return;
  core::log::warn("jobs::durable", std::string(undelivered) + message(sent.error()));
}

}  // namespace jobs::durable
