#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>

#include "core/log/log.h"

namespace core::log {

// One named field of an event written without allocating: a text or an unsigned number.
struct PlainField {
  PlainField() = default;
  PlainField(std::string_view field_name, std::string_view text) : name(field_name), text(text), is_text(true) {}
  PlainField(std::string_view field_name, std::uint64_t value) : name(field_name), number(value) {}

  std::string_view name;
  std::string_view text;
  std::uint64_t number = 0;
  bool is_text = false;
};

// Logs one event as `event` does, with plain fields in the order given, for the report of a failure
// that memory may have run out for: the JSON line is written from a fixed buffer whatever allocation
// fails (texts that do not fit are cut short), and observers see the event when memory allows its
// fields to be built. Never throws.
void event_plain(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<PlainField> fields,
                 std::source_location where = std::source_location::current()) noexcept;

inline void error_plain(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
                        std::source_location where = std::source_location::current()) noexcept {
  event_plain(Level::Error, target, message, fields, where);
}
inline void warn_plain(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
                       std::source_location where = std::source_location::current()) noexcept {
  event_plain(Level::Warn, target, message, fields, where);
}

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

// Ends the process at once with exit status 1, for a failure after which it cannot go on: logs the
// error event as error_plain does, then write_error_line(`text`). Exit handlers and destructors do
// not run, since another thread may hold what they would wait for. What reached the disk is kept,
// and the next start recovers as it does after a kill. Only the first thread to end the process
// writes: one that comes meanwhile (several threads can run out of memory at once) waits for the
// end, and the lines of other threads' events wait too, so the "Error: " line is the last line on
// standard error.
[[noreturn]] void end_process(std::string_view target, std::string_view message,
                              std::initializer_list<PlainField> fields, std::string_view text,
                              std::source_location where = std::source_location::current()) noexcept;

// end_process without an event of its own, for a failure whose event was logged already.
[[noreturn]] void exit_with_error_line(std::string_view text) noexcept;

// What the process says when it must end while the calling thread does something it cannot leave
// half done, such as applying a frame that is durable already: while a LastWords lives, a failure
// that nothing can take on this thread ends the process through say_last_words, with this event
// (at most kMaxFields fields) and "Error: " line. Borrows every text, the fields' too, for its life.
// Made and destroyed on one thread, innermost first; it allocates nothing.
class LastWords {
 public:
  static constexpr std::size_t kMaxFields = 4;

  LastWords(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
            std::string_view text, std::source_location where = std::source_location::current()) noexcept;
  ~LastWords();
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;

  // Ends the process with these words (end_process).
  [[noreturn]] void say() const noexcept;

 private:
  std::string_view target_;
  std::string_view message_;
  std::array<PlainField, kMaxFields> fields_;
  std::size_t field_count_ = 0;
  std::string_view text_;
  std::source_location where_;
  const LastWords* outer_;
};

// Ends the process with the innermost LastWords of the calling thread, when it has one; returns
// otherwise. For the handler of failures that nothing could take (std::terminate).
void say_last_words() noexcept;

}  // namespace core::log
