/*
 * Checks how QueryEngine is built and configured, using a real repository opened in a temporary
 * directory. Tests create the engine with create and then chain with_audit_sink and
 * with_community_provider; a later call of either replaces the earlier one. A recording sink takes
 * the place of the audit log, so tests can read what record_audit delivered or make every write
 * fail. The stub provider returns no summaries. The last test checks query_audit_event, a free
 * function that builds an event without any engine.
 */
#include "query/engine/query_engine.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace query::engine {
namespace {

using core::audit::AuditErrc;
using core::audit::AuditError;
using core::audit::AuditEvent;
using core::audit::AuditOutcome;

// Appends each event to events. While fail is set it returns an Io error with the text "disk full"
// and stores nothing; the failing-sink test builds its expected message from this same error.
class RecordingSink final : public core::audit::AuditSink {
 public:
  std::expected<void, AuditError> record(AuditEvent event) override {
    if (fail) return std::unexpected(AuditError{AuditErrc::Io, "disk full", {}});
    events.push_back(std::move(event));
    return {};
  }
  bool fail = false;
  std::vector<AuditEvent> events;
};

// Returns an empty summary list for any view and tenant. The builder test compares only this
// provider's pointer, not its output.
class StubProvider final : public CommunityProvider {
 public:
  std::expected<std::vector<storage::community::CommunitySummary>, storage::repo::RepositoryError> communities(
      std::shared_ptr<const storage::repo::GraphView>, const std::optional<std::string>&) override {
    return std::vector<storage::community::CommunitySummary>{};
  }
};

struct QueryEngineTest : ::testing::Test {
  core::testing::TempDir dir;
  // Members initialize in declaration order, so dir exists before this lambda runs and uses its
  // path for the log file and snapshot directory. EXPECT_TRUE records a failed open but does not
  // stop the test.
  std::shared_ptr<storage::repo::Repository> repository = [this] {
    auto opened = storage::repo::Repository::open(
        storage::repo::RepositoryOptions::create(dir.path() / "graph.wal", dir.path() / "snapshots"));
    EXPECT_TRUE(opened.has_value());
    return std::shared_ptr<storage::repo::Repository>(std::move(*opened));
  }();
};

TEST_F(QueryEngineTest, CreateGivesTheDefaults) {
  const QueryEngine engine = QueryEngine::create(repository);
  EXPECT_EQ(engine.repository(), repository);
  EXPECT_TRUE(engine.community_summaries().empty());
  const SemanticCacheSettings cache = engine.semantic_cache_settings();
  EXPECT_TRUE(cache.enabled);
  EXPECT_EQ(cache.capacity, 256u);
  EXPECT_EQ(cache.min_query_chars, 3u);
  EXPECT_EQ(cache.similarity_threshold, 0.6f);
  EXPECT_EQ(cache.eviction, SemanticCacheSettings::Eviction::LeastRecentlyUsed);
  EXPECT_FALSE(cache.ttl_s.has_value());
  EXPECT_EQ(engine.community_provider(), nullptr);
  EXPECT_EQ(engine.audit_sink(), nullptr);
  EXPECT_FALSE(engine.audit_fail_open());
  EXPECT_EQ(engine.audit_failures().failure_count(), 0u);
  // Sends 1001 samples and then finds 1000 latencies in the snapshot. This shows that the default
  // metrics keep at most 1000 stored latencies.
  for (int i = 0; i < 1001; ++i) engine.metrics().record(static_cast<std::uint64_t>(i), false);
  EXPECT_EQ(engine.metrics().snapshot().latencies_us.size(), 1000u);
}

TEST_F(QueryEngineTest, BuildersReplaceWhatWasInstalled) {
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  auto provider = std::make_shared<StubProvider>();
  // Each builder is called twice. The checks below show that only the second sink and the second
  // provider stay installed, and that an event recorded afterwards reaches only the second sink.
  const QueryEngine engine = QueryEngine::create(repository)
                                 .with_audit_sink(first)
                                 .with_audit_sink(second)
                                 .with_community_provider(std::make_shared<StubProvider>())
                                 .with_community_provider(provider);
  EXPECT_EQ(engine.community_provider(), provider);
  ASSERT_TRUE(engine.record_audit(AuditEvent(core::audit::AuditOperation::Query, AuditOutcome::Succeeded)));
  EXPECT_TRUE(first->events.empty());
  EXPECT_EQ(second->events.size(), 1u);
}

TEST_F(QueryEngineTest, RecordAuditWithoutSinkSucceedsAndAFailingSinkFailsClosed) {
  // With no sink installed, record_audit returns success and there is nowhere for the event to go.
  EXPECT_TRUE(QueryEngine::create(repository).record_audit(AuditEvent()).has_value());
  auto sink = std::make_shared<RecordingSink>();
  sink->fail = true;
  const QueryEngine engine = QueryEngine::create(repository).with_audit_sink(sink);
  const auto recorded = engine.record_audit(AuditEvent());
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().code, QueryErrc::AuditRecordFailed);
  // The message is a fixed prefix followed by the sink's own error text from core::audit::message.
  EXPECT_EQ(message(recorded.error()), "audit sink record failed: " +
                                           core::audit::message(AuditError{AuditErrc::Io, "disk full", {}}));
  // A rejected write also adds one to the engine's audit failure counter, which create starts at
  // zero.
  EXPECT_EQ(engine.audit_failures().failure_count(), 1u);
}

TEST(QueryAuditEvent, FillsTheFieldsAndTheErrorOnly) {
  // In both calls the operation is Query and sequence stays 0. An error string becomes the only
  // metadata entry, under the key "error"; with no error, metadata stays empty.
  const AuditEvent failed = query_audit_event(AuditOutcome::Failed, "m", "agent", "t1", std::nullopt, "boom");
  EXPECT_EQ(failed.operation, core::audit::AuditOperation::Query);
  EXPECT_EQ(failed.outcome, AuditOutcome::Failed);
  EXPECT_EQ(failed.sequence, 0u);
  EXPECT_EQ(failed.model_id, "m");
  EXPECT_EQ(failed.actor, "agent");
  EXPECT_EQ(failed.tenant, "t1");
  EXPECT_EQ(failed.snapshot_id, std::nullopt);
  EXPECT_EQ(failed.metadata.size(), 1u);
  EXPECT_EQ(failed.metadata.at("error"), "boom");
  const AuditEvent ok =
      query_audit_event(AuditOutcome::Succeeded, "m", std::nullopt, std::nullopt, "wal-lsn-3", std::nullopt);
  EXPECT_EQ(ok.snapshot_id, "wal-lsn-3");
  EXPECT_TRUE(ok.metadata.empty());
}

}  // namespace
}  // namespace query::engine
