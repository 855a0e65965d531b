// A large document through the processor and the durable job queue: one node and one extraction
// job per chunk, the jobs in chunk order with the chunks' texts, written to the job log as one batch
// with one sync, and all of it there again after the stores are reopened.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ingestion/processor/ingest_keys.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/durable/durable_job_queue.h"
#include "processor/processor_fixture.h"
#include "storage/testing/faulty_wal_file.h"

namespace ingestion::processor {
namespace {

using testing::ProcessorFixture;
using testing::text_request;

class IngestionLargeDocumentTest : public ProcessorFixture {
 protected:
  // Opens "jobs.wal" behind a file that counts its writes and syncs.
  std::shared_ptr<jobs::durable::DurableJobQueue> open_counted_queue() {
    auto wal = storage::wal::Wal::open_with_cipher(jobs_path(), {}, std::make_shared<storage::wal::PassThroughCipher>(),
                                                   storage::testing::faulty_wal_opener(job_file_));
    EXPECT_TRUE(wal.has_value());
    auto opened = jobs::durable::DurableJobQueue::open_log(std::move(*wal), {}, jobs::durable::pool_retry_timer());
    EXPECT_TRUE(opened.has_value());
    announce_rx_.emplace(std::move(opened->announce_rx));
    return opened->queue;
  }

  // Checks that `queue` holds exactly one job per id, in order, each with its node's text.
  void expect_one_job_per_chunk(const jobs::durable::DurableJobQueue& queue, const NodeIds& ids) {
    const auto pending = queue.pending();
    ASSERT_EQ(pending.size(), ids.size());
    std::size_t i = 0;
    for (const auto& [id, envelope] : pending) {
      const auto& job = std::get<jobs::durable::ExtractEntities>(envelope.job.kind);
      ASSERT_EQ(job.node_id, ids[i]) << i;
      ASSERT_EQ(job.content, repo().get_node(ids[i])->text) << i;
      ++i;
    }
  }

  std::shared_ptr<storage::testing::FaultPlan> job_file_ = std::make_shared<storage::testing::FaultPlan>();
  std::optional<jobs::durable::AnnounceReceiver> announce_rx_;
};

TEST_F(IngestionLargeDocumentTest, OneJobPerChunkInOneWriteAndOneSync) {
  auto queue = open_counted_queue();
  open(jobs::durable::as_job_queue(queue));
  const auto request = text_request(testing::prose(1'000'000, 9), "large");
  const std::uint64_t writes = job_file_->appends;
  const std::uint64_t syncs = job_file_->syncs;

  const NodeIds ids = ingest_ok(request);

  ASSERT_GT(ids.size(), 1000u);
  const std::string key = tenant_scoped_key("local", "content", request.content_hash());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], chunk_node_id(key, i)) << i;
  expect_one_job_per_chunk(*queue, ids);
  EXPECT_EQ(job_file_->appends - writes, 1u);
  EXPECT_EQ(job_file_->syncs - syncs, 1u);

  queue.reset();
  open();
  auto reopened = jobs::durable::DurableJobQueue::open(jobs_path(), {});
  ASSERT_TRUE(reopened.has_value());
  expect_one_job_per_chunk(*reopened->queue, ids);
}

}  // namespace
}  // namespace ingestion::processor
