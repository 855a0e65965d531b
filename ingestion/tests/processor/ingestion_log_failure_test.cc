// Ingests while the graph log or the job log fails (a failed commit, a failed flush and a failed
// enqueue, each put in the log file's path), and ingests whose texts no log reader would accept.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingestion/processor/ingest_keys.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/durable/durable_job_queue.h"
#include "processor/processor_fixture.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_catalog.h"
#include "storage/snapshot/snapshot_id.h"
#include "storage/testing/faulty_wal_file.h"

namespace ingestion::processor {
namespace {

using storage::testing::FaultPlan;
using testing::ProcessorFixture;
using testing::RecordingJobQueue;
using testing::text_request;

class IngestionLogFailureTest : public ProcessorFixture {
 protected:
  // Opens the repository with its log file behind `graph_faults_` and builds the processor with
  // `queue`.
  void open_faulty(std::shared_ptr<jobs::JobQueue> queue, storage::wal::WalOptions wal_options = {}) {
    processor_.reset();
    repo_.reset();
    storage::repo::RepositoryOptions options = repo_options();
    options.wal = wal_options;
    options.log_file_opener = storage::testing::faulty_wal_opener(graph_faults_);
    auto opened = storage::repo::Repository::open(std::move(options));
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    repo_ = std::move(*opened);
    processor_.emplace(IngestionProcessor::create(repo_).with_audit_sink(audit_).with_job_queue(std::move(queue)));
  }
  // Opens "jobs.wal" with its file behind `job_faults_`.
  std::shared_ptr<jobs::durable::DurableJobQueue> open_faulty_queue() {
    auto wal = storage::wal::Wal::open_with_cipher(jobs_path(), {}, std::make_shared<storage::wal::PassThroughCipher>(),
                                                   storage::testing::faulty_wal_opener(job_faults_));
    EXPECT_TRUE(wal.has_value());
    auto opened = jobs::durable::DurableJobQueue::open_log(std::move(*wal), {}, jobs::durable::pool_retry_timer());
    EXPECT_TRUE(opened.has_value());
    announce_rx_.emplace(std::move(opened->announce_rx));
    return opened->queue;
  }

  bool committed(const std::string& text) {
    return repo().lookup_idempotency(tenant_scoped_key("local", "content", text_request(text).content_hash())).has_value();
  }

  std::shared_ptr<FaultPlan> graph_faults_ = std::make_shared<FaultPlan>();
  std::shared_ptr<FaultPlan> job_faults_ = std::make_shared<FaultPlan>();
  std::optional<jobs::durable::AnnounceReceiver> announce_rx_;
};

TEST_F(IngestionLogFailureTest, FailedCommitFailsTheIngestAndItsRetrySucceeds) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open_faulty(queue);
  const std::string text = testing::prose(2500, 1);
  const std::uint64_t before = lsn();

  graph_faults_->fail_next_sync();
  auto failed = ingest(text_request(text));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message(failed.error()), "Storage error: WAL error: IO error: Input/output error");
  EXPECT_FALSE(committed(text));
  EXPECT_EQ(lsn(), before);
  EXPECT_TRUE(queue->jobs().empty());

  // The log recovered: the same request goes through, with its jobs.
  const NodeIds ids = ingest_ok(text_request(text));
  ASSERT_GE(ids.size(), 3u);
  EXPECT_TRUE(committed(text));
  EXPECT_EQ(lsn(), before + 1);
  EXPECT_EQ(queue->jobs().size(), ids.size());
}

TEST_F(IngestionLogFailureTest, FailedFlushFailsTheIngestBeforeAnyJob) {
  // Commits return before their sync here, so the flush is where the log reaches the disk.
  auto queue = std::make_shared<RecordingJobQueue>();
  open_faulty(queue, {.sync_policy = storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{100}}});
  const std::string text = testing::prose(2500, 2);
  const std::uint64_t before = lsn();

  graph_faults_->fail_next_sync();
  auto failed = ingest(text_request(text));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message(failed.error()), "Storage error: WAL error: IO error: Input/output error");
  EXPECT_TRUE(committed(text)) << "the commit returned before the flush";
  EXPECT_EQ(lsn(), before);
  EXPECT_TRUE(queue->jobs().empty());
}

// An ingest's jobs are one write and one sync of the job log, so a failed sync costs all of them:
// the ingest still succeeds, with a warning per node. A retry under the same key finds the chunks
// stored without jobs and enqueues each of them once.
TEST_F(IngestionLogFailureTest, FailedJobLogSyncCostsTheBatchUntilARetry) {
  auto queue = open_faulty_queue();
  open_faulty(jobs::durable::as_job_queue(queue));
  const auto first_request = text_request(testing::prose(2500, 3), "first");
  testing::LogCapture log;

  job_faults_->fail_next_sync();
  const NodeIds first = ingest_ok(first_request);
  ASSERT_GE(first.size(), 3u);
  EXPECT_TRUE(queue->pending().empty());
  const auto warnings = log.with_message("Failed to enqueue job for node");
  ASSERT_EQ(warnings.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(warnings[i].fields.at("node_id"), first[i]);
    EXPECT_EQ(warnings[i].fields.at("error"), "WAL error: IO error: Input/output error");
  }

  const NodeIds second = ingest_ok(text_request(testing::prose(2500, 4)));
  EXPECT_EQ(queue->pending().size(), second.size());

  // The retry owes jobs to the first ingest's chunks only; a second retry owes none.
  const std::uint64_t before = lsn();
  EXPECT_EQ(ingest_ok(first_request), first);
  EXPECT_EQ(ingest_ok(first_request), first);
  EXPECT_EQ(lsn(), before);
  const auto pending_nodes = [](const std::map<std::uint64_t, jobs::durable::JobEnvelope>& pending) {
    NodeIds nodes;
    for (const auto& [id, envelope] : pending) nodes.push_back(jobs::durable::node_of(envelope.job));
    return nodes;
  };
  NodeIds expected = second;
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(pending_nodes(queue->pending()), expected);

  auto reopened = jobs::durable::DurableJobQueue::open(jobs_path(), {});
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(pending_nodes(reopened->queue->pending()), expected);
}

