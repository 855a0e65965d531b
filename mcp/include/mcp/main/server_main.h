#pragma once

#include <expected>
#include <span>
#include <string>

#include "mcp/main/program_options.h"

namespace mcp::main {

// The server program's main task, in this order; the first failure ends it:
// 1. the command line (usage or version text on `out_fd`, then success, touching no file);
// 2. ORBELANTH_LOG, which must name a log level when set (check_log_level);
// 3. the data directory, created with its parents;
// 4. the audit log "audit.jsonl" in it, shared by the ingestion processor, the query engine and
//    the connection;
// 5. the runtime, started over the data directory;
// 6. the principal from the environment (its failure releases the runtime without a shutdown);
// 7. the connection, served over `in_fd` and `out_fd` until input ends, `stop_fd` (-1: none)
//    becomes readable (see watch_stop_signals), or an I/O error;
// 8. the runtime shut down, once the connection has released it.
// Precedence of failures after serving: another holder of the runtime, then a failed shutdown,
// then the loop's I/O error. The error is returned in the form printed after "Error: ".
// Borrows the descriptors, which stay open and blocking.
[[nodiscard]] std::expected<void, std::string> run_server(std::span<const std::string> args, const EnvLookup& env,
                                                          int in_fd, int out_fd, int stop_fd = -1);

}  // namespace mcp::main
