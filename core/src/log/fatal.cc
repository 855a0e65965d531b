#include "core/log/fatal.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <spdlog/details/console_globals.h>

#include "core/log/log.h"
#include "log/log_sink.h"

namespace core::log {

namespace {

// Appends to a fixed buffer, cutting short what does not fit.
class LineBuffer {
 public:
  void raw(std::string_view text) noexcept {
    for (const char c : text) put(c);
  }

  // `text` as the inside of a JSON string.
  void escaped(std::string_view text) noexcept {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (byte < 0x20) {
        char code[8];
        std::snprintf(code, sizeof(code), "\\u%04x", byte);
        raw(code);
      } else {
        put(c);
      }
    }
  }

  void quoted(std::string_view text) noexcept {
    put('"');
    escaped(text);
    put('"');
  }

  void number(std::uint64_t value) noexcept {
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%" PRIu64, value);
    raw(digits);
  }

  // Writes the line, ending it with a newline even when it was cut short.
  void write_line() noexcept {
    if (size_ == buffer_.size()) size_ = buffer_.size() - 1;
    buffer_[size_++] = '\n';
    static_cast<void>(::write(STDERR_FILENO, buffer_.data(), size_));
  }

 private:
  void put(char c) noexcept {
    if (size_ < buffer_.size()) buffer_[size_++] = c;
  }

  std::array<char, 2048> buffer_{};
  std::size_t size_ = 0;
};

// The line `event` writes, written from a fixed buffer.
void write_without_allocating(Level level, std::string_view target, std::string_view message,
                              std::span<const PlainField> fields, std::source_location where) noexcept {
  LineBuffer line;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char ts[80];
  std::snprintf(ts, sizeof(ts), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1'000'000);
  line.raw("{\"ts\":");
  line.quoted(ts);
  line.raw(",\"level\":");
  line.quoted(detail::level_name(level));
  line.raw(",\"target\":");
  line.quoted(target);
  line.raw(",\"source\":\"");
  line.escaped(where.file_name());
  line.raw(":");
  line.number(where.line());
  line.raw("\",\"message\":");
  line.quoted(message);
  if (!fields.empty()) {
    line.raw(",\"fields\":{");
    bool first = true;
    for (const PlainField& field : fields) {
      if (!first) line.raw(",");
      first = false;
      line.quoted(field.name);
      line.raw(":");
      if (field.is_text) {
        line.quoted(field.text);
      } else {
        line.number(field.number);
      }
    }
    line.raw("}");
  }
  line.raw("}");
  line.write_line();
}

// Hands the event to the installed observer when its fields can be built.
void observe_plain(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<PlainField> fields) noexcept {
  const std::shared_ptr<const Observer> watching = detail::current_observer();
  if (!watching) return;
  try {
    Fields named = Fields::object();
    try {
      for (const PlainField& field : fields) {
        if (field.is_text) {
          named[std::string(field.name)] = field.text;
        } else {
          named[std::string(field.name)] = field.number;
        }
      }
      (*watching)(level, target, message, named);
    } catch (...) {
      // Memory ran out: the line is written all the same.
    }
    // A JSON object's destructor allocates unless it is empty; emptying one of plain texts and
    // numbers only frees.
    named.clear();
  } catch (...) {
  }
}

std::atomic<const char*> current_stage{"starting"};

// Set by the thread that ends the process: it alone writes the last lines.
std::atomic<bool> ending{false};

// The lock of the standard error sink that every other event is written under, so that no line
// lands inside another or after the last one.
std::mutex& console_mutex() noexcept { return spdlog::details::console_mutex::mutex(); }

// Ends the process once its last lines are written; a thread that comes second waits for the end.
// The first holds the standard error lock until the end, waiting for it only a while: a thread it
// waits for may be stuck.
void begin_ending() noexcept {
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  for (int tries = 0; tries < 1000 && !console_mutex().try_lock(); ++tries) {
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void end_process_with(std::string_view target, std::string_view message,
                                   std::span<const PlainField> fields, std::string_view text,
                                   std::source_location where) noexcept {
  begin_ending();
  write_without_allocating(Level::Error, target, message, fields, where);
  write_error_line(text);
  ::_exit(1);
}

// The innermost LastWords of this thread.
thread_local const LastWords* innermost_last_words = nullptr;

}  // namespace

void set_stage(const char* stage) noexcept { current_stage.store(stage); }

const char* stage() noexcept { return current_stage.load(); }

void event_plain(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<PlainField> fields, std::source_location where) noexcept {
  observe_plain(level, target, message, fields);
  if (!detail::writes(level)) return;
  std::lock_guard lock(console_mutex());
  write_without_allocating(level, target, message, std::span(fields.begin(), fields.size()), where);
}

void write_error_line(std::string_view text) noexcept {
  char prefix[] = "Error: ";
  char newline[] = "\n";
  iovec parts[] = {{prefix, sizeof(prefix) - 1},
                   {const_cast<char*>(text.data()), text.size()},
                   {newline, sizeof(newline) - 1}};
  // Nothing is left to report a failed write to.
  static_cast<void>(::writev(STDERR_FILENO, parts, 3));
}

void end_process(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
                 std::string_view text, std::source_location where) noexcept {
  end_process_with(target, message, std::span(fields.begin(), fields.size()), text, where);
}

void exit_with_error_line(std::string_view text) noexcept {
  begin_ending();
  write_error_line(text);
  ::_exit(1);
}

LastWords::LastWords(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
                     std::string_view text, std::source_location where) noexcept
    : target_(target), message_(message), text_(text), where_(where), outer_(innermost_last_words) {
  for (const PlainField& field : fields) {
    if (field_count_ == kMaxFields) break;
    fields_[field_count_++] = field;
  }
  innermost_last_words = this;
}

LastWords::~LastWords() { innermost_last_words = outer_; }

void LastWords::say() const noexcept {
  end_process_with(target_, message_, std::span(fields_.data(), field_count_), text_, where_);
}

void say_last_words() noexcept {
  if (innermost_last_words != nullptr) innermost_last_words->say();
}

}  // namespace core::log
