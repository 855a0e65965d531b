/*
 * Turns the command line and environment into the server's settings: the command kind and data
 * directory, a log level check, the data directory fallback chain and the principal connections
 * act as. Failures come back as EntryErrc codes, whose messages text supplies and write_debug_form
 * quotes into a caller's buffer without allocating.
 */
#include "mcp/main/program_options.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace mcp::main {

std::string_view text(EntryErrc code) noexcept {
  switch (code) {
    case EntryErrc::DataDirRequiresPath:
      return "--data-dir requires a path";
    case EntryErrc::UnknownArgument:
      return "unknown command-line argument";
    case EntryErrc::NoDataDir:
      return "set --data-dir or ORBELANTH_DATA_DIR when the user home is unavailable";
    case EntryErrc::EmptyPrincipal:
      return "MCP tenant and subject must be nonempty";
    case EntryErrc::ActiveConnection:
      return "active MCP connection during shutdown";
    case EntryErrc::UnknownLogLevel:
      return "ORBELANTH_LOG must be one of debug, info, warn, error";
    case EntryErrc::NoThread:
      return "a thread could not be started";
    case EntryErrc::OutOfMemory:
      return "not enough memory";
    case EntryErrc::UncaughtException:
      return "an unexpected exception ended the program";
    case EntryErrc::CouldNotGoOn:
      return "the program ended where it could not go on";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown command-line argument";
}

std::string debug_form(EntryErrc code) {
  DebugFormBuffer buffer;
  return std::string(write_debug_form(code, buffer));
}

std::string_view write_debug_form(EntryErrc code, DebugFormBuffer& buffer) noexcept {
  // None of the messages holds a character that needs an escape.
  const std::string_view message = text(code);
  // Invariant: every message fits with its quotes (the longest is 70 bytes).
  const std::size_t size = std::min(message.size(), buffer.size() - 2);
  buffer[0] = '"';
  std::copy_n(message.data(), size, buffer.data() + 1);
  buffer[size + 1] = '"';
  return std::string_view(buffer.data(), size + 2);
}

std::expected<Command, EntryErrc> parse_command_line(std::span<const std::string> args) {
  Command command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--data-dir") {
      // A trailing --data-dir has no path to take; a repeated option keeps the last path.
      if (i + 1 == args.size()) return std::unexpected(EntryErrc::DataDirRequiresPath);
      command.data_dir = std::filesystem::path(args[++i]);
    } else if (arg == "-h" || arg == "--help") {
      // Help and version return at once, so later arguments go unchecked: "-h --bogus" gives
      // usage, while "--bogus -h" fails as unknown.
      command.kind = CommandKind::Usage;
      return command;
    } else if (arg == "-V" || arg == "--version") {
      command.kind = CommandKind::Version;
      return command;
    } else {
      return std::unexpected(EntryErrc::UnknownArgument);
    }
  }
  return command;
}

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<void, EntryErrc> check_log_level(const EnvLookup& env) {
  const auto value = env("ORBELANTH_LOG");
  // An unset variable passes; only a set value that names no level fails.
  if (value && !core::log::level_named(*value)) return std::unexpected(EntryErrc::UnknownLogLevel);
  return {};
}

std::expected<std::filesystem::path, EntryErrc> resolve_data_dir(const std::optional<std::filesystem::path>& option,
                                                                 const EnvLookup& env) {
  // Precedence is the option, then ORBELANTH_DATA_DIR, then HOME, then USERPROFILE, each of the
  // last two joined with kDefaultDataFolder; an empty ORBELANTH_DATA_DIR yields an empty path.
  if (option) return *option;
  if (auto dir = env("ORBELANTH_DATA_DIR")) return std::filesystem::path(std::move(*dir));
  for (const char* home : {"HOME", "USERPROFILE"}) {
    if (auto value = env(home)) return std::filesystem::path(std::move(*value)) / kDefaultDataFolder;
  }
  return std::unexpected(EntryErrc::NoDataDir);
}

std::expected<core::access::Principal, EntryErrc> principal_from_environment(const EnvLookup& env) {
  const auto read = [&env](const char* name, std::string_view fallback) {
    auto value = env(name);
    // Unset or invalid UTF-8 falls back to the default, but a set blank value is kept and then
    // refused: a tenant of "  " gives EmptyPrincipal, one of invalid bytes gives "local".
    if (!value || !core::text::is_valid_utf8(*value)) return std::string(fallback);
    return std::move(*value);
  };
  std::string subject = read("ORBELANTH_MCP_SUBJECT", "local-agent");
  std::string tenant = read("ORBELANTH_MCP_TENANT", "local");
  if (core::text::trim_white_space(tenant).empty() || core::text::trim_white_space(subject).empty()) {
    return std::unexpected(EntryErrc::EmptyPrincipal);
  }
  // Every principal built here carries the admin role.
  return core::access::Principal(std::move(subject), std::move(tenant)).with_roles({"admin"});
}

}  // namespace mcp::main
