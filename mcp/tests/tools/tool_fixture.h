#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/audit/audit_sink.h"
#include "core/testing/temp_dir.h"
#include "mcp/connection/mcp_connection.h"
#include "mcp/tools/tool_outcome.h"
#include "runtime/runtime.h"

namespace mcp::tools::testing {

// Keeps every event it is given, or refuses them all while `fail` is set.
class RecordingAuditSink final : public core::audit::AuditSink {
 public:
  std::expected<void, core::audit::AuditError> record(core::audit::AuditEvent event) override {
    std::lock_guard lock(mu_);
    if (fail) return std::unexpected(core::audit::AuditError{core::audit::AuditErrc::Io, "disk gone"});
    events_.push_back(std::move(event));
    return {};
  }
  std::vector<core::audit::AuditEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::vector<core::audit::AuditEvent> events_;
};

// A started runtime without extraction, its processor auditing into `ingest_audit`, and a
// connection of the admin "agent" of tenant "acme" auditing into `mcp_audit`.
class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    auto config = runtime::RuntimeConfig::create(dir_.path() / "data")
                      .with_ingestion_hook([sink = ingest_audit](ingestion::processor::IngestionProcessor p) {
                        return std::move(p).with_audit_sink(sink);
                      });
    config.extraction_enabled = false;
    auto started = runtime::Runtime::start(std::move(config));
    EXPECT_TRUE(started.has_value());
    runtime_ = std::make_shared<runtime::Runtime>(std::move(*started));
    connection_ = connection::McpConnection::create(core::access::Principal("agent", "acme").with_roles({"admin"}),
                                                    runtime_)
                      .with_audit_sink(mcp_audit);
  }

  ~ToolTest() override {
    connection_.runtime.reset();
    if (runtime_.use_count() == 1) {
      EXPECT_TRUE(runtime::Runtime::shutdown(std::move(*runtime_)).has_value());
    }
  }

  // The principal loses every role: no tool is allowed to it.
  void drop_roles() { connection_.principal = core::access::Principal("agent", "acme"); }

  storage::repo::Repository& repo() { return *runtime_->repository; }

  static nlohmann::json args(const char* text) { return nlohmann::json::parse(text); }

  core::testing::TempDir dir_;
  std::shared_ptr<RecordingAuditSink> ingest_audit = std::make_shared<RecordingAuditSink>();
  std::shared_ptr<RecordingAuditSink> mcp_audit = std::make_shared<RecordingAuditSink>();
  std::shared_ptr<runtime::Runtime> runtime_;
  connection::McpConnection connection_;
};

}  // namespace mcp::tools::testing
