#include "core/log/fatal.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "core/log/log.h"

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
void write_without_allocating(std::string_view target, std::string_view message,
                              std::initializer_list<PlainField> fields, std::source_location where) noexcept {
  LineBuffer line;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char ts[80];
  std::snprintf(ts, sizeof(ts), "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  line.raw("{\"ts\":");
  line.quoted(ts);
  line.raw(",\"level\":\"error\",\"target\":");
  line.quoted(target);
  line.raw(",\"source\":\"");
  line.escaped(where.file_name());
  line.raw(":");
  line.number(where.line());
  line.raw("\",\"message\":");
  line.quoted(message);
  if (fields.size() > 0) {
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

std::atomic<const char*> current_stage{"starting"};

}  // namespace

void set_stage(const char* stage) noexcept { current_stage.store(stage); }

const char* stage() noexcept { return current_stage.load(); }

void error_plain(std::string_view target, std::string_view message, std::initializer_list<PlainField> fields,
                 std::source_location where) noexcept {
  try {
    Fields named = Fields::object();
    for (const PlainField& field : fields) {
      if (field.is_text) {
        named[std::string(field.name)] = field.text;
      } else {
        named[std::string(field.name)] = field.number;
      }
    }
    event(Level::Error, target, message, std::move(named), where);
  } catch (...) {
    write_without_allocating(target, message, fields, where);
  }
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

void exit_with_error_line(std::string_view text) noexcept {
  write_error_line(text);
  ::_exit(1);
}

}  // namespace core::log
