#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>

namespace core::log {

// One named field of an event written without allocating: a text or an unsigned number.
struct PlainField {
  PlainField(std::string_view field_name, std::string_view text) : name(field_name), text(text), is_text(true) {}
  PlainField(std::string_view field_name, std::uint64_t value) : name(field_name), number(value) {}

  std::string_view name;
  std::string_view text;
  std::uint64_t number = 0;
  bool is_text = false;
};

// Logs one error event as `error` does, with plain fields in the order given, for the report of a
// failure that memory may have run out for: when the event cannot be built for want of memory, the
// same JSON line is written from a fixed buffer without allocating (texts that do not fit are cut
// short, and observers do not see it). Never throws.
void error_plain(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
                 std::source_location where = std::source_location::current()) noexcept;

// What the process is doing, in a few words ("opening the graph store", "serving"), for the error
// line of a failure that nothing could take: the steps of a start and of a run set it as they
// begin. `stage` must be a text that lives as long as the process (a literal). Thread-safe.
void set_stage(const char* stage) noexcept;
// The stage set last; "starting" before any.
const char* stage() noexcept;

// The program's last words on standard error: "Error: " + `text` + a newline, in one write that
// allocates nothing, so that it is still written when memory has run out. The server program writes
// it when a start or a run fails; `text` is the failure's debug form.
void write_error_line(std::string_view text) noexcept;

// Ends the process at once with exit status 1 after write_error_line(`text`), for a failure after
// which the process cannot go on: exit handlers and destructors do not run, since another thread may
// hold what they would wait for. What reached the disk is kept, and the next start recovers as it
// does after a kill. Log the failure's event, with its fields, before calling this.
[[noreturn]] void exit_with_error_line(std::string_view text) noexcept;

}  // namespace core::log
