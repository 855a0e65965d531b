#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::log {

enum class Level : std::uint8_t { Debug, Info, Warn, Error };

// The level named `name` ("debug", "info", "warn" or "error", lower case); nullopt for any other
// text.
[[nodiscard]] std::optional<Level> level_named(std::string_view name) noexcept;

// Named fields of one event, in the order given: {{"path", p}, {"lsn", 7}}.
using Fields = nlohmann::ordered_json;

// Sends spdlog's default logger, and every event below, to standard error as one JSON line each.
// Call first in main; events logged before it still go to standard error, never standard output.
// `ORBELANTH_LOG` (debug, info, warn, error) sets the lowest level written. Default: info, also for
// a value that names no level (a program that must refuse such a value checks it with
// `level_named`).
void init();

// Writes one event: {"ts", "level", "target", "source", "message", "fields"}. `target` is the module
// path ("storage::wal"), `message` a fixed text, `fields` the variable parts. Thread-safe.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {},
           std::source_location where = std::source_location::current());

// Sees every event as it is written, whatever the level threshold, so that tests can check which
// events an operation emitted. Called on the logging thread; it must not log itself.
using Observer =
    std::function<void(Level level, std::string_view target, std::string_view message, const Fields& fields)>;

// Installs `observer` (an empty one removes it) and returns the one installed before. Thread-safe.
Observer set_observer(Observer observer);

inline void debug(std::string_view target, std::string_view message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  event(Level::Debug, target, message, std::move(fields), where);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Info, target, message, std::move(fields), where);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Warn, target, message, std::move(fields), where);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  event(Level::Error, target, message, std::move(fields), where);
}

// The one place where an error is knowingly dropped: logs it as a warning with its text under
// "error" and returns. Grep for `swallow(` to find every such case.
inline void swallow(std::string_view target, std::string_view message, std::string_view error_text,
                    Fields fields = {}, std::source_location where = std::source_location::current()) {
  if (!fields.is_object()) fields = Fields::object();
  fields["error"] = error_text;
  event(Level::Warn, target, message, std::move(fields), where);
}

}  // namespace core::log
