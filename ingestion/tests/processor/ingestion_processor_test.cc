/*
 * Exercises the ingestion processor end to end through the fixture. Each test opens a repository
 * and processor, optionally with a recording or durable job queue, and ingests requests as the
 * fixture's principal. It then checks node ids, node properties, idempotency records, the log
 * position from lsn(), queued extraction jobs and audit events. Expected node ids come from
 * chunk_node_id over the tenant-scoped content key, so they follow from the text, tenant and chunk
 * index alone. A test that needs a queue must call open(queue) before its first ingest, because
 * processor() otherwise opens a processor without one.
 */
#include "ingestion/processor/ingestion_processor.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "ingestion/processor/in_flight.h"
#include "ingestion/processor/ingest_keys.h"
#include "jobs/durable/durable_job_queue.h"
#include "processor/processor_fixture.h"

namespace ingestion::processor {
namespace {

using core::audit::AuditEvent;
using core::audit::AuditOutcome;
using testing::ProcessorFixture;
using testing::RecordingJobQueue;
using testing::text_request;

// Adds to the fixture only a way to derive a request's content key, the same key the processor
// writes into each node's content_hash property.
class IngestionProcessorTest : public ProcessorFixture {
 protected:
  // The content key of `request` for the fixture's tenant.
  static std::string content_key(const core::model::IngestionRequest& request) {
    // The tenant "local" matches both the fixture principal's tenant and resource_.tenant; tests
    // that change those must not use this helper for the other tenant.
    return tenant_scoped_key("local", "content", request.content_hash());
  }
};

// A 2500-byte prose text cuts into at least three chunks. Each chunk becomes a node with a
// key-derived id, an embedding and ten properties, and gets one extraction job carrying its text.
TEST_F(IngestionProcessorTest, ChunksBecomeNodesWithKeysProvenanceAndJobs) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  auto request = text_request(testing::prose(2500), "doc-1");
  std::get<core::model::TextRequest>(request.body).metadata = {
      {"source", "web"}, {"tenant", "forged"}, {"content_hash", "forged"}, {"chunk_index", "forged"}};
  const std::string key = content_key(request);
  // A caller's idempotency key lives in its own "key" namespace, apart from the "content"
  // namespace, and both end up mapped to the same ids.
  const std::string scoped_caller_key = tenant_scoped_key("local", "key", "doc-1");

  const NodeIds ids = ingest_ok(request);

  ASSERT_GE(ids.size(), 3u);
  const auto jobs = queue->jobs();
  // One job per node, in chunk order, since jobs[i] is matched against ids[i] below.
  ASSERT_EQ(jobs.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ids[i], chunk_node_id(key, i));
    auto node = repo().get_node(ids[i]);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->embedding.size(), 768u);
    const auto& p = node->properties;
    // Ten properties in all: the seven checked below plus three not asserted here.
    EXPECT_EQ(p.size(), 10u);
    EXPECT_EQ(p.at("source"), "web");
    EXPECT_EQ(p.at("tenant"), "local");
    EXPECT_EQ(p.at("content_hash"), key);
    EXPECT_EQ(p.at("idempotency_key"), scoped_caller_key);
    EXPECT_EQ(p.at("embedding_model_id"), "embedding-default-v1");
    EXPECT_EQ(p.at("chunk_index"), std::to_string(i));
    EXPECT_EQ(p.at("chunk_strategy"), "character");

    EXPECT_EQ(jobs[i].node_id, ids[i]);
    EXPECT_EQ(jobs[i].content, node->text);
    EXPECT_EQ(jobs[i].model_id, "divudov-uver@1.0.0");
    // Jobs carry the snapshot id current after the ingest, so they are enqueued after the commit.
    EXPECT_EQ(jobs[i].snapshot_id, repo().current_snapshot_id());
  }
  EXPECT_EQ(repo().lookup_idempotency(key), ids);
  EXPECT_EQ(repo().lookup_idempotency(scoped_caller_key), ids);
}

