#include "mcp/main/uncaught_failures.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>

#include "core/log/fatal.h"
#include "mcp/main/program_options.h"

namespace mcp::main {

namespace {

// The debug forms the program's start writes, in fixed buffers: made and written without memory.
DebugFormBuffer no_thread_buffer;
DebugFormBuffer out_of_memory_buffer;
std::string_view no_thread_form;
std::string_view out_of_memory_form;

[[noreturn]] void end_on_uncaught_failure() {
  EntryErrc code = EntryErrc::CouldNotGoOn;
  std::string_view message = "the process ended where it could not go on";
  std::string_view what = "none";
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    // An exception left a function that may not throw: memory ran out where a library cannot report
    // it. A thread that must not leave its work half done says what it was.
    core::log::say_last_words();
  } else {
    code = EntryErrc::OutOfMemory;
    message = "not enough memory; the process ends";
    what = "std::bad_alloc";
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      core::log::say_last_words();
    } catch (const std::system_error& e) {
      what = e.what();
      if (e.code().value() != ENOMEM) {
        code = EntryErrc::NoThread;
        message = "a thread could not be started; the process ends";
      }
    } catch (const std::exception& e) {
      what = e.what();
      code = EntryErrc::UncaughtException;
      message = "an exception ended the process";
    } catch (...) {
      what = "unknown exception";
      code = EntryErrc::UncaughtException;
      message = "an exception ended the process";
    }
  }
  // Made here, so that the handler needs nothing made after it was installed.
  DebugFormBuffer form;
  core::log::end_process("mcp::main", message, {{"stage", core::log::stage()}, {"exception", what}},
                         write_debug_form(code, form));
}

}  // namespace

std::string_view no_thread_debug_form() noexcept { return no_thread_form; }

std::string_view out_of_memory_debug_form() noexcept { return out_of_memory_form; }

void end_uncaught_failures_with_error_line() noexcept {
  std::set_terminate(end_on_uncaught_failure);
  no_thread_form = write_debug_form(EntryErrc::NoThread, no_thread_buffer);
  out_of_memory_form = write_debug_form(EntryErrc::OutOfMemory, out_of_memory_buffer);
}

}  // namespace mcp::main
