/*
 * Tests the program's start-up decisions without touching the real process environment. The tests
 * cover how arguments are read, where the data directory comes from, which log levels are accepted
 * and how the principal is built. Each test builds its own variables with env_of and passes the
 * resulting EnvLookup, so a case sees only what it lists. Errors are checked both as EntryErrc
 * codes and as their quoted debug text, which the program prints after "Error: ".
 */
#include "mcp/main/program_options.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp::main {
namespace {

// The lookup owns a moved copy of the map, so it stays valid after the caller's map is gone. A
// variable set to "" is returned as an empty string, not as nullopt, and that is why an empty
// ORBELANTH_DATA_DIR still counts as set below.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CommandLine, ReadsArgumentsLeftToRight) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<CommandKind> kind;  // nullopt: the error below
    std::optional<std::string> data_dir;
    // Defaults to UnknownArgument, so only the case that expects a different code has to name it.
    EntryErrc error = EntryErrc::UnknownArgument;
  };
  // A data-dir value is taken as it stands, even when it looks like an option. A later --data-dir
  // overrides an earlier one. -h after --data-dir gives Usage but keeps the path. --version
  // succeeds when it comes before a bare word, but a bare word first is refused. --data-dir=x,
  // combined -hV and --Help are all refused.
  const Case cases[] = {
      {"none", {}, CommandKind::Serve, std::nullopt},
      {"last data dir wins", {"--data-dir", "a", "--data-dir", "b"}, CommandKind::Serve, "b"},
      {"data dir named --help", {"--data-dir", "--help"}, CommandKind::Serve, "--help"},
      {"help after data dir", {"--data-dir", "x", "-h"}, CommandKind::Usage, "x"},
      {"version before a bare word", {"--version", "word"}, CommandKind::Version, std::nullopt},
      {"bare word before version", {"word", "--version"}, std::nullopt, std::nullopt},
      {"joined with equals", {"--data-dir=x"}, std::nullopt, std::nullopt},
      {"combined short options", {"-hV"}, std::nullopt, std::nullopt},
      {"wrong case", {"--Help"}, std::nullopt, std::nullopt},
      {"data dir without value", {"--data-dir"}, std::nullopt, std::nullopt, EntryErrc::DataDirRequiresPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto command = parse_command_line(c.args);
    if (!c.kind) {
      ASSERT_FALSE(command.has_value());
      EXPECT_EQ(command.error(), c.error);
      continue;
    }
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->kind, *c.kind);
    EXPECT_EQ(command->data_dir.has_value(), c.data_dir.has_value());
    if (c.data_dir) {
      EXPECT_EQ(command->data_dir->string(), *c.data_dir);
    }
  }
  // 98 is the byte length of the two usage lines the program prints: 32 for the first line and 66
  // for the second, newlines included.
  EXPECT_EQ(kUsageText.size(), 98u);
  EXPECT_EQ(debug_form(EntryErrc::DataDirRequiresPath), "\"--data-dir requires a path\"");
}

// Written without memory for the terminate handler: every message fits with its quotes.
TEST(CommandLine, EveryDebugFormFitsItsFixedBuffer) {
  // The loop steps through the codes by adding 1 to the underlying int. This relies on every code
  // from DataDirRequiresPath to CouldNotGoOn having consecutive values.
  for (auto code = EntryErrc::DataDirRequiresPath; code <= EntryErrc::CouldNotGoOn;
       code = static_cast<EntryErrc>(static_cast<int>(code) + 1)) {
    SCOPED_TRACE(text(code));
    DebugFormBuffer buffer;
    // The written form is the code's text wrapped in double quotes, so the buffer must hold the
    // longest text plus two characters.
    EXPECT_EQ(write_debug_form(code, buffer), "\"" + std::string(text(code)) + "\"");
  }
}

TEST(CommandLine, DataDirectoryFallsBackThroughTheEnvironment) {
  const std::optional<std::filesystem::path> none;
  // Priority is the option first, then ORBELANTH_DATA_DIR, then HOME, then USERPROFILE. Each home
  // variable gets "/.orbelanth-mcp" appended. An empty ORBELANTH_DATA_DIR wins as the empty path
  // and HOME is never consulted.
  EXPECT_EQ(*resolve_data_dir(std::filesystem::path("opt"), env_of({{"ORBELANTH_DATA_DIR", "env"}})), "opt");
  EXPECT_EQ(*resolve_data_dir(none, env_of({{"ORBELANTH_DATA_DIR", ""}, {"HOME", "/h"}})), "");
  EXPECT_EQ(*resolve_data_dir(none, env_of({{"HOME", "/h"}, {"USERPROFILE", "/u"}})), "/h/.orbelanth-mcp");
  EXPECT_EQ(*resolve_data_dir(none, env_of({{"USERPROFILE", "/u"}})), "/u/.orbelanth-mcp");
  // With no option and none of the three variables set, resolution fails instead of guessing a
  // path.
  const auto missing = resolve_data_dir(none, env_of({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text(missing.error()), "set --data-dir or ORBELANTH_DATA_DIR when the user home is unavailable");
}

TEST(CommandLine, LogLevelMustNameALevel) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool accepted;
  };
  // Only the four exact lowercase words are accepted, and leaving the variable unset is also
  // accepted. Upper case, other words, the empty string and padding are all refused.
  const Case cases[] = {
      {"unset", std::nullopt, true}, {"debug", "debug", true}, {"info", "info", true},
      {"warn", "warn", true},        {"error", "error", true}, {"upper case", "DEBUG", false},
      {"other word", "trace", false}, {"empty", "", false},    {"padded", " warn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.value) vars["ORBELANTH_LOG"] = *c.value;
    const auto checked = check_log_level(env_of(vars));
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // Every refusal gives the same message, whatever value was given.
      EXPECT_EQ(debug_form(checked.error()), R"("ORBELANTH_LOG must be one of debug, info, warn, error")");
    }
  }
}

TEST(CommandLine, PrincipalFromTheEnvironment) {
  // With nothing set, the principal is local-agent in tenant local with the admin role.
  const auto defaults = principal_from_environment(env_of({}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->subject, "local-agent");
  EXPECT_EQ(defaults->tenant, "local");
  EXPECT_TRUE(defaults->roles.contains("admin"));

  const auto spaced = principal_from_environment(env_of({{"ORBELANTH_MCP_SUBJECT", " me "}, {"ORBELANTH_MCP_TENANT", "t"}}));
  ASSERT_TRUE(spaced.has_value());
  // Blankness is judged after trimming, but the stored subject keeps its spaces.
  EXPECT_EQ(spaced->subject, " me ");

  // A tenant value of this kind is ignored without an error, and the default tenant stays.
  const auto not_utf8 = principal_from_environment(env_of({{"ORBELANTH_MCP_TENANT", "\xff"}}));
  ASSERT_TRUE(not_utf8.has_value());
  EXPECT_EQ(not_utf8->tenant, "local");

  // Each blank value is refused for either variable, including one made of tab or a non-ASCII
  // space character.
  for (const char* empty : {"", " \t", "\u3000"}) {
    SCOPED_TRACE(empty);
    for (const char* name : {"ORBELANTH_MCP_SUBJECT", "ORBELANTH_MCP_TENANT"}) {
      const auto refused = principal_from_environment(env_of({{name, empty}}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), EntryErrc::EmptyPrincipal);
    }
  }
}

}  // namespace
}  // namespace mcp::main
