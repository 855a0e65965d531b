#include "mcp/main/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <span>
#include <string_view>

#include "core/io/posix.h"
#include "core/log/log.h"

namespace mcp::main {

namespace {

constexpr std::string_view kLogTarget = "mcp::main";

std::string_view signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// What the waiting thread needs; set once before it starts and never changed.
struct Watch {
  sigset_t signals;     // SIGTERM and SIGINT, less any the process was started ignoring
  int stop_write = -1;  // write end of the pipe the stdio loop watches
};

Watch watch;

void* wait_for_signals(void*) {
  int sig = 0;
  while (::sigwait(&watch.signals, &sig) != 0) {
  }
  // Nothing that can block comes before these two steps: standard error may be a pipe that nobody
  // reads, where every log line waits for good. The stdio loop is woken first (one byte into a pipe
  // of its own never waits). Then the stop signals are unblocked in this thread alone, with their
  // default action, so that the next one ends the process whatever any thread is waiting for, this
  // one included. A signal that came meanwhile is pending and ends it as soon as it is unblocked.
  constexpr char kByte = 's';
  const auto written = core::io::write_all(watch.stop_write, std::as_bytes(std::span(&kByte, 1)));
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (const int watched : {SIGTERM, SIGINT}) {
    if (sigismember(&watch.signals, watched) == 1) ::sigaction(watched, &by_default, nullptr);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &watch.signals, nullptr);

  core::log::info(kLogTarget, "stop signal received; answering the request in progress, then shutting down",
                  {{"signal", signal_name(sig)}});
  if (!written) {
    core::log::swallow(kLogTarget, "stop signal could not reach the stdio loop", written.error().message());
  }
  // The thread stays, so that a signal always finds one that has it unblocked.
  for (;;) ::pause();
}

}  // namespace

std::expected<int, std::error_code> watch_stop_signals() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(core::io::last_error());
  watch.stop_write = pipe_fds[1];
  sigemptyset(&watch.signals);
  for (const int sig : {SIGTERM, SIGINT}) {
    // A blocked signal is delivered to sigwait even when its action is to ignore it, so an ignored
    // one is left out rather than blocked.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watch.signals, sig);
  }
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &watch.signals, nullptr); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  pthread_t thread;
  if (const int rc = ::pthread_create(&thread, nullptr, wait_for_signals, nullptr); rc != 0) {
    core::log::error(kLogTarget, "the thread that waits for stop signals cannot start", {{"errno", rc}});
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  ::pthread_detach(thread);
  return pipe_fds[0];
}

}  // namespace mcp::main
