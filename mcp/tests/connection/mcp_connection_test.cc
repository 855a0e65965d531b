/*
 * Tests how McpConnection::create sets up a connection and how with_audit_sink replaces its sink.
 * They also pin the numbers of the three connection states. The sink here is a no-op, because only
 * pointer identity and reference counts are checked.
 */
#include "mcp/connection/mcp_connection.h"

#include <memory>

#include <gtest/gtest.h>

namespace mcp::connection {
namespace {

// Accepts every event and reports success, so a test can install a real sink object without any
// audit output.
class NullSink final : public core::audit::AuditSink {
 public:
  std::expected<void, core::audit::AuditError> record(core::audit::AuditEvent) override { return {}; }
};

TEST(McpConnectionTest, NewConnectionIsNewWithoutSinkAndWithAnEmptyDefaultBudget) {
  const McpConnection c = McpConnection::create(core::access::Principal("agent", "acme"), nullptr);
  EXPECT_EQ(c.state, ConnectionState::New);
  EXPECT_EQ(c.audit, nullptr);
  EXPECT_EQ(c.principal.subject, "agent");
  EXPECT_EQ(c.principal.tenant, "acme");
  ASSERT_NE(c.budget, nullptr);
  EXPECT_TRUE(c.budget->entries().empty());
  // The default budget allows 128 entries, 16,777,216 bytes (16 × 1024 × 1024) and 4096 writes.
  EXPECT_EQ(c.budget->limits().max_entries, 128u);
  EXPECT_EQ(c.budget->limits().max_bytes, 16'777'216u);
  EXPECT_EQ(c.budget->limits().max_writes, 4096u);
}

TEST(McpConnectionTest, InstallingASinkTwiceKeepsOnlyTheSecond) {
  auto first = std::make_shared<NullSink>();
  auto second = std::make_shared<NullSink>();
  McpConnection c = McpConnection::create(core::access::Principal("agent", "acme"), nullptr)
                        .with_audit_sink(first)
                        .with_audit_sink(second);
  EXPECT_EQ(c.audit, second);
  // A use count of 1 means only the local `first` still holds that sink, so the second call
  // replaced it rather than keeping both.
  EXPECT_EQ(first.use_count(), 1) << "the first sink is released";
}

TEST(McpConnectionTest, StatesHaveFixedNumbers) {
  // The numbers are fixed by these checks, so reordering the enumerators breaks this test.
  EXPECT_EQ(static_cast<int>(ConnectionState::New), 0);
  EXPECT_EQ(static_cast<int>(ConnectionState::InitializeAnswered), 1);
  EXPECT_EQ(static_cast<int>(ConnectionState::Initialized), 2);
}

}  // namespace
}  // namespace mcp::connection