// Identical text without a caller key finds its content key already recorded and returns the
// stored ids. Neither the log position nor the job count moves, yet both calls are audited as
// successes.
TEST_F(IngestionProcessorTest, RepeatedIngestReturnsTheSameIdsAndCommitsNothing) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  const NodeIds first = ingest_ok(text_request(testing::prose(2500)));
  // lsn() parses the current snapshot id; it changes only when a commit logs a frame, so equality
  // later means nothing was written.
  const std::uint64_t lsn_after_first = lsn();
  const std::size_t jobs_after_first = queue->jobs().size();

  EXPECT_EQ(ingest_ok(text_request(testing::prose(2500))), first);

  EXPECT_EQ(lsn(), lsn_after_first);
  EXPECT_EQ(queue->jobs().size(), jobs_after_first);
  const auto events = audit_->events();
  ASSERT_EQ(events.size(), 2u);
  for (const AuditEvent& e : events) EXPECT_EQ(e.outcome, AuditOutcome::Succeeded);
}

TEST_F(IngestionProcessorTest, AFoundIdempotencyKeyWinsAndANewKeyIsNotRecorded) {
  const NodeIds first = ingest_ok(text_request("first text", "k1"));
  const std::uint64_t lsn_after_first = lsn();

  // Another text under the same key: the first ingest's ids; the text is not ingested.
  EXPECT_EQ(ingest_ok(text_request("second text", "k1")), first);
  // The second text's content key stays unrecorded, so its chunks were never committed.
  EXPECT_EQ(repo().lookup_idempotency(content_key(text_request("second text"))), std::nullopt);
  // The same text under a new key: the earlier ids; the new key is not recorded.
  EXPECT_EQ(ingest_ok(text_request("first text", "k2")), first);
  EXPECT_EQ(repo().lookup_idempotency(tenant_scoped_key("local", "key", "k2")), std::nullopt);
  // Neither later call moved the log: a found key is answered without any commit.
  EXPECT_EQ(lsn(), lsn_after_first);
}

// The same text under another tenant yields different ids, because the content key, and the ids
// derived from it, are scoped by tenant.
TEST_F(IngestionProcessorTest, EachTenantGetsItsOwnNodes) {
  const NodeIds local = ingest_ok(text_request("shared text"));
  // Principal and resource both move to tenant "other"; leaving them on different tenants would be
  // refused as a tenant boundary violation, as in the audit cases below.
  principal_ = core::access::Principal("agent-9", "other").with_roles({"ingestor"});
  resource_.tenant = "other";
  const NodeIds other = ingest_ok(text_request("shared text"));
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(local, other);
  EXPECT_EQ(repo().get_node(other[0])->properties.at("tenant"), "other");
}

TEST_F(IngestionProcessorTest, WithoutTenantTheBareKeysAreUsed) {
  // With no tenant and the other optional arguments empty, the unscoped content hash is the key
  // and no tenant property is written.
  auto ids = processor().ingest_document(text_request("abc"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ids.has_value()) << message(ids.error());
  // The expected id and hash are fixed values for the text "abc", so any change to hashing or id
  // derivation fails here.
  EXPECT_EQ(*ids, NodeIds{13759622904622199232ull});
  const auto node = repo().get_node(13759622904622199232ull);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->properties.at("content_hash"), "079c78de91949fcda96e4e0c8427e71e4dc90fe78da365a3340a247df7053ff8");
  EXPECT_FALSE(node->properties.contains("tenant"));
}

// An empty text yields no chunks. The first ingest still records an empty id list under both its
// content key and its caller key, so a repeat can find it.
TEST_F(IngestionProcessorTest, AnEmptyTextRecordsAnEmptyList) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  EXPECT_EQ(ingest_ok(text_request("", "empty-key")), NodeIds{});
  EXPECT_EQ(repo().lookup_idempotency(content_key(text_request(""))), NodeIds{});
  EXPECT_EQ(repo().lookup_idempotency(tenant_scoped_key("local", "key", "empty-key")), NodeIds{});
  // Read after the first ingest, so the check below covers only the repeat, which finds the empty
  // record and neither commits nor enqueues.
  const std::uint64_t lsn_after_first = lsn();

  EXPECT_EQ(ingest_ok(text_request("")), NodeIds{});
  EXPECT_EQ(lsn(), lsn_after_first);
  EXPECT_TRUE(queue->jobs().empty());
}

