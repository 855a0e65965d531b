#pragma once

#include <expected>
#include <system_error>

namespace mcp::main {

// Turns SIGTERM and SIGINT into the same orderly end as the end of standard input.
//
// Blocks both signals in the calling thread, so that every thread started after it inherits the
// mask and no handler ever runs, and starts one thread, never joined, that waits for them with
// sigwait:
// - the first signal makes the returned descriptor readable, for good, and then logs one info
//   event ("stop signal received; ...", field "signal"); the stdio loop reads no further request
//   once it sees that (stdio::fd_reader), answers the one in progress and the program shuts the
//   runtime down as at the end of input;
// - a second signal ends the process at once by that signal, writing nothing, whatever any thread
//   waits for: a log line waiting on a standard error that nobody reads holds up neither signal.
//   Nothing that was acknowledged is lost: every commit is synced before it is answered.
// A signal the process ignored when it started (a shell's background job ignores SIGINT) stays
// ignored.
//
// Call once, in main, before any other thread exists. Returns the read end of the descriptor, open
// for the life of the process, or errno when the pipe, the mask or the thread cannot be made (EAGAIN
// only for the thread, after an error line).
[[nodiscard]] std::expected<int, std::error_code> watch_stop_signals();

}  // namespace mcp::main
