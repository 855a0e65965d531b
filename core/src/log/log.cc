/*
 * Writes each log event as one JSON line on stderr through a logger of its own, after handing the
 * event to an optional observer. That logger's threshold is read once from ORBELANTH_LOG when the
 * logger is first made, and is info when the variable is unset or names no level. The observer is
 * a shared pointer behind a mutex: event copies the handle under the lock and calls it outside the
 * lock, while set_observer may swap it.
 */
#include "core/log/log.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/chrono.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "log/log_sink.h"

namespace core::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

spdlog::level::level_enum threshold_from_env() {
  const char* value = std::getenv("ORBELANTH_LOG");
  // Matching is exact, so only the lower-case names from level_name pass; ORBELANTH_LOG=WARN
  // leaves the threshold at info.
  const std::optional<Level> named = value == nullptr ? std::nullopt : level_named(value);
  return to_spdlog(named.value_or(Level::Info));
}

// The events' own logger: a bare stderr sink that writes the JSON line built below as it is.
std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("orbelanth", std::move(sink));
  // Only the message is printed, since event already puts the time, level and target inside the
  // JSON.
  logger->set_pattern("%v");
  logger->set_level(threshold_from_env());
  // Debug is the lowest level mapped here, so every written event is flushed at once.
  logger->flush_on(spdlog::level::debug);
  return logger;
}

spdlog::logger& events() {
  // Never destroyed: a task of the shared pool may still log while the process's statics are torn
  // down at exit, and a logger made after the pool would be destroyed before the pool waits for it.
  static const std::shared_ptr<spdlog::logger>* const logger = new std::shared_ptr<spdlog::logger>(make_logger());
  return **logger;
}

std::mutex observer_mu;
std::shared_ptr<const Observer> observer;  // Guarded by observer_mu.

}  // namespace

namespace detail {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "error";
}

bool writes(Level level) noexcept {
  try {
    return events().should_log(to_spdlog(level));
  } catch (...) {
    // Reached only when making the logger throws on first use; the event is then treated as
    // written.
    return true;
  }
}

std::shared_ptr<const Observer> current_observer() noexcept {
  std::lock_guard lock(observer_mu);
  return observer;
}

}  // namespace detail

std::optional<Level> level_named(std::string_view name) noexcept {
  for (const Level level : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (name == detail::level_name(level)) return level;
  }
  return std::nullopt;
}

Observer set_observer(Observer next) {
  auto installed = next ? std::make_shared<const Observer>(std::move(next)) : nullptr;
  std::lock_guard lock(observer_mu);
  std::swap(observer, installed);
  // Hands back the observer that was replaced, or an empty one when none was installed.
  return installed ? *installed : Observer{};
}

void init() {
  auto fallback = std::make_shared<spdlog::logger>(
      "default", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  fallback->set_pattern(R"({"ts":"%Y-%m-%dT%H:%M:%S.%eZ","level":"%l","target":"%n","message":"%v"})",
                        spdlog::pattern_time_type::utc);
  spdlog::set_default_logger(std::move(fallback));
  // Makes the events logger now, so the environment is read at init rather than at the first
  // event.
  events();
}

void event(Level level, std::string_view target, std::string_view message, Fields fields,
           std::source_location where) {
  // The observer sees each event, even one below the threshold, and sees the fields before they
  // are moved.
  if (const auto watching = detail::current_observer()) (*watching)(level, target, message, fields);
  auto& logger = events();
  const auto spd_level = to_spdlog(level);
  if (!logger.should_log(spd_level)) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  // Casting to milliseconds makes fmt print the seconds with three decimals.
  line["ts"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now()));
  line["level"] = detail::level_name(level);
  line["target"] = target;
  line["source"] = fmt::format("{}:{}", where.file_name(), where.line());
  line["message"] = message;
  if (fields.is_object() && !fields.empty()) line["fields"] = std::move(fields);
  // Compact output; invalid UTF-8 in any string is replaced rather than thrown on.
  logger.log(spd_level, "{}", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace core::log