// The first ingest is held inside its first enqueue, after its commit: a second ingest of the same
// key meanwhile is refused, and once the first ends the key is free and its records answer.
TEST_F(IngestionProcessorTest, ASecondIngestOfARunningKeyIsRefused) {
  auto queue = std::make_shared<RecordingJobQueue>();
  // hold is set before any ingest, so the first ingest's first enqueue blocks until release().
  queue->hold();
  open(queue);
  const std::string key = tenant_scoped_key("local", "key", "held");

  std::expected<NodeIds, IngestionError> first;
  // The first ingest runs on its own thread because it blocks inside the queue. If an assertion
  // returns early, the jthread's destructor joins it, which waits out the queue's kTimeout.
  std::jthread runner([&] { first = ingest(text_request(testing::prose(2500), "held")); });
  ASSERT_TRUE(queue->wait_entered());
  // Once the enqueue is entered, the first ingest still holds its caller key in the in-flight set.
  EXPECT_TRUE(processor().in_flight().contains(key));

  // A different text under the held key is refused rather than answered from records, as long as
  // the key is in flight.
  auto second = ingest(text_request("another text", "held"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, IngestionErrc::IdempotencyConflict);
  EXPECT_EQ(message(second.error()), "Idempotency conflict: processing already in progress for key " + key);
  // Another key runs meanwhile.
  EXPECT_TRUE(ingest(text_request("unrelated text")).has_value());

  queue->release();
  runner.join();
  ASSERT_TRUE(first.has_value()) << message(first.error());
  // After release, the first ingest finishes and removes its key from the in-flight set.
  EXPECT_EQ(processor().in_flight().size(), 0u);
  const std::size_t jobs = queue->jobs().size();
  const std::uint64_t settled = lsn();
  // The same call now succeeds from the key's record with the first ids, adding no jobs and no
  // commit.
  EXPECT_EQ(ingest_ok(text_request("another text", "held")), *first);
  EXPECT_EQ(queue->jobs().size(), jobs);
  EXPECT_EQ(lsn(), settled);

  const auto events = audit_->events();
  // Four events: the first ingest, the refusal, the unrelated ingest and the final repeat. Only
  // the refusal is Failed, and its audit error equals the returned message.
  ASSERT_EQ(events.size(), 4u);
  std::size_t failed = 0;
  for (const AuditEvent& e : events) {
    if (e.outcome != AuditOutcome::Failed) continue;
    ++failed;
    EXPECT_EQ(e.metadata.at("error"), message(second.error()));
  }
  EXPECT_EQ(failed, 1u);
}

// Identical ingests started together: each returns the ids or is refused as in flight, and exactly
// one of them commits.
TEST(InFlightSet, HoldsManyMoreKeysThanItStartsWith) {
  // 5000 distinct keys must all insert. A repeat of a present key returns false, and erasing every
  // even key leaves exactly the 2500 odd ones.
  InFlightSet set;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.try_insert("key-" + std::to_string(i))) << i;
  EXPECT_EQ(set.size(), 5000u);
  EXPECT_FALSE(set.try_insert("key-4321"));
  for (int i = 0; i < 5000; i += 2) set.erase("key-" + std::to_string(i));
  EXPECT_EQ(set.size(), 2500u);
  EXPECT_FALSE(set.contains("key-0"));
  EXPECT_TRUE(set.contains("key-4999"));
}

// Eight threads ingest the same 5000-byte text together. Each returns the full six key-derived ids
// or is refused as in flight, and lsn rises by exactly one, so exactly one commit happened.
TEST_F(IngestionProcessorTest, IdenticalIngestsRacingCommitOnce) {
  constexpr int kThreads = 8;
  const std::string text = testing::prose(5000);
  const std::string key = content_key(text_request(text));
  const std::uint64_t lsn_before = lsn();

  std::vector<std::expected<NodeIds, IngestionError>> results(kThreads);
  {
    // The latch holds every thread until all eight have arrived, so their ingests overlap as much
    // as possible.
    std::latch start(kThreads);
    // The threads live inside this block, so the jthreads join at its end, before results is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = ingest(text_request(text));
      });
    }
  }

  std::size_t succeeded = 0;
  for (const auto& r : results) {
    if (r.has_value()) {
      ++succeeded;
      ASSERT_EQ(r->size(), 6u);
      for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], chunk_node_id(key, i));
    } else {
      EXPECT_EQ(r.error().code, IngestionErrc::IdempotencyConflict);
    }
  }
  EXPECT_GE(succeeded, 1u);
  EXPECT_EQ(lsn(), lsn_before + 1);
  // Every call, success or refusal, leaves exactly one audit event.
  EXPECT_EQ(audit_->events().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(processor().in_flight().size(), 0u);
}

