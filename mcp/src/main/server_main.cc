/*
 * Runs one server process from start to end: parses the command line, answers usage or version at
 * once, then checks the log level, makes the data directory, opens the audit log, starts the
 * runtime and serves one MCP connection over the given descriptors. Afterwards it requires the
 * connection to have let go of the runtime, shuts the runtime down, and only then reports a
 * serving error, so a failed serve is still followed by shutdown. Each failure comes back as a
 * debug-form string.
 */
#include "mcp/main/server_main.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/audit/audit_sink.h"
#include "core/io/os_error.h"
#include "core/io/posix.h"
#include "core/log/fatal.h"
#include "mcp/connection/mcp_connection.h"
#include "mcp/protocol/dispatcher.h"
#include "mcp/stdio/line_reader.h"
#include "mcp/stdio/stdio_server.h"
#include "runtime/runtime.h"

namespace mcp::main {

namespace {

std::expected<void, std::string> write_text(int fd, std::string_view text) {
  if (auto written = core::io::write_all(fd, std::as_bytes(std::span(text.data(), text.size()))); !written) {
    return std::unexpected(core::io::debug_form(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> run_server(std::span<const std::string> args, const EnvLookup& env, int in_fd,
                                            int out_fd, int stop_fd) {
  auto command = parse_command_line(args);
  if (!command) return std::unexpected(debug_form(command.error()));
  // Written before the environment is read, so usage and version work even with a bad log level or
  // no home directory.
  if (command->kind == CommandKind::Usage) return write_text(out_fd, kUsageText);
  if (command->kind == CommandKind::Version) return write_text(out_fd, kVersionText);

  // Before anything touches the data directory, so a mistyped level changes nothing on disk.
  if (auto checked = check_log_level(env); !checked) return std::unexpected(debug_form(checked.error()));
  auto data_dir = resolve_data_dir(command->data_dir, env);
  if (!data_dir) return std::unexpected(debug_form(data_dir.error()));
  std::error_code ec;
  // An empty path is the working directory, which exists.
  if (!data_dir->empty()) std::filesystem::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(core::io::debug_form(ec));

  auto audit = core::audit::JsonlAuditSink::open(*data_dir / "audit.jsonl");
  if (!audit) return std::unexpected(core::audit::debug_form(audit.error()));
  std::shared_ptr<core::audit::AuditSink> sink = *audit;

  // The hooks hand the connection's audit sink to the ingestion processors and query engines
  // passed through them, so all their entries go to one audit.jsonl.
  auto config =
      runtime::RuntimeConfig::create(*data_dir)
          .with_ingestion_hook([sink](ingestion::processor::IngestionProcessor processor) {
            return std::move(processor).with_audit_sink(sink);
          })
          .with_query_hook([sink](query::engine::QueryEngine engine) { return std::move(engine).with_audit_sink(sink); });
  auto started = runtime::Runtime::start(std::move(config));
  if (!started) return std::unexpected(runtime::debug_form(started.error()));
  auto shared_runtime = std::make_shared<runtime::Runtime>(std::move(*started));

  auto principal = principal_from_environment(env);
  if (!principal) return std::unexpected(debug_form(principal.error()));

  std::expected<void, stdio::StdioError> served;
  {
    auto connection = connection::McpConnection::create(std::move(*principal), shared_runtime).with_audit_sink(sink);
    stdio::LineReader reader(stdio::fd_reader(in_fd, stop_fd));
    // Requests already read but not begun are dropped at a stop, like those still in the pipe.
    reader.stop_when_readable(stop_fd);
    core::log::set_stage("serving");
    served = stdio::serve(reader, stdio::fd_writer(out_fd), connection, protocol::server_services());
  }
  core::log::set_stage("shutting down");

  // A count above one means something still holds the runtime, so it is not shut down under that
  // holder.
  if (shared_runtime.use_count() != 1) return std::unexpected(debug_form(EntryErrc::ActiveConnection));
  runtime::Runtime owned = std::move(*shared_runtime);
  shared_runtime.reset();
  // Checked before the serving result, so a shutdown error is returned in place of a serving
  // error.
  if (auto shut = runtime::Runtime::shutdown(std::move(owned)); !shut) {
    return std::unexpected(runtime::debug_form(shut.error()));
  }
  if (!served) return std::unexpected(stdio::debug_form(served.error()));
  return {};
}

}  // namespace mcp::main
