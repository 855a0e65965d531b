/*
 * Starts the server program as a child process and drives it over newline-delimited JSON-RPC on
 * its standard input and output, with standard error appended to a file. When limits are given,
 * `/bin/sh` sets them with `ulimit` and then execs the program. `send` writes whole lines,
 * `receive` buffers reads until a newline, `request` pairs a line with a fresh id and checks that
 * the answer echoes it, and `call_tool` unwraps its result. `kill`, `pause`, `wait_for_exit` and
 * `finish` all record the reaped exit status in `status_`, as 128 + signal when a signal ended the
 * program; once it is set, no later call signals or reaps that pid again.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/testing/spawn_strings.h"

namespace mcp::reliability {

namespace {

using nlohmann::json;

// Clamped at zero because a negative timeout makes `poll` wait without end; a deadline already
// passed gives a zero-timeout poll instead.
std::int64_t remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<std::int64_t>(0, left.count());
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env,
                             std::filesystem::path stderr_path, const ProcessLimits& limits)
    : stderr_path_(std::move(stderr_path)) {
  // A write to a program that was just killed must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // With `O_CLOEXEC` the child keeps only the descriptors duplicated onto 0 and 1. Otherwise it
  // would hold its own input's write end open, and closing `in_` would never give it end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child opens this itself; `O_APPEND` means several processes given the same path add to it
  // rather than overwrite it.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  // Limits go through the shell, which sets them and then becomes the program.
  std::string ulimits;
  // `ulimit -v` and `-s` take KiB, so bytes are shifted right by 10, dropping any remainder:
  // 8388608 bytes becomes 8192.
  if (limits.address_space_bytes) ulimits += "ulimit -v " + std::to_string(*limits.address_space_bytes >> 10) + " && ";
  if (limits.stack_bytes) ulimits += "ulimit -s " + std::to_string(*limits.stack_bytes >> 10) + " && ";
  // The shell counts a file's size in blocks of 512 bytes.
  if (limits.file_size_bytes) ulimits += "ulimit -f " + std::to_string(*limits.file_size_bytes >> 9) + " && ";
  // After `-c script`, the shell's `$0` and `$@` are the program path and its arguments; `exec`
  // replaces the shell, so `pid_` is the server itself and signals reach it directly.
  const std::string set_limits = ulimits + "exec \"$0\" \"$@\"";
  const core::testing::SpawnStrings argv =
      ulimits.empty() ? core::testing::SpawnStrings({ORBELANTH_MCP_PROGRAM, "--data-dir", data_dir.string()})
                      : core::testing::SpawnStrings(
                            {"/bin/sh", "-c", set_limits, ORBELANTH_MCP_PROGRAM, "--data-dir", data_dir.string()});
  const core::testing::SpawnStrings envp(core::testing::clean_environment(env));

  // `posix_spawn` does not search PATH, so `argv[0]` must be a full path, either the program or
  // `/bin/sh`.
  const int spawned = posix_spawn(&pid_, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    // With `pid_` at -1 the process methods do nothing. Writes then fail with EPIPE, since the
    // read end is closed and SIGPIPE is ignored, and `receive` sees end of output.
    pid_ = -1;
  }
}

ServerProcess::~ServerProcess() {
  // A program already reaped is not signalled again; the pipes are closed after the kill.
  if (pid_ > 0 && !status_) kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool ServerProcess::initialize() {
  const auto answer = request("initialize", {{"protocolVersion", "2024-11-05"},
                                             {"capabilities", json::object()},
                                             {"clientInfo", {{"name", "orbelanth-reliability"}, {"version", "1"}}}});
  if (!answer) return false;
  EXPECT_TRUE(answer->contains("result")) << answer->dump();
  return send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

bool ServerProcess::send(const json& message) {
  if (in_ < 0) return false;
  const std::string line = message.dump() + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(in_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero or an error such as EPIPE ends the write; a partial write is continued from `written`.
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<json> ServerProcess::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is checked before polling, because one read can carry several responses and the
    // later ones must be returned without waiting.
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      const std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      // Without exceptions a bad line yields a discarded value, which is still returned after the
      // test is marked failed.
      json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "response is not JSON: " << line;
      return parsed;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // The poll timeout is recomputed from the deadline on each pass, so several partial reads
    // together wait at most `timeout`.
    const int ready = ::poll(&p, 1, static_cast<int>(remaining_ms(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "no response within " << timeout.count() << " ms";
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Output ended: a partial last line was never a response.
      ::close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json> ServerProcess::request(const std::string& method, json params) {
  const std::int64_t id = take_id();
  if (!send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}})) return std::nullopt;
  auto answer = receive();
  if (answer) {
    // A response without an id compares as null and fails the check.
    EXPECT_EQ(answer->value("id", json()), id) << answer->dump();
  }
  return answer;
}

std::optional<json> ServerProcess::call_tool(const std::string& name, json arguments) {
  auto answer = request("tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
  if (!answer) return std::nullopt;
  if (!answer->contains("result")) {
    ADD_FAILURE() << name << ": " << answer->dump();
    return std::nullopt;
  }
  return (*answer)["result"];
}

void ServerProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped, retrying only on EINTR.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, SIGKILL (9) is stored as 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ServerProcess::pause(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_) return false;
  ::kill(pid_, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WUNTRACED reports the group stop, which the kernel completes only once every thread stopped.
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (reaped == pid_) {
      if (WIFSTOPPED(status)) return true;
      // The program ended instead of stopping; its status is kept so that later calls neither
      // signal nor reap it again.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << errno;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void ServerProcess::resume() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGCONT);
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms; a status already recorded is returned at once without calling `waitpid`.
  while (!status_) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << errno;
      return std::nullopt;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

void ServerProcess::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

int ServerProcess::finish() {
  // Closing input first lets the server see end of input and shut down; the wait that follows has
  // no timeout.
  close_input();
  if (pid_ <= 0) return -1;
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

std::string ServerProcess::diagnostics() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  // Reads the whole file on each call, which `wait_for_diagnostic` does every 20 ms.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ServerProcess::wait_for_diagnostic(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (diagnostics().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ToolText tool_text(const json& result) {
  ToolText out;
  // A missing `isError` counts as an error.
  out.is_error = result.value("isError", true);
  const auto content = result.find("content");
  if (content != result.end() && content->is_array() && content->size() == 1 &&
      (*content)[0].value("type", "") == "text") {
    out.text = (*content)[0].value("text", "");
  } else {
    ADD_FAILURE() << "tool result without one text item: " << result.dump();
  }
  return out;
}

std::unique_ptr<ServerProcess> start_initialized(const std::filesystem::path& data_dir,
                                                 const std::map<std::string, std::string>& env,
                                                 std::filesystem::path stderr_path) {
  // Started with default limits, so the program runs without the shell wrapper.
  auto server = std::make_unique<ServerProcess>(data_dir, env, std::move(stderr_path));
  if (!server->initialize()) {
    ADD_FAILURE() << "the server did not answer: " << server->diagnostics();
    return nullptr;
  }
  return server;
}

void stop_orderly(std::unique_ptr<ServerProcess>& server) {
  // The status check and the diagnostics read happen before `reset` destroys the process object.
  EXPECT_EQ(server->finish(), 0) << server->diagnostics();
  server.reset();
}

std::optional<std::uint64_t> snapshot_lsn(const std::string& snapshot_id) {
  constexpr std::string_view kPrefix = "wal-lsn-";
  if (!snapshot_id.starts_with(kPrefix)) return std::nullopt;
  std::uint64_t lsn = 0;
  const char* first = snapshot_id.data() + kPrefix.size();
  const char* last = snapshot_id.data() + snapshot_id.size();
  const auto [end, ec] = std::from_chars(first, last, lsn);
  // Rejects an empty number, trailing characters and values past 64 bits: "wal-lsn-42" gives 42,
  // while "wal-lsn-" and "wal-lsn-42x" give nullopt.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return lsn;
}

}  // namespace mcp::reliability
