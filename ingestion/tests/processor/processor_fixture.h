#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/access/access_policy.h"
#include "core/access/principal.h"
#include "core/audit/audit_sink.h"
#include "core/log/log.h"
#include "core/model/ingestion_request.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/job_queue.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/snapshot_id.h"

namespace ingestion::processor::testing {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

using core::testing::TempDir;

inline core::model::IngestionRequest text_request(std::string content,
                                                  std::optional<std::string> idempotency_key = std::nullopt) {
  core::model::TextRequest text;
  text.content = std::move(content);
  text.idempotency_key = std::move(idempotency_key);
  return core::model::IngestionRequest{std::move(text)};
}

// About `bytes` bytes of prose: numbered sentences, so that every document differs and cuts into
// chunks of about 1000 characters at sentence boundaries.
inline std::string prose(std::size_t bytes, std::uint64_t seed = 0) {
  std::string out;
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    out += "Sentence " + std::to_string(seed) + "-" + std::to_string(i) +
           " tells how Ada Lovelace wrote notes on the Analytical Engine. ";
  }
  out.resize(bytes);
  return out;
}

// Records every event it is given; fails every record while `failing` is set.
class RecordingAuditSink final : public core::audit::AuditSink {
 public:
  std::expected<void, core::audit::AuditError> record(core::audit::AuditEvent event) override {
    std::lock_guard lock(mu_);
    if (failing) return std::unexpected(core::audit::AuditError::from_io(std::make_error_code(std::errc::no_space_on_device)));
    event.sequence = events_.size() + 1;
    events_.push_back(std::move(event));
    return {};
  }
  std::vector<core::audit::AuditEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::atomic<bool> failing{false};

 private:
  mutable std::mutex mu_;
  std::vector<core::audit::AuditEvent> events_;
};

// Records the jobs it is given, one by one also when given a batch. Fails the jobs of the node ids
// in `failing_nodes`. With `hold`
// set, its first enqueue reports that it has been entered and then waits (at most kTimeout) until
// `release` is called, holding the ingest that called it in the middle of its run.
class RecordingJobQueue final : public jobs::JobQueue {
 public:
  std::expected<void, core::error::OpaqueError> enqueue(jobs::durable::Job job) override {
    std::unique_lock lock(mu_);
    if (hold_ && !entered_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, kTimeout, [&] { return released_; });
    }
    const auto& extract = std::get<jobs::durable::ExtractEntities>(job.kind);
    if (failing_nodes.contains(extract.node_id)) return std::unexpected(core::error::OpaqueError{"queue is closed", {}});
    jobs_.push_back(extract);
    return {};
  }
  // Nodes it recorded a job for count as held.
  std::vector<std::uint64_t> nodes_without_jobs(std::span<const std::uint64_t> node_ids) const override {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> out;
    for (const std::uint64_t node : node_ids) {
      if (std::none_of(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job.node_id == node; })) {
        out.push_back(node);
      }
    }
    return out;
  }

  void hold() { hold_ = true; }
  // Waits until the first enqueue is held; false after kTimeout.
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTimeout, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<jobs::durable::ExtractEntities> jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }

  std::set<std::uint64_t> failing_nodes;  // set before the queue is used

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
  bool released_ = false;
  std::vector<jobs::durable::ExtractEntities> jobs_;
};

using core::testing::LogCapture;

// A data directory with an open repository, a processor over it with a recording audit sink, and
// the principal, policy and resource of the server's ingest tool.
class ProcessorFixture : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path jobs_path() const { return data_dir() / "jobs.wal"; }
  storage::repo::RepositoryOptions repo_options() const {
    return storage::repo::RepositoryOptions::create(data_dir() / "graph.wal", data_dir() / "snapshots");
  }

  // Opens the repository (dropping the processor and any repository open before) and builds the
  // processor over it, with `queue` when one is given.
  void open(std::shared_ptr<jobs::JobQueue> queue = nullptr) {
    processor_.reset();
    repo_.reset();
    auto opened = storage::repo::Repository::open(repo_options());
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    repo_ = std::move(*opened);
    auto processor = IngestionProcessor::create(repo_).with_audit_sink(audit_);
    if (queue) processor = std::move(processor).with_job_queue(std::move(queue));
    processor_.emplace(std::move(processor));
  }
  IngestionProcessor& processor() {
    if (!processor_) open();
    return *processor_;
  }
  storage::repo::Repository& repo() {
    if (!repo_) open();
    return *repo_;
  }

  std::expected<NodeIds, IngestionError> ingest(core::model::IngestionRequest request) {
    return processor().ingest_as(std::move(request), principal_, policy_, resource_);
  }
  // Ingests a request that must succeed.
  NodeIds ingest_ok(core::model::IngestionRequest request) {
    auto ids = ingest(std::move(request));
    EXPECT_TRUE(ids.has_value()) << message(ids.error());
    return ids.value_or(NodeIds{});
  }

  // The durable log position: it moves with every commit that logged a frame.
  std::uint64_t lsn() {
    return storage::snapshot::parse_snapshot_id(repo().current_snapshot_id()).value_or(~std::uint64_t{0});
  }

  TempDir dir_;
  std::shared_ptr<RecordingAuditSink> audit_ = std::make_shared<RecordingAuditSink>();
  core::access::Principal principal_ = core::access::Principal("agent-7", "local").with_roles({"admin"});
  core::access::AccessPolicy policy_ = core::access::AccessPolicy::default_policy();
  core::access::ResourceContext resource_{.tenant = "local"};
  std::shared_ptr<storage::repo::Repository> repo_;
  std::optional<IngestionProcessor> processor_;
};

}  // namespace ingestion::processor::testing
