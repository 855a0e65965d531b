#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/watch.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "jobs/durable/durable_job_queue.h"
#include "storage/testing/faulty_wal_file.h"
#include "storage/wal/wal.h"

namespace jobs::durable::testing {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

using core::testing::TempDir;

inline std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

inline Job job(std::uint64_t node_id, std::string content = "Ada Lovelace met Charles Babbage") {
  return Job{ExtractEntities{node_id, std::move(content), "divudov-uver@1.0.0", "wal-lsn-7"}};
}

using core::testing::LogCapture;

// A retry timer that only records what it was asked to do; the test fires the callbacks.
class ManualTimer final : public RetryTimer {
 public:
  void start(SecondsNanos delay, std::function<void()> due) override {
    std::lock_guard lock(mu_);
    started_.push_back({delay, std::move(due)});
  }
  std::vector<SecondsNanos> delays() const {
    std::lock_guard lock(mu_);
    std::vector<SecondsNanos> out;
    for (const auto& s : started_) out.push_back(s.delay);
    return out;
  }
  // Runs every callback started so far, on this thread, and forgets them.
  void fire_all() {
    std::vector<Started> due;
    {
      std::lock_guard lock(mu_);
      due.swap(started_);
    }
    for (auto& s : due) s.due();
  }

 private:
  struct Started {
    SecondsNanos delay;
    std::function<void()> due;
  };
  mutable std::mutex mu_;
  std::vector<Started> started_;
};

// Passes payloads through, or fails every encryption while switched off: the log stays usable.
class SwitchableCipher final : public storage::wal::AtRestCipher {
 public:
  std::expected<std::vector<std::byte>, storage::wal::KmsError> encrypt(
      std::span<const std::byte> plaintext) const override {
    if (failing.load()) {
      return std::unexpected(storage::wal::KmsError{storage::wal::KmsErrc::EncryptionFailed, "switched off"});
    }
    return std::vector<std::byte>(plaintext.begin(), plaintext.end());
  }
  std::expected<std::vector<std::byte>, storage::wal::KmsError> decrypt(
      std::span<const std::byte> stored) const override {
    return std::vector<std::byte>(stored.begin(), stored.end());
  }
  std::uint64_t status() const noexcept override { return 0; }

  std::atomic<bool> failing{false};
};

// Receives one envelope, or nothing once `timeout` has passed.
inline std::optional<JobEnvelope> receive_within(AnnounceReceiver& rx, std::chrono::nanoseconds timeout = kTimeout) {
  auto watch = core::concurrency::make_watch(false);
  std::promise<void> received;
  std::jthread watchdog([&stop_tx = watch.first, done = received.get_future(), timeout]() {
    if (done.wait_for(timeout) == std::future_status::timeout) stop_tx.send(true);
  });
  auto got = rx.receive(watch.second);
  received.set_value();
  watchdog.join();
  if (!got) return std::nullopt;
  return std::move(*got);
}

// A fresh directory holding "jobs.wal", with verbs to open the queue, write and read the log.
class QueueFixture : public ::testing::Test {
 protected:
  std::filesystem::path log_path() const { return dir_.path() / "jobs.wal"; }

  // Opens the queue as the runtime does.
  OpenedQueue open(JobQueueConfig config = {}) {
    auto opened = DurableJobQueue::open(log_path(), config);
    EXPECT_TRUE(opened.has_value()) << debug_form(opened.error());
    return std::move(*opened);
  }
  std::expected<OpenedQueue, JobQueueError> try_open(JobQueueConfig config = {}) {
    return DurableJobQueue::open(log_path(), config);
  }

  // Opens the queue with retries on `timer_` and the log behind `cipher_`.
  OpenedQueue open_manual(JobQueueConfig config = {}) {
    storage::wal::WalOptions options;
    options.truncate_on_corruption = config.truncate_on_corruption;
    auto wal = storage::wal::Wal::open_with_cipher(log_path(), options, cipher_);
    EXPECT_TRUE(wal.has_value());
    auto opened = DurableJobQueue::open_log(std::move(*wal), config, timer_);
    EXPECT_TRUE(opened.has_value()) << debug_form(opened.error());
    return std::move(*opened);
  }

  // Appends each payload to the log as one frame, with one sync at the end.
  void write_payloads(const std::vector<std::string>& payloads) {
    storage::wal::WalOptions options;
    options.sync_policy.rule = storage::wal::SyncPolicy::EveryN{payloads.size() + 1};
    auto wal = storage::wal::Wal::open(log_path(), options);
    ASSERT_TRUE(wal.has_value());
    for (const auto& p : payloads) ASSERT_TRUE(wal->append(bytes_of(p)).has_value());
    ASSERT_TRUE(wal->sync().has_value());
  }
  void write_records(const std::vector<JobWalRecord>& records) {
    std::vector<std::string> payloads;
    for (const auto& r : records) payloads.push_back(*encode_wal_record(r));
    write_payloads(payloads);
  }

  // The records of the log, in file order.
  std::vector<JobWalRecord> log_records() {
    auto wal = storage::wal::Wal::open(log_path(), {});
    EXPECT_TRUE(wal.has_value());
    std::vector<JobWalRecord> records;
    auto read = wal->replay([&records](std::uint64_t lsn, std::vector<std::byte> payload) {
      return parse_wal_record(lsn, std::move(payload), records);
    });
    EXPECT_TRUE(read.has_value());
    return records;
  }

  std::string file_contents() const {
    std::ifstream in(log_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void set_file_contents(const std::string& bytes) const {
    std::ofstream out(log_path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static JobEnvelope envelope(std::uint64_t id, std::uint32_t attempt = 0, std::int64_t at = 1000) {
    return JobEnvelope{id, attempt, at, job(id * 10)};
  }
  static JobWalRecord enqueue_record(std::uint64_t id, std::uint32_t attempt = 0) {
    return {kJobWalSchemaVersion, {EnqueueOp{envelope(id, attempt)}}};
  }
  static JobWalRecord complete_record(std::uint64_t id) { return {kJobWalSchemaVersion, {CompleteOp{id}}}; }
  static JobWalRecord dead_letter_record(std::uint64_t id, std::int64_t at = kDeadLetteredAtNotGiven) {
    return {kJobWalSchemaVersion, {DeadLetterOp{id, "boom", envelope(id, 3), at}}};
  }

  TempDir dir_;
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  std::shared_ptr<SwitchableCipher> cipher_ = std::make_shared<SwitchableCipher>();
};

// A queue fixture whose log file fails as `plan_` says.
class FaultyQueueFixture : public QueueFixture {
 protected:
  // Opens the queue as the runtime does, with the log file behind `plan_` and retries on the
  // manual timer.
  OpenedQueue open_faulty(JobQueueConfig config = {}) {
    auto wal = storage::wal::Wal::open_with_cipher(log_path(), {}, std::make_shared<storage::wal::PassThroughCipher>(),
                                                   storage::testing::faulty_wal_opener(plan_));
    EXPECT_TRUE(wal.has_value());
    auto opened = DurableJobQueue::open_log(std::move(*wal), config, timer_);
    EXPECT_TRUE(opened.has_value()) << debug_form(opened.error());
    return std::move(*opened);
  }

  std::shared_ptr<storage::testing::FaultPlan> plan_ = std::make_shared<storage::testing::FaultPlan>();
};

}  // namespace jobs::durable::testing
