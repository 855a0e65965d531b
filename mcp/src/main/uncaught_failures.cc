#include "mcp/main/uncaught_failures.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "core/log/fatal.h"
#include "mcp/main/program_options.h"

namespace mcp::main {

namespace {

// The debug forms of the failures below, made before they can happen: writing them must not need
// memory.
std::string no_thread_form;
std::string out_of_memory_form;
std::string uncaught_form;
std::string ended_form;

[[noreturn]] void end_on_uncaught_failure() {
  std::string_view form = ended_form;
  std::string_view message = "the process ended where it could not go on";
  std::string_view what = "none";
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    // An exception left a function that may not throw: memory ran out where a library cannot report
    // it. A thread that must not leave its work half done says what it was.
    core::log::say_last_words();
  } else {
    form = out_of_memory_form;
    message = "not enough memory; the process ends";
    what = "std::bad_alloc";
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      core::log::say_last_words();
    } catch (const std::system_error& e) {
      what = e.what();
      if (e.code().value() != ENOMEM) {
        form = no_thread_form;
        message = "a thread could not be started; the process ends";
      }
    } catch (const std::exception& e) {
      what = e.what();
      form = uncaught_form;
      message = "an exception ended the process";
    } catch (...) {
      what = "unknown exception";
      form = uncaught_form;
      message = "an exception ended the process";
    }
  }
  core::log::end_process("mcp::main", message, {{"stage", core::log::stage()}, {"exception", what}}, form);
}

}  // namespace

std::string_view no_thread_debug_form() noexcept { return no_thread_form; }

std::string_view out_of_memory_debug_form() noexcept { return out_of_memory_form; }

void end_uncaught_failures_with_error_line() {
  no_thread_form = debug_form(EntryErrc::NoThread);
  out_of_memory_form = debug_form(EntryErrc::OutOfMemory);
  uncaught_form = debug_form(EntryErrc::UncaughtException);
  ended_form = debug_form(EntryErrc::CouldNotGoOn);
  std::set_terminate(end_on_uncaught_failure);
}

}  // namespace mcp::main