// A file request of type application/zip, which the processor refuses as an unsupported content
// type in the audit test below.
core::model::IngestionRequest zip_file() {
  core::model::FileRequest file;
  file.filename = "archive.tar.gz";
  file.mime_type = "application/zip";
  file.content = {1, 2, 3};
  return core::model::IngestionRequest{std::move(file)};
}

// Four calls: allowed, lacking the Ingest grant, crossing tenants, and an unsupported file. Each
// must leave one Ingest audit event naming the actor, the principal's tenant and the request's
// embedding model, with no snapshot id. The failing calls must leave the log and the in-flight set
// untouched.
TEST_F(IngestionProcessorTest, EveryCallLeavesExactlyOneAuditEvent) {
  struct Case {
    const char* name;
    const char* role;
    const char* resource_tenant;
    bool zip;
    AuditOutcome outcome;
    IngestionErrc code;  // when the call fails
    const char* error;   // "" when it succeeds
  };
  const Case kCases[] = {
      {"allowed", "ingestor", "local", false, AuditOutcome::Succeeded, IngestionErrc::Storage, ""},
      {"no grant", "reader", "local", false, AuditOutcome::Denied, IngestionErrc::Authorization,
       "permission denied for action Ingest"},
      {"other tenant", "admin", "elsewhere", false, AuditOutcome::Denied, IngestionErrc::Authorization,
       "tenant boundary violation: principal tenant local cannot access elsewhere"},
      {"failed", "admin", "local", true, AuditOutcome::Failed, IngestionErrc::UnsupportedContentType,
       "Unsupported content type: application/zip"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The principal's tenant stays "local", so the audit tenant is "local" even when the resource
    // tenant differs.
    principal_ = core::access::Principal("agent-7", "local").with_roles({c.role});
    resource_.tenant = c.resource_tenant;
    auto request = c.zip ? zip_file() : text_request(std::string("text of ") + c.name);
    // Sets embedding_model_id on whichever body variant the request holds, so the audit's model_id
    // is checked for text and file requests alike, refused ones included.
    std::visit([](auto& body) { body.embedding_model_id = "embed-x"; }, request.body);
    const std::size_t before = audit_->events().size();
    const std::uint64_t lsn_before = lsn();

    auto result = ingest(std::move(request));

    const auto events = audit_->events();
    ASSERT_EQ(events.size(), before + 1);
    const AuditEvent& e = events.back();
    EXPECT_EQ(e.operation, core::audit::AuditOperation::Ingest);
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.actor, "agent-7");
    EXPECT_EQ(e.tenant, "local");
    EXPECT_EQ(e.model_id, "embed-x");
    EXPECT_EQ(e.snapshot_id, std::nullopt);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(result.has_value());
      EXPECT_TRUE(e.metadata.empty());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(e.metadata.at("error"), c.error);
    // Only a refusal's returned message carries the "Authorization error: " prefix; the audit
    // metadata stores the bare reason.
    if (c.outcome == AuditOutcome::Denied) {
      EXPECT_EQ(message(result.error()), std::string("Authorization error: ") + c.error);
    }
    EXPECT_EQ(lsn(), lsn_before);
    EXPECT_EQ(processor().in_flight().size(), 0u);
  }
}

// With the audit sink failing, the ingest is still committed (its content key is recorded), but
// the call returns the audit error and the processor counts one failure.
TEST_F(IngestionProcessorTest, AFailedAuditWriteFailsACompleteIngest) {
  audit_->failing = true;
  const auto request = text_request("audited text");

  auto done = ingest(request);
  ASSERT_FALSE(done.has_value());
  // rfind at position 0 is a prefix test: the message must start with the audit failure text.
  EXPECT_EQ(message(done.error()).rfind("Audit sink record failed: audit io error: ", 0), 0u) << message(done.error());
  EXPECT_TRUE(repo().lookup_idempotency(content_key(request)).has_value());
  EXPECT_EQ(processor().audit_failures().failure_count(), 1u);

  // A refusal stays the refusal.
  principal_ = core::access::Principal("agent-7", "local").with_roles({"reader"});
  // When a refusal's audit also fails, the caller still gets the authorization error, and the
  // failure count still rises.
  auto refused = ingest(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, IngestionErrc::Authorization);
  EXPECT_EQ(processor().audit_failures().failure_count(), 2u);
}

