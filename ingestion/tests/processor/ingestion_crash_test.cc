// A process killed between an ingest's commit and the enqueue of its extraction jobs: after the
// restart the committed chunks are in the graph and their records answer a retry, and only the jobs
// that reached the job log before the kill are there. A retry under the same idempotency key then
// enqueues the jobs of exactly the chunks the job log never held, once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/test_child.h"
#include "ingestion/processor/ingest_keys.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/durable/durable_job_queue.h"
#include "processor/processor_fixture.h"

namespace ingestion::processor {
namespace {

using testing::ProcessorFixture;
using testing::text_request;

constexpr std::string_view kKey = "cut-ingest";

// Passes on the first `kill_at` jobs of a batch, as a write that a crash cut after them would
// leave them, then kills the process with SIGKILL before the rest.
class KillingJobQueue final : public jobs::JobQueue {
 public:
  KillingJobQueue(std::shared_ptr<jobs::JobQueue> inner, std::size_t kill_at)
      : inner_(std::move(inner)), kill_at_(kill_at) {}

  std::expected<void, core::error::OpaqueError> enqueue(jobs::durable::Job job) override {
    return inner_->enqueue(std::move(job));
  }
  std::vector<std::expected<void, core::error::OpaqueError>> enqueue_many(std::vector<jobs::durable::Job> jobs) override {
    jobs.resize(std::min(kill_at_, jobs.size()));
    if (!jobs.empty()) (void)inner_->enqueue_many(std::move(jobs));
    ::kill(::getpid(), SIGKILL);
    return {};
  }
  std::vector<std::uint64_t> nodes_without_jobs(std::span<const std::uint64_t> node_ids) const override {
    return inner_->nodes_without_jobs(node_ids);
  }

 private:
  std::shared_ptr<jobs::JobQueue> inner_;
  std::size_t kill_at_;
};

class IngestionCrashTest : public ProcessorFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  const std::string kept_text_ = testing::prose(2500, 1);
  const std::string cut_text_ = testing::prose(5000, 2);

  // In a child process, over the parent's data directory `dir`: ingests the kept text with every
  // job enqueued, then the cut text through a queue that kills the process after its first
  // `kill_at` jobs. Exits with a status >= 2 on an unexpected failure.
  [[noreturn]] void run_child(std::size_t kill_at, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir_.path());  // the child works in the parent's directory
    auto opened = storage::repo::Repository::open(
        storage::repo::RepositoryOptions::create(dir / "graph.wal", dir / "snapshots"));
    if (!opened) ::_exit(2);
    std::shared_ptr<storage::repo::Repository> repo = std::move(*opened);
    auto queue = jobs::durable::DurableJobQueue::open(dir / jobs_path().filename(), {});
    if (!queue) ::_exit(3);
    const auto durable = jobs::durable::as_job_queue(queue->queue);
    const auto whole = IngestionProcessor::create(repo).with_job_queue(durable);
    if (!whole.ingest_as(text_request(kept_text_), principal_, policy_, resource_)) ::_exit(4);
    const auto cut = IngestionProcessor::create(repo).with_job_queue(std::make_shared<KillingJobQueue>(durable, kill_at));
    const auto done = cut.ingest_as(text_request(cut_text_, std::string(kKey)), principal_, policy_, resource_);
    ::_exit(done ? 5 : 6);
  }

  // The ids recorded under the content key of `text`, which must be recorded; each must be a node.
  NodeIds recorded_ids(const std::string& text) {
    const std::string key = tenant_scoped_key("local", "content", text_request(text).content_hash());
    const auto ids = repo().lookup_idempotency(key);
    EXPECT_TRUE(ids.has_value());
    for (std::size_t i = 0; ids && i < ids->size(); ++i) {
      EXPECT_EQ((*ids)[i], chunk_node_id(key, i));
      EXPECT_TRUE(repo().get_node((*ids)[i]).has_value()) << i;
    }
    return ids.value_or(NodeIds{});
  }

  // The nodes of the pending jobs of `queue`, in job id order.
  static NodeIds queued_nodes(const jobs::durable::DurableJobQueue& queue) {
    NodeIds nodes;
    for (const auto& [id, envelope] : queue.pending()) nodes.push_back(jobs::durable::node_of(envelope.job));
    return nodes;
  }
};

TEST_P(IngestionCrashTest, ARetryAfterAKillMakesTheMissingJobsOnce) {
  const std::size_t kill_at = GetParam();
  if (const auto role = core::testing::test_child_role()) run_child(kill_at, *role);
  const pid_t child = core::testing::spawn_test_child(data_dir().string());
  ASSERT_GE(child, 0);
  const auto ended = core::testing::wait_for_test_child(child, std::chrono::seconds(120));
  ASSERT_TRUE(ended.has_value()) << "the child did not end";
  const int status = *ended;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;

  auto queue = jobs::durable::DurableJobQueue::open(jobs_path(), {});
  ASSERT_TRUE(queue.has_value());
  open(jobs::durable::as_job_queue(queue->queue));
  const NodeIds kept = recorded_ids(kept_text_);
  const NodeIds cut = recorded_ids(cut_text_);
  ASSERT_GE(kept.size(), 3u);
  ASSERT_GE(cut.size(), 6u);
  NodeIds expected = kept;
  expected.insert(expected.end(), cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(kill_at));
  EXPECT_EQ(queued_nodes(*queue->queue), expected);

  // The retry writes nothing to the graph and owes nothing to the kept chunks.
  const std::uint64_t recovered = lsn();
  EXPECT_EQ(ingest_ok(text_request(cut_text_, std::string(kKey))), cut);
  EXPECT_EQ(ingest_ok(text_request(kept_text_)), kept);
  EXPECT_EQ(lsn(), recovered);
  expected.insert(expected.end(), cut.begin() + static_cast<std::ptrdiff_t>(kill_at), cut.end());
  EXPECT_EQ(queued_nodes(*queue->queue), expected);

  // A second retry finds every job held, and the log agrees after a reopen.
  EXPECT_EQ(ingest_ok(text_request(cut_text_, std::string(kKey))), cut);
  EXPECT_EQ(queued_nodes(*queue->queue), expected);
  queue->queue.reset();
  open();
  auto reopened = jobs::durable::DurableJobQueue::open(jobs_path(), {});
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(queued_nodes(*reopened->queue), expected);
}

INSTANTIATE_TEST_SUITE_P(KillAt, IngestionCrashTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "Job" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace ingestion::processor
