#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/access/principal.h"

// What the server program reads from its command line and environment before it starts.
namespace mcp::main {

inline constexpr std::string_view kUsageText =
    "orbelanth-mcp [--data-dir PATH]\nMCP 2024-11-05 stdio server. HTTP/SSE is hosted by orbelanth-api.\n";
inline constexpr std::string_view kVersionText = "orbelanth-mcp 0.3.0\n";
// The folder joined to the home directory when no data directory is given.
inline constexpr std::string_view kDefaultDataFolder = ".orbelanth-mcp";

// The program's own failures, each a fixed message.
enum class EntryErrc : std::uint8_t {
  DataDirRequiresPath = 1,  // "--data-dir" is the last argument
  UnknownArgument,          // an argument that is not an option
  NoDataDir,                // no option, no ORBELANTH_DATA_DIR, HOME or USERPROFILE
  EmptyPrincipal,           // tenant or subject empty once white space is trimmed
  ActiveConnection,         // another holder of the runtime remains when it is to be shut down
  UnknownLogLevel,          // ORBELANTH_LOG is set to a value that names no log level
  NoThread,                 // a thread the program needs could not be started
  OutOfMemory,              // an allocation failed where nothing could take its failure
  UncaughtException,        // another exception escaped where nothing could take it
  CouldNotGoOn,             // the process ended with no exception to name (see uncaught_failures.h)
};

// The fixed message, such as "unknown command-line argument".
std::string_view text(EntryErrc code) noexcept;

// The form printed after "Error: ": the message in double quotes.
std::string debug_form(EntryErrc code);

// Room for the debug form of any code.
using DebugFormBuffer = std::array<char, 80>;
// debug_form(code) written into `buffer` without allocating, for a failure that memory may have run
// out for. Returns the part of `buffer` it fills.
std::string_view write_debug_form(EntryErrc code, DebugFormBuffer& buffer) noexcept;

// What the command line asks for.
enum class CommandKind : std::uint8_t { Serve, Usage, Version };

struct Command {
  CommandKind kind = CommandKind::Serve;
  std::optional<std::filesystem::path> data_dir;  // the last "--data-dir" value, if any
};

// Reads the arguments after the program name, left to right, each compared whole: "--data-dir"
// takes the next argument whatever it is (a later one replaces it; none left: DataDirRequiresPath);
// "-h"/"--help" and "-V"/"--version" end the reading at once; anything else is UnknownArgument.
[[nodiscard]] std::expected<Command, EntryErrc> parse_command_line(std::span<const std::string> args);

// The value of an environment variable as the operating system holds it; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_environment();

// Checks ORBELANTH_LOG: unset or one of "debug", "info", "warn", "error" (lower case); any other
// value, the empty one included, is UnknownLogLevel.
[[nodiscard]] std::expected<void, EntryErrc> check_log_level(const EnvLookup& env);

// The data directory: the option; else ORBELANTH_DATA_DIR unchanged; else HOME, else USERPROFILE,
// joined with ".orbelanth-mcp". A variable set to an empty value counts as set. None: NoDataDir.
[[nodiscard]] std::expected<std::filesystem::path, EntryErrc> resolve_data_dir(
    const std::optional<std::filesystem::path>& option, const EnvLookup& env);

// The acting principal: subject ORBELANTH_MCP_SUBJECT (default "local-agent") and tenant
// ORBELANTH_MCP_TENANT (default "local"), a default applying when the variable is unset or not
// valid UTF-8, kept exactly as read, with the single role "admin". EmptyPrincipal when the tenant
// or the subject is empty once Unicode white space is trimmed.
[[nodiscard]] std::expected<core::access::Principal, EntryErrc> principal_from_environment(const EnvLookup& env);

}  // namespace mcp::main
