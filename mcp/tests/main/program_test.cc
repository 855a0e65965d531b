// Runs the built server program as a host would: arguments, environment and standard streams.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/last_line.h"
#include "core/testing/spawn_strings.h"
#include "core/testing/temp_dir.h"

extern char** environ;

namespace mcp::main {
namespace {

// status follows the shell convention: the exit code, or 128 plus the signal number when a signal
// ended the program.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// ClosedPipe gives the program a standard output pipe that nobody reads. ClosedDescriptor starts
// it with descriptor 1 closed, so the next file it opens can receive descriptor 1.
enum class Output : std::uint8_t { Captured, ClosedPipe, ClosedDescriptor };

// Starts the program with `args` and the environment `env` (on top of a clean one holding only
// PATH), writes `input` to its standard input and closes it, and collects both outputs.
ProgramRun run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& input, Output output = Output::Captured,
                const std::filesystem::path& working_dir = {}) {
  // For each pipe, index 0 is the read end and index 1 the write end. The child gets in[0] as
  // standard input and the write ends of out and err as its outputs.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (output == Output::ClosedDescriptor) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // After the dup2 actions the child closes all six original descriptors, leaving only 0, 1 and 2
  // tied to the pipes. If the child kept in[1] open, it would never see the end of its input.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);

  // The path in ORBELANTH_MCP_PROGRAM is both the file spawned and argv[0], followed by args in
  // order.
  std::vector<std::string> argv_text{ORBELANTH_MCP_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const core::testing::SpawnStrings argv(std::move(argv_text));
  const core::testing::SpawnStrings envp(core::testing::clean_environment(env));

  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, ORBELANTH_MCP_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Both processes have now closed out[0], so nothing reads the output pipe and every write the
  // program makes to standard output fails.
  if (output == Output::ClosedPipe) ::close(out[0]);

  // Feed input and drain outputs together, so that neither side blocks on a full pipe.
  ProgramRun run;
  // Counts the input bytes the pipe has accepted so far; it resumes from there on the next
  // writable turn.
  std::size_t written = 0;
  bool in_open = true, out_open = output != Output::ClosedPipe, err_open = true;
  // With no input, standard input closes at once, so the program sees end of input instead of
  // waiting.
  if (input.empty()) {
    ::close(in[1]);
    in_open = false;
  }
  // The loop ends only when standard input is closed and both outputs have reached end of file,
  // that is, when every holder of the write ends has closed them.
  while (in_open || out_open || err_open) {
    std::vector<pollfd> fds;
    if (in_open) fds.push_back({in[1], POLLOUT, 0});
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    // A timeout of -1 waits without limit. A poll failure ends the loop with whatever was
    // collected so far.
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in[1]) {
        // Each turn writes at most 65,536 bytes, so a large input such as the 8 MiB line below
        // goes in pieces while both outputs keep draining.
        const ssize_t n = ::write(in[1], input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
        if (n > 0) written += static_cast<std::size_t>(n);
        // Standard input is closed after the last byte or on a failed write. Either way, the
        // program then sees end of input.
        if (n <= 0 || written == input.size()) {
          ::close(in[1]);
          in_open = false;
        }
      } else {
        char buffer[65536];
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        // A read of 0 (end of file) or an error closes that output and drops it from the next poll
        // set.
        if (n <= 0) {
          ::close(p.fd);
          (p.fd == out[0] ? out_open : err_open) = false;
        } else {
          (p.fd == out[0] ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}


// Initialize request with id 1 and protocol version 2024-11-05, the version the server's answer
// echoes back.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// data_ is declared after dir_ because its initializer calls dir_.path(), and members are
// initialized in declaration order. data_ itself is never created here, so a test can check
// whether the program created it.
class ProgramTest : public ::testing::Test {
 protected:
  // Names the data directory only through ORBELANTH_DATA_DIR. Nothing else from the test's own
  // environment reaches the program.
  std::map<std::string, std::string> env() const { return {{"ORBELANTH_DATA_DIR", data_.string()}}; }
  core::testing::TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
};

TEST_F(ProgramTest, UsageAndVersionTouchNoFile) {
  // --version ends the reading before the bare word, so the status is 0.
  const ProgramRun version = run_program({"--version", "word"}, env(), "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orbelanth-mcp 0.3.0\n");
  // -h wins after --data-dir. Neither the named directory x nor data_ from the environment gets
  // created.
  const ProgramRun usage = run_program({"--data-dir", (dir_.path() / "x").string(), "-h"}, env(), "");
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out,
            "orbelanth-mcp [--data-dir PATH]\nMCP 2024-11-05 stdio server. HTTP/SSE is hosted by orbelanth-api.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(ProgramTest, StartupFailuresEndWithOneErrorLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* line;
  };
  // The first two cases fail on the command line. "no home" passes an empty environment, so
  // neither ORBELANTH_DATA_DIR nor any home variable exists. Only the empty-tenant case gets as
  // far as creating files in data_.
  const Case cases[] = {
      {"bare word", {"word", "--version"}, env(), R"(Error: "unknown command-line argument")"},
      {"data dir without value", {"--data-dir"}, env(), R"(Error: "--data-dir requires a path")"},
      {"no home", {}, {}, R"(Error: "set --data-dir or ORBELANTH_DATA_DIR when the user home is unavailable")"},
      {"empty tenant", {}, {{"ORBELANTH_DATA_DIR", data_.string()}, {"ORBELANTH_MCP_TENANT", " "}},
       R"(Error: "MCP tenant and subject must be nonempty")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty input, so a program that got past start-up would end at once.
    const ProgramRun run = run_program(c.args, c.env, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Only the last line is compared, because log events may come before the Error line.
    EXPECT_EQ(core::testing::last_line(run.err), c.line);
  }
  // The tenant check comes after the runtime started: its files are there.
  EXPECT_TRUE(std::filesystem::exists(data_ / "graph.wal"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "audit.jsonl"));
}

// Each I/O error is printed with its code, kind and message, also inside the error that wraps it.
TEST_F(ProgramTest, StartupIoErrorsNameTheirKind) {
  // A regular file, so a data directory below it cannot be created.
  std::ofstream(dir_.path() / "file") << "x";
  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    std::filesystem::path directory_in_the_way;  // made as a directory before the start
    const char* line;
  };
  const Case cases[] = {
      {"data directory below a file", dir_.path() / "file" / "sub", {},
       R"(Error: Os { code: 20, kind: NotADirectory, message: "Not a directory" })"},
      {"audit log is a directory", dir_.path() / "a", dir_.path() / "a" / "audit.jsonl",
       R"(Error: Io(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
      {"graph log is a directory", dir_.path() / "g", dir_.path() / "g" / "graph.wal",
       R"(Error: Repository(Wal(Io(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory where a log file belongs makes opening that file fail. The nesting in the
    // expected line shows the layers that wrapped the error: Io for the audit log, and Repository,
    // Wal and Io for the graph log.
    if (!c.directory_in_the_way.empty()) std::filesystem::create_directories(c.directory_in_the_way);
    // The environment is empty: --data-dir alone names the directory, and the option takes
    // priority, so no home lookup is needed.
    const ProgramRun run = run_program({"--data-dir", c.data_dir.string()}, {}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(core::testing::last_line(run.err), c.line) << run.err;
  }
}

TEST_F(ProgramTest, UnknownLogLevelIsRefusedBeforeTheDataDirectory) {
  // An initialize line waits on input, yet the bad level stops the program first: nothing reaches
  // standard output and data_ is never created.
  const ProgramRun run = run_program({}, {{"ORBELANTH_DATA_DIR", data_.string()}, {"ORBELANTH_LOG", "verbose"}},
                                     std::string(kInitialize) + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: \"ORBELANTH_LOG must be one of debug, info, warn, error\"\n");
  EXPECT_FALSE(std::filesystem::exists(data_));

  // The help text is still printed: the level only matters to a server that runs.
  const ProgramRun usage = run_program({"--help"}, {{"ORBELANTH_LOG", "verbose"}}, "");
  EXPECT_EQ(usage.status, 0);
}

TEST_F(ProgramTest, RawLinesGetTheirExactResponses) {
  // Fifteen lines, the last without a trailing newline yet still answered. The ping without an id
  // and notifications/initialized get no answer, so the run yields thirteen responses.
  const std::string input = std::string("\xEF\xBB\xBF{}\n") +                                        //
                            "{} {}\n" +                                                              //
                            std::string(129, '[') + std::string(129, ']') + "\n" +                   //
                            "{\"a\":\"\xC3\x28\"}\n" +                                               //
                            R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})" "\n" +                 //
                            R"({"jsonrpc":"2.0","id":2,"method":"ping","params":null})" "\n" +       //
                            R"({"jsonrpc":"2.0","id":true,"method":"ping"})" "\n" +                  //
                            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n" +               //
                            R"({"jsonrpc":"2.0","method":"ping"})" "\n" +                            //
                            R"({"jsonrpc":"2.0","id":4,"method":"ping","p":")" + std::string(8'388'608, 'x') +
                            "\"}\n" + kInitialize + "\n" +                                           //
                            R"({"jsonrpc":"2.0","id":5,"method":"initialize"})" "\n" +               //
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +       //
                            R"({"jsonrpc":"2.0","id":"s","method":"nope"})" "\n" +                   //
                            R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}})";
  // The first five lines each get this answer with id null. They are: a three-byte prefix before
  // {}, two objects on one line, 129 nested arrays, a string holding raw escaped bytes, and the id
  // 1e400.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // Answers come in input order and are compared byte for byte, so key order is part of what is
  // checked. Params null gives Invalid parameters with id 2, and id true gives Invalid request
  // with id null. tools/list (id 3) comes before initialize, so it is refused. The oversized line
  // answers with id null although it carries id 4. The second initialize (id 5) is refused, and
  // the unknown method echoes the string id "s".
  const std::string expected =
      parse_error + "\n" + parse_error + "\n" + parse_error + "\n" + parse_error + "\n" + parse_error + "\n" +
      R"({"error":{"code":-32602,"message":"Invalid parameters"},"id":2,"jsonrpc":"2.0"})" "\n"
      R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})" "\n"
      R"({"error":{"code":-32600,"message":"Connection is not initialized"},"id":3,"jsonrpc":"2.0"})" "\n"
      R"({"error":{"code":-32600,"message":"Message too large"},"id":null,"jsonrpc":"2.0"})" "\n"
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"orbelanth-mcp","version":"0.3.0"}}})" "\n"
      R"({"error":{"code":-32600,"message":"Already initialized"},"id":5,"jsonrpc":"2.0"})" "\n"
      R"({"error":{"code":-32601,"message":"Method not found"},"id":"s","jsonrpc":"2.0"})" "\n"
      R"({"error":{"code":-32602,"message":"Unknown tool"},"id":6,"jsonrpc":"2.0"})" "\n";
  const ProgramRun run = run_program({}, env(), input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

// A failed call answers the client with its fixed text; the operator finds the reason on standard
// error, in one warning that names the audit line holding it.
TEST_F(ProgramTest, FailedCallsAreReportedOnStandardErrorWithTheirAuditLine) {
  // Id 2 reaches the query engine and fails on top_k 0. Id 3 has arguments of the wrong type. Id 4
  // names an unknown resource. Id 5 is an ingest call; the count of three warnings shows it
  // produced none.
  const std::string input =
      std::string(kInitialize) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"orbelanth_query","arguments":{"query":"x","top_k":0}}})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"orbelanth_query","arguments":{"top_k":"many"}}})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"orbelanth://nothing"}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"orbelanth_ingest","arguments":{"content":"kept"}}})" "\n";
  const ProgramRun run = run_program({}, env(), input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Query failed or permission denied"), std::string::npos);
  // Warnings belong on standard error only; this text would appear in standard output only if a
  // warning had been written there.
  EXPECT_EQ(run.out.find("failed\","), std::string::npos) << "a warning reached standard output";

  std::vector<nlohmann::json> warnings;
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) {
    // Parsing without exceptions turns a non-JSON line, such as the final Error line, into a
    // discarded value that is not an object, so it is skipped.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("target", "") == "mcp::tools") warnings.push_back(event);
  }
  // The warnings keep request order: failed query, bad arguments, unknown resource.
  ASSERT_EQ(warnings.size(), 3u) << run.err;
  for (const auto& w : warnings) EXPECT_EQ(w["level"], "warn");

  // The query's reason is in audit.jsonl under the sequence the warning names.
  const auto& query = warnings[0];
  EXPECT_EQ(query["message"], "tool call failed");
  EXPECT_EQ(query["fields"]["tool"], "orbelanth_query");
  EXPECT_EQ(query["fields"]["answer"], "Query failed or permission denied");
  ASSERT_TRUE(query["fields"].contains("audit_sequence")) << query.dump();
  std::ifstream audit(data_ / "audit.jsonl");
  bool found = false;
  for (std::string line; std::getline(audit, line);) {
    // This parse throws on a malformed line, so every line of audit.jsonl must be valid JSON for
    // the test to pass.
    const auto event = nlohmann::json::parse(line);
    if (event["sequence"] != query["fields"]["audit_sequence"]) continue;
    found = true;
    EXPECT_EQ(event["outcome"], "failed");
    // The warning's reason equals the error stored in the audit line, so an operator can match the
    // two by sequence.
    EXPECT_EQ(event["metadata"]["error"], query["fields"]["reason"]);
  }
  EXPECT_TRUE(found) << "no audit line " << query["fields"]["audit_sequence"];
  EXPECT_NE(query["fields"]["reason"].get<std::string>().find("top_k"), std::string::npos) << query.dump();

  // Arguments that never reach the engine leave no audit line; the answer is the reason.
  const auto& arguments = warnings[1]["fields"];
  EXPECT_EQ(arguments["tool"], "orbelanth_query");
  EXPECT_FALSE(arguments.contains("audit_sequence"));
  EXPECT_EQ(arguments["reason"], "Invalid query arguments");

  EXPECT_EQ(warnings[2]["message"], "resource read failed");
  EXPECT_EQ(warnings[2]["fields"]["resource"], "orbelanth://nothing");
  EXPECT_EQ(warnings[2]["fields"]["reason"], "Unknown resource");
}