// Chunk 1's enqueue fails. The ingest still succeeds, every other chunk gets its job, and exactly
// one Warn log entry names the node and the queue's error.
TEST_F(IngestionProcessorTest, AFailedEnqueueIsLoggedAndTheOtherJobsGoOn) {
  const auto request = text_request(testing::prose(2500));
  // Chunk ids depend only on the content key and the index, so the id to fail can be computed
  // before ingesting.
  const std::uint64_t lost = chunk_node_id(content_key(request), 1);
  auto queue = std::make_shared<RecordingJobQueue>();
  queue->failing_nodes = {lost};
  open(queue);
  // The capture must exist before the ingest for it to record the warning.
  testing::LogCapture log;

  const NodeIds ids = ingest_ok(request);

  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(queue->jobs().size(), ids.size() - 1);
  for (const auto& job : queue->jobs()) EXPECT_NE(job.node_id, lost);
  const auto warnings = log.with_message("Failed to enqueue job for node");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "ingestion::processor");
  EXPECT_EQ(warnings[0].fields.at("node_id"), lost);
  EXPECT_EQ(warnings[0].fields.at("error"), "queue is closed");
}

// The embedding model comes from embedding_model_id, else model_id, else the default. The jobs'
// extraction model comes from extraction_model_id, else the processor's default, which
// set_default_extraction_model replaces.
TEST_F(IngestionProcessorTest, ModelsComeFromTheRequestOrTheDefaults) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  EXPECT_EQ(processor().default_embedding_model_id(), "embedding-default-v1");
  EXPECT_EQ(processor().default_extraction_model_id(), "divudov-uver@1.0.0");
  processor().set_default_extraction_model("extractor@2");
  EXPECT_EQ(processor().default_extraction_model_id(), "extractor@2");
  EXPECT_EQ(processor().embedding_model_for(text_request("no model")), "embedding-default-v1");

  auto named = text_request("named models");
  auto& text = std::get<core::model::TextRequest>(named.body);
  text.model_id = "general";
  text.extraction_model_id = "special@1";
  EXPECT_EQ(processor().embedding_model_for(named), "general");
  text.embedding_model_id = "embedder";
  EXPECT_EQ(processor().embedding_model_for(named), "embedder");
  const NodeIds named_ids = ingest_ok(named);
  ingest_ok(text_request("default models"));

  const auto jobs = queue->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Jobs arrive in ingest order: the named request's single chunk with its own extractor, then the
  // other request's with the replaced default.
  EXPECT_EQ(jobs[0].model_id, "special@1");
  EXPECT_EQ(jobs[1].model_id, "extractor@2");
  EXPECT_EQ(repo().get_node(named_ids[0])->properties.at("embedding_model_id"), "embedder");
}

