#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "storage/wal/wal_file.h"

namespace storage::testing {

// Shared with the test after the file has gone into a Wal: counts calls and plans failures.
struct FaultPlan {
  std::uint64_t appends = 0;
  std::uint64_t syncs = 0;
  std::uint64_t fail_append_at = 0;    // 1-based call number that fails; 0: none
  std::size_t partial_bytes = 0;       // bytes the failing append still writes
  std::uint64_t fail_sync_at = 0;      // 1-based call number that fails; 0: none
  std::uint64_t fail_truncate_at = 0;  // 1-based call number that fails; 0: none
  std::uint64_t truncates = 0;
  std::uint64_t fail_reopen_at = 0;    // 1-based call number that fails; 0: none
  std::uint64_t reopens = 0;
  // Called by the failing append before it returns, on the appending thread; empty: nothing.
  std::function<void()> on_failed_append;

  // Makes the next sync fail, counting from the syncs made so far.
  void fail_next_sync() { fail_sync_at = syncs + 1; }
};

// A real log file with failures put in its path as the plan says.
class FaultyWalFile final : public wal::WalFile {
 public:
  FaultyWalFile(std::unique_ptr<wal::WalFile> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  std::expected<void, std::error_code> append(std::span<const std::byte> data) override {
    if (++plan_->appends == plan_->fail_append_at) {
      if (plan_->partial_bytes > 0) {
        (void)inner_->append(data.first(std::min(plan_->partial_bytes, data.size())));
      }
      if (plan_->on_failed_append) plan_->on_failed_append();
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return inner_->append(data);
  }
  std::expected<void, std::error_code> sync() override {
    if (++plan_->syncs == plan_->fail_sync_at) return std::unexpected(std::make_error_code(std::errc::io_error));
    return inner_->sync();
  }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                      std::span<std::byte> out) override {
    return inner_->read_at(offset, out);
  }
  std::expected<std::uint64_t, std::error_code> size() override { return inner_->size(); }
  std::expected<void, std::error_code> truncate(std::uint64_t length) override {
    if (++plan_->truncates == plan_->fail_truncate_at) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return inner_->truncate(length);
  }
  std::expected<void, std::error_code> reopen() override {
    if (++plan_->reopens == plan_->fail_reopen_at) return std::unexpected(std::make_error_code(std::errc::io_error));
    return inner_->reopen();
  }

 private:
  std::unique_ptr<wal::WalFile> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

// Opens log files as wal::open_wal_file does, each behind a FaultyWalFile that follows `plan`.
inline wal::WalFileOpener faulty_wal_opener(std::shared_ptr<FaultPlan> plan) {
  return [plan = std::move(plan)](const std::filesystem::path& path)
             -> std::expected<std::unique_ptr<wal::WalFile>, std::error_code> {
    auto file = wal::open_wal_file(path);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<FaultyWalFile>(std::move(*file), plan);
  };
}

}  // namespace storage::testing