TEST_F(ProgramTest, ClosedOutputIsReportedAfterTheShutdown) {
  // The output pipe has no reader, so the program's writes to standard output fail. It still ends
  // with status 1 and the broken-pipe error as the last line.
  const ProgramRun run = run_program({}, env(), std::string(kInitialize) + "\n", Output::ClosedPipe);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(core::testing::last_line(run.err), R"(Error: Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })");
}

TEST_F(ProgramTest, ClosedStandardOutputNeverLandsInADataFile) {
  // Status 0 here. Every regular file under data_ is searched for "serverInfo", which appears only
  // in the initialize answer and would show up there if a data file had taken descriptor 1.
  const ProgramRun run = run_program({}, env(), std::string(kInitialize) + "\n", Output::ClosedDescriptor);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("serverInfo"), std::string::npos) << entry.path();
  }
}

TEST_F(ProgramTest, EmptyDataDirectoryIsTheWorkingDirectory) {
  // The child changes into this directory before starting, so it must exist before the spawn.
  std::filesystem::create_directories(data_);
  // An empty ORBELANTH_DATA_DIR resolves to the empty path, which the program treats as the
  // working directory, here data_.
  const ProgramRun run = run_program({}, {{"ORBELANTH_DATA_DIR", ""}}, "", Output::Captured, data_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(data_ / "audit.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "graph.wal"));
}

TEST_F(ProgramTest, EndedInputShutsDownCleanly) {
  // Empty input closes standard input immediately. Nothing is answered and the status is 0.
  const ProgramRun run = run_program({}, env(), "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace mcp::main
