#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable::testing {
namespace {

// What the queue must hold after a crash: the effect of every operation acknowledged before it.
struct Model {
  std::map<std::uint64_t, std::uint32_t> pending;  // id -> attempt
  std::vector<std::uint64_t> dead_letters;
  std::uint64_t largest_enqueued = 0;
};

// One acknowledged operation: the file's size once it returned, and the model right after it.
struct Acked {
  std::uint64_t file_end;
  Model after;
};

// A stream of enqueues, completions and failures, each acknowledged; a crash keeps a prefix of the
// file's bytes. Every cut must reopen to exactly the model of the operations whose record it holds
// whole: no acknowledged job lost, no completed or dead-lettered job back.
class CrashTest : public QueueFixture {
 protected:
  void SetUp() override {
    auto [queue, rx] = open_manual({.max_attempts = 2});
    Model model;
    const auto ack = [&] { acked_.push_back({std::filesystem::file_size(log_path()), model}); };
    ack();
    for (std::uint64_t n = 1; n <= 12; ++n) {
      ASSERT_TRUE(queue->enqueue(job(n)).has_value());
      model.pending[n] = 0;
      model.largest_enqueued = n;
      ack();
      if (n % 3 == 0) {
        ASSERT_TRUE(queue->complete(n - 1).has_value());
        model.pending.erase(n - 1);
        ack();
      }
      if (n % 4 == 0) {
        ASSERT_TRUE(queue->fail(n, "boom").has_value());  // retried with attempt 1
        model.pending[n] = 1;
        ack();
        ASSERT_TRUE(queue->fail(n, "boom").has_value());  // dead-lettered
        model.pending.erase(n);
        model.dead_letters.push_back(n);
        ack();
      }
    }
    original_ = file_contents();
  }

  // The model of the longest acknowledged prefix that fits in `length` bytes.
  const Acked& survivor(std::uint64_t length) const {
    const Acked* last = &acked_.front();
    for (const auto& a : acked_) {
      if (a.file_end <= length) last = &a;
    }
    return *last;
  }

  void expect_reopens_to(std::uint64_t length) {
    SCOPED_TRACE(length);
    set_file_contents(original_.substr(0, length));
    const Acked& expected = survivor(length);
    auto [queue, rx] = open();
    std::map<std::uint64_t, std::uint32_t> pending;
    for (const auto& [id, e] : queue->pending()) pending[id] = e.attempt;
    EXPECT_EQ(pending, expected.after.pending);
    std::vector<std::uint64_t> dead;
    for (const auto& d : queue->dead_letters()) dead.push_back(d.id);
    EXPECT_EQ(dead, expected.after.dead_letters);
    EXPECT_EQ(queue->next_id(), expected.after.largest_enqueued + 1);
    EXPECT_EQ(std::filesystem::file_size(log_path()), expected.file_end) << "a torn tail is cut";
  }

  std::vector<Acked> acked_;
  std::string original_;
};

TEST_F(CrashTest, EveryRecordBoundaryReopensToTheAcknowledgedState) {
  for (const auto& a : acked_) expect_reopens_to(a.file_end);
}

TEST_F(CrashTest, CutAtEveryByteOfTheLastRecordDropsOnlyIt) {
  const std::uint64_t from = acked_[acked_.size() - 2].file_end;
  for (std::uint64_t length = from + 1; length < original_.size(); ++length) expect_reopens_to(length);
}

TEST_F(CrashTest, CutInsideEarlierRecordsAtTheFrameFields) {
  // Inside the header (lsn, crc, len) and the payload of a few earlier frames.
  for (std::size_t i = 1; i + 1 < acked_.size(); i += 5) {
    const std::uint64_t start = acked_[i].file_end;
    for (const std::uint64_t offset : {1u, 8u, 12u, 15u, 16u, 20u}) expect_reopens_to(start + offset);
  }
}

TEST_F(CrashTest, WorkGoesOnAfterATornTail) {
  const std::uint64_t cut = original_.size() - 7;
  set_file_contents(original_.substr(0, cut));
  const Acked& kept = survivor(cut);
  {
    auto [queue, rx] = open();
    ASSERT_TRUE(queue->enqueue(job(100)).has_value());
    ASSERT_TRUE(queue->complete(kept.after.pending.begin()->first).has_value());
  }
  auto [queue, rx] = open();
  auto expected = kept.after.pending;
  expected.erase(expected.begin());
  expected[kept.after.largest_enqueued + 1] = 0;
  std::map<std::uint64_t, std::uint32_t> pending;
  for (const auto& [id, e] : queue->pending()) pending[id] = e.attempt;
  EXPECT_EQ(pending, expected);
}

}  // namespace
}  // namespace jobs::durable::testing
