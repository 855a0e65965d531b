#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp::reliability {

// Resource limits a program starts under, each its soft and hard limit alike; absent: the test
// program's own.
struct ProcessLimits {
  std::optional<std::uint64_t> address_space_bytes;  // RLIMIT_AS
  // RLIMIT_STACK, which is also the size of the stack of every thread the program starts.
  std::optional<std::uint64_t> stack_bytes;
  // RLIMIT_FSIZE, a multiple of 512. It holds for the file at `stderr_path` too: lines written past
  // it are lost.
  std::optional<std::uint64_t> file_size_bytes;
};

// One running orbelanth-mcp program, driven as an agent host drives it: JSON-RPC lines written to
// its standard input, response lines read from its standard output. Standard error goes to a file
// (`stderr_path`), so that the program never blocks on it. Not thread-safe.
class ServerProcess {
 public:
  // Starts the program on `data_dir` with an environment holding only PATH and `env`, under
  // `limits`. The program is not yet initialized: call `initialize`.
  ServerProcess(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env,
                std::filesystem::path stderr_path, const ProcessLimits& limits = {});
  // Kills the program if it still runs and reaps it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Sends "initialize" and "notifications/initialized". False when no answer came (the program
  // ended first).
  [[nodiscard]] bool initialize();

  // Writes one line (a newline is added). False when the program no longer reads.
  bool send(const nlohmann::json& message);
  // The next complete response line, parsed; nullopt when output ended (or `timeout` passed)
  // first. A response line that is not JSON fails the calling test.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Sends a request with the next id and returns its response; nullopt when none came.
  std::optional<nlohmann::json> request(const std::string& method, nlohmann::json params);
  // A "tools/call" request: the result object, or nullopt when no response came.
  std::optional<nlohmann::json> call_tool(const std::string& name, nlohmann::json arguments);
  // The id the next `request` uses; pipelined callers take ids with `take_id`.
  std::int64_t take_id() { return next_id_++; }

  // Closes standard input, which starts the program's shutdown once it has answered what it read.
  void close_input();
  // SIGKILL, then reaps the program.
  void kill();
  // Sends `sig` to the program, which goes on running until it ends by itself.
  void signal(int sig);
  // SIGSTOP, then waits up to `timeout` until every thread of the program stands stopped: true
  // then, and it stays so until `resume` or `kill`; a signal sent meanwhile waits, pending, until
  // it goes on. False when it ended first (reaped, as `wait_for_exit` reaps it) or did not stop by
  // then.
  [[nodiscard]] bool pause(std::chrono::milliseconds timeout);
  // SIGCONT: a paused program goes on where it stood.
  void resume();
  // Waits up to `timeout` for the program to end and reaps it: its exit status as `finish` gives
  // it, or nullopt when it still runs. Standard input stays as it is.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Closes standard input and waits for the program to end; its exit status (128 + signal when a
  // signal ended it).
  int finish();
  // Every byte the program wrote to standard error so far.
  std::string diagnostics() const;
  // Waits up to `timeout`, reading standard error every 20 ms, until it holds `text`; false when it
  // did not by then.
  bool wait_for_diagnostic(std::string_view text, std::chrono::milliseconds timeout) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // our end of its standard input
  int out_ = -1;  // our end of its standard output
  std::string buffered_;
  std::filesystem::path stderr_path_;
  std::int64_t next_id_ = 1;
  std::optional<int> status_;
};

// A ServerProcess started on `data_dir` with `env` and initialized; null, after failing the calling
// test with the program's diagnostics, when it does not answer.
std::unique_ptr<ServerProcess> start_initialized(const std::filesystem::path& data_dir,
                                                 const std::map<std::string, std::string>& env,
                                                 std::filesystem::path stderr_path);

// Ends `server` through the end of its input (an orderly stop, which writes the index file and
// folds the catalog), fails the calling test unless it exits with status 0, and drops it.
void stop_orderly(std::unique_ptr<ServerProcess>& server);

// The text of a tool result's single text item and whether it was an error.
struct ToolText {
  bool is_error = true;
  std::string text;
};
ToolText tool_text(const nlohmann::json& result);

// The log position of a "wal-lsn-<n>" snapshot id; nullopt for any other text.
std::optional<std::uint64_t> snapshot_lsn(const std::string& snapshot_id);

}  // namespace mcp::reliability