// Ingesting into a session writes nodes only into that session. The log does not move, no content
// key is recorded and no jobs are queued, and a repeat into the same session returns the same ids.
TEST_F(IngestionProcessorTest, SessionWritesStayInTheSession) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  const auto request = text_request(testing::prose(2500));
  const std::uint64_t lsn_before = lsn();
  const auto write = [&](core::model::IngestionRequest r, std::string session) {
    return processor().ingest_into_session_as(std::move(r), std::move(session), principal_, policy_, resource_);
  };

  auto ids = write(request, "s1");
  ASSERT_TRUE(ids.has_value()) << message(ids.error());
  auto again = write(request, "s1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ids);
  // Session nodes still get the content-key-derived ids.
  EXPECT_EQ(ids->front(), chunk_node_id(content_key(request), 0));

  // The owner pairs the principal's actor and tenant, and reading with it must find s1.
  const storage::session::SessionOwner owner{"agent-7", "local"};
  auto session = repo().read_session("s1", &owner);
  // read_session returns an expected holding an optional; both layers must hold a value for the
  // session to exist.
  ASSERT_TRUE(session.has_value() && session->has_value());
  EXPECT_EQ((*session)->nodes.size(), ids->size());
  EXPECT_EQ(lsn(), lsn_before);
  EXPECT_EQ(repo().lookup_idempotency(content_key(request)), std::nullopt);
  EXPECT_TRUE(queue->jobs().empty());

  // Another principal of the tenant may not write into it.
  principal_ = core::access::Principal("intruder", "local").with_roles({"admin"});
  auto refused = write(request, "s1");
  ASSERT_FALSE(refused.has_value());
  // The ownership refusal surfaces as a storage error and is audited as Failed, not Denied.
  EXPECT_EQ(message(refused.error()), "Storage error: Session access denied: s1");
  EXPECT_EQ(audit_->events().back().outcome, AuditOutcome::Failed);

  // An empty text writes nothing, so no session is made.
  EXPECT_EQ(write(text_request(""), "s2"), NodeIds{});
  // A session that was never made comes back as a value holding nullopt, not as an error.
  auto absent = repo().read_session("s2", nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// Every chunk carries a copy of the metadata and the commit writes all of them into one log frame.
// A request whose copies alone would pass the frame size limit is refused before any is made, on
// both paths; one whose text is long but whose chunks are few is not.
TEST_F(IngestionProcessorTest, MetadataTimesChunksPastTheFrameLimitIsRefusedUpFront) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  const auto request = [](std::size_t text_bytes) {
    core::model::TextRequest text;
    text.content = testing::prose(text_bytes);
    // One metadata value of 1 << 20 bytes (1 MiB), which every chunk would copy.
    text.metadata = {{"notes", std::string(std::size_t{1} << 20, 'n')}};
    return core::model::IngestionRequest{std::move(text)};
  };
  const std::uint64_t lsn_before = lsn();
  // About 4,700 chunks of about 1,000 characters, each with over a MiB of metadata: over 4 GiB.
  const auto too_large = request(4'600'000);
  const IngestionError expected{IngestionErrc::TooLarge, {}};
  // Both entry points, ingest_as and ingest_into_session_as, refuse the same request with the same
  // error.
  EXPECT_EQ(ingest(too_large), std::unexpected(expected));
  EXPECT_EQ(processor().ingest_into_session_as(too_large, "s1", principal_, policy_, resource_),
            std::unexpected(expected));
  // The last event is the session call's, so its refusal is audited with this reason.
  EXPECT_EQ(audit_->events().back().metadata.at("error"),
            "Request too large: its metadata repeated in every chunk exceeds the log frame size limit");
  // No commit, no content record, no session, no jobs and an empty in-flight set: the check runs
  // before any write or key claim.
  EXPECT_EQ(lsn(), lsn_before);
  EXPECT_EQ(repo().lookup_idempotency(content_key(too_large)), std::nullopt);
  auto session = repo().read_session("s1", nullptr);
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->has_value());
  EXPECT_TRUE(queue->jobs().empty());
  EXPECT_EQ(processor().in_flight().size(), 0u);

  // More bytes of text than the limit allows chunks, but only a few chunks: accepted.
  const auto few_chunks = request(8'000);
  const NodeIds ids = ingest_ok(few_chunks);
  EXPECT_EQ(ids.size(), queue->jobs().size());
  // Ids and jobs match one to one, and more than one chunk confirms the megabyte of metadata was
  // copied several times and still fit.
  EXPECT_GT(ids.size(), 1u);
}

// With a durable queue, jobs outlive the processor. Reopening the queue file finds one pending
// ExtractEntities job per node, in node order, with the node's text, the default extraction model
// and the snapshot after the ingest.
TEST_F(IngestionProcessorTest, TheDurableQueueHoldsOneJobPerNode) {
  const auto open_queue = [&] {
    auto opened = jobs::durable::DurableJobQueue::open(jobs_path(), {});
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  };
  {
    auto queue = open_queue();
    // After this block only the processor keeps the queue, so it is closed when open() below
    // replaces the processor, and the file can be reopened.
    open(jobs::durable::as_job_queue(queue.queue));
  }
  const NodeIds ids = ingest_ok(text_request(testing::prose(2500)));
  const std::string snapshot_id = repo().current_snapshot_id();
  open();  // drops the processor, and with it the queue

  auto reopened = open_queue();
  const auto pending = reopened.queue->pending();
  ASSERT_EQ(pending.size(), ids.size());
  std::size_t i = 0;
  // Pending jobs come back in enqueue order, which is chunk order, so the running index i matches
  // ids.
  for (const auto& [id, envelope] : pending) {
    SCOPED_TRACE(i);
    const auto& job = std::get<jobs::durable::ExtractEntities>(envelope.job.kind);
    EXPECT_EQ(job.node_id, ids[i]);
    EXPECT_EQ(job.content, repo().get_node(ids[i])->text);
    EXPECT_EQ(job.model_id, "divudov-uver@1.0.0");
    EXPECT_EQ(job.snapshot_id, snapshot_id);
    ++i;
  }
}

}  // namespace
}  // namespace ingestion::processor
