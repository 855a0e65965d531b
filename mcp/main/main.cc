// The orbelanth-mcp program: an MCP server on standard input and output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "mcp/main/server_main.h"

namespace {

// A host may start the server with a standard descriptor closed; the next file opened would then
// take its number, and protocol output could land in a data file. Each closed one is opened on
// /dev/null before anything else opens a file.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupy_standard_descriptors();
  // A closed output is reported as the write's error, not by a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output carries protocol responses only: every diagnostic goes to standard error.
  core::log::init();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = mcp::main::run_server(args, mcp::main::process_environment(), STDIN_FILENO, STDOUT_FILENO);
  if (!outcome) {
    const std::string line = "Error: " + outcome.error() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  return 0;
}
