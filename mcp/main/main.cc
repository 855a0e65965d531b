// The orbelanth-mcp program: an MCP server on standard input and output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/concurrency/join_handle.h"
#include "core/hashing/sha256.h"
#include "core/io/os_error.h"
#include "core/log/fatal.h"
#include "core/log/log.h"
#include "mcp/main/program_options.h"
#include "mcp/main/server_main.h"
#include "mcp/main/stop_signals.h"
#include "mcp/main/uncaught_failures.h"

namespace {

// A host may start the server with a standard descriptor closed; the next file opened would then
// take its number, and protocol output could land in a data file. Each closed one is opened on
// /dev/null before anything else opens a file.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Standard output carries protocol responses only. The server writes them through a private copy
// of the descriptor, and descriptor 1 itself is pointed at standard error, so that whatever a
// library prints to standard output ends up with the diagnostics. Returns the private copy.
int claim_standard_output() {
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) return STDOUT_FILENO;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(protocol_fd);
    return STDOUT_FILENO;
  }
  return protocol_fd;
}

// Ends the process with exit status 1 after the one line of a failed start or run, the last on
// standard error: threads still at work (a deferred delivery of a job that no worker will take) log
// nothing after it. What a start or run made is dropped already; what reached the disk is kept.
[[noreturn]] void fail(std::string_view debug_form) { core::log::exit_with_error_line(debug_form); }

}  // namespace

int main(int argc, char** argv) {
  mcp::main::end_uncaught_failures_with_error_line();
  // A write past the file-size limit (RLIMIT_FSIZE, as a service manager sets it) fails with EFBIG
  // and takes the path of any failed write, as on a full disk, rather than ending the process by a
  // signal. Before anything writes, standard error included.
  ::signal(SIGXFSZ, SIG_IGN);
  occupy_standard_descriptors();
  const int protocol_fd = claim_standard_output();
  // A closed output is reported as the write's error, not by a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  core::log::init();
  // Before any thread hashes: OpenSSL keeps the failure of its one-time set-up for good, so a set-up
  // short of memory (std::bad_alloc) ends the start here, with the terminate handler's lines.
  core::hashing::set_up_sha256();
  // Before any other thread starts, so that every thread inherits the blocked stop signals.
  const auto stop_fd = mcp::main::watch_stop_signals();
  if (!stop_fd) {
    // Only the thread's start fails with EAGAIN; its error line is logged.
    if (stop_fd.error() == std::errc::resource_unavailable_try_again) fail(mcp::main::no_thread_debug_form());
    fail(core::io::debug_form(stop_fd.error()));
  }
  // Every later step may post to the pool: a pool short of threads fails here, before any file is
  // opened, rather than leaving a task to wait for a thread that never comes. Its error line is
  // logged.
  if (auto pool = core::concurrency::start_shared_pool(); !pool) {
    fail(pool.error() == std::errc::not_enough_memory ? mcp::main::out_of_memory_debug_form()
                                                      : mcp::main::no_thread_debug_form());
  }

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = mcp::main::run_server(args, mcp::main::process_environment(), STDIN_FILENO, protocol_fd,
                                           *stop_fd);
  if (!outcome) fail(outcome.error());
  return 0;
}
