#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "storage/wal/wal_file.h"

namespace storage::testing {

// A log file held in memory: its bytes are shared with the test, which may look at them or change
// them between calls. Never fails.
class MemoryWalFile final : public wal::WalFile {
 public:
  explicit MemoryWalFile(std::shared_ptr<std::vector<std::byte>> bytes) : bytes_(std::move(bytes)) {}

  std::expected<void, std::error_code> append(std::span<const std::byte> data) override {
    bytes_->insert(bytes_->end(), data.begin(), data.end());
    return {};
  }
  std::expected<void, std::error_code> sync() override { return {}; }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::byte> out) override {
    if (offset >= bytes_->size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_->size() - offset);
    std::memcpy(out.data(), bytes_->data() + offset, n);
    return n;
  }
  std::expected<std::uint64_t, std::error_code> size() override { return bytes_->size(); }
  std::expected<void, std::error_code> truncate(std::uint64_t length) override {
    bytes_->resize(length);
    return {};
  }
  std::expected<void, std::error_code> reopen() override { return {}; }

 private:
  std::shared_ptr<std::vector<std::byte>> bytes_;
};

}  // namespace storage::testing