// The jobs a retry owes go to a log that must hold their nodes: a failed flush fails the retry and
// enqueues nothing. The graph log, which had acknowledged a commit it could not sync, stays failed;
// after a restart the next retry enqueues the job.
TEST_F(IngestionLogFailureTest, FailedFlushFailsTheRetryThatOwesJobs) {
  // Commits return before their sync here, so the flush is where the log reaches the disk.
  auto queue = std::make_shared<RecordingJobQueue>();
  const auto request = text_request(testing::prose(2500, 5), "owed");
  open_faulty(queue, {.sync_policy = storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{100}}});
  queue->failing_nodes = {chunk_node_id(tenant_scoped_key("local", "content", request.content_hash()), 0)};
  const NodeIds ids = ingest_ok(request);
  ASSERT_EQ(queue->jobs().size(), ids.size() - 1);
  queue->failing_nodes.clear();

  // Another commit leaves the log with something to sync.
  const std::vector<storage::graph::GraphMutation> other{
      {storage::wal::PutNode{core::model::Node{.id = 7, .embedding = {}, .text = "other", .properties = {}}}}};
  ASSERT_TRUE(repo().commit(other, {}).has_value());
  graph_faults_->fail_next_sync();
  auto failed = ingest(request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message(failed.error()), "Storage error: WAL error: IO error: Input/output error");
  EXPECT_EQ(queue->jobs().size(), ids.size() - 1);

  *graph_faults_ = storage::testing::FaultPlan{};
  open_faulty(queue);
  EXPECT_EQ(ingest_ok(request), ids);
  ASSERT_EQ(queue->jobs().size(), ids.size());
  EXPECT_EQ(queue->jobs().back().node_id, ids[0]);
}

// The snapshot catalog is derived from the log: while neither its journal nor its file can be
// written, every ingest whose frame is durable answers success and has its jobs enqueued, and the
// time-travel entries are written once the catalog can be written again.
TEST_F(IngestionLogFailureTest, CatalogThatCannotBeWrittenFailsNoIngestAndLosesNoJob) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  const auto catalog = storage::snapshot::catalog_path(data_dir() / "graph.wal");
  const std::filesystem::path blocked[] = {storage::snapshot::catalog_journal_path(catalog),
                                           storage::snapshot::catalog_temp_path(catalog)};
  for (const auto& path : blocked) std::filesystem::create_directories(path / "keep");
  const std::uint64_t before = lsn();
  std::size_t nodes = 0;
  for (int i = 0; i < 17; ++i) nodes += ingest_ok(text_request(testing::prose(2500, 100 + i))).size();
  EXPECT_EQ(lsn(), before + 17);
  EXPECT_EQ(queue->jobs().size(), nodes);
  for (const auto& job : queue->jobs()) {
    EXPECT_GT(storage::snapshot::parse_snapshot_id(job.snapshot_id).value_or(0), before);
  }

  for (const auto& path : blocked) std::filesystem::remove_all(path);
  ingest_ok(text_request(testing::prose(2500, 200)));
  auto loaded = storage::snapshot::SnapshotCatalog::load(catalog);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_GE(loaded->entries().size(), 19u);
  EXPECT_EQ(loaded->entries().back().lsn, before + 18);
  for (int i = 0; i < 17; ++i) EXPECT_TRUE(committed(testing::prose(2500, 100 + i)));
}

TEST_F(IngestionLogFailureTest, TextThatIsNotUtf8IsRefusedBeforeAnyWork) {
  auto queue = std::make_shared<RecordingJobQueue>();
  open(queue);
  const std::uint64_t before = lsn();
  core::model::TextRequest with_model;
  with_model.content = "fine";
  with_model.extraction_model_id = "model \xFF";
  const core::model::IngestionRequest refused[] = {text_request("ok \xC3\x28"), text_request("ok", "key \xC3\x28"),
                                                   core::model::IngestionRequest{with_model}};
  for (const auto& request : refused) {
    auto failed = ingest(request);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(message(failed.error()), "Invalid UTF-8 content");
  }
  EXPECT_EQ(lsn(), before);
  EXPECT_TRUE(queue->jobs().empty());
  EXPECT_EQ(processor().in_flight().size(), 0u);

  // The store opens again and takes the next ingest.
  open(queue);
  EXPECT_EQ(ingest_ok(text_request("ok \xC3\xA9")).size(), 1u);
}

}  // namespace
}  // namespace ingestion::processor
