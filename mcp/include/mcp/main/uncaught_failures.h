#pragma once

#include <string_view>

namespace mcp::main {

// Makes std::terminate end the process with exit status 1 and two lines on standard error, never
// with a signal: an error event naming the stage the process was at (core::log::stage) and what
// ended it, then the "Error: " line. That is where an exception ends that nothing could take: an
// allocation that failed (std::bad_alloc: "not enough memory; the process ends", Error: "not enough
// memory"), a thread that could not start (std::system_error other than ENOMEM: "a thread could not
// be started; the process ends", Error: "a thread could not be started"), any other exception ("an
// exception ended the process", Error: "an unexpected exception ended the program"), and a call
// with no exception current ("the process ended where it could not go on", Error: "the program
// ended where it could not go on"), which is what g++ 12 leaves when an exception leaves a function
// that may not throw or a destructor. Writing both lines allocates nothing; only the first thread to
// get there writes them (core::log::end_process). A thread that set core::log::LastWords ends the
// process with those instead, when no exception is current or memory ran out. Every write to the
// logs is synced and every acknowledged commit durable, so the next start recovers as after a kill.
//
// Call once, first in main. The handler is installed before anything else is done, and nothing
// here allocates.
void end_uncaught_failures_with_error_line() noexcept;

// The debug forms of EntryErrc::NoThread and EntryErrc::OutOfMemory, made by
// end_uncaught_failures_with_error_line, for the Error: line of a start that fails for want of a
// thread or of memory: writing them needs no memory.
std::string_view no_thread_debug_form() noexcept;
std::string_view out_of_memory_debug_form() noexcept;

}  // namespace mcp::main
