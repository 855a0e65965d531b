// Opens a log over arbitrary file contents. The first input byte picks the corruption policy; the
// rest is the file. An open that succeeds must leave a file that a second open reads unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "storage/wal/wal.h"

namespace {

using storage::wal::WalFile;

// A log file held in memory.
class MemoryWalFile final : public WalFile {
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

 private:
  std::shared_ptr<std::vector<std::byte>> bytes_;
};

std::expected<storage::wal::Wal, storage::wal::WalError> open(std::shared_ptr<std::vector<std::byte>> bytes,
                                                              bool truncate) {
  return storage::wal::Wal::open_file(std::make_unique<MemoryWalFile>(std::move(bytes)), "fuzz.wal",
                                      {.truncate_on_corruption = truncate},
                                      std::make_shared<storage::wal::PassThroughCipher>());
}

}  // namespace

// Cut tails are routine here; their warnings would drown the fuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ORBELANTH_LOG", "error", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool truncate = (data[0] & 1) != 0;
  const auto* first = reinterpret_cast<const std::byte*>(data + 1);
  auto bytes = std::make_shared<std::vector<std::byte>>(first, first + size - 1);
  auto wal = open(bytes, truncate);
  if (!wal) return 0;
  const std::uint64_t last = wal->last_lsn();
  const std::vector<std::byte> after_open = *bytes;
  auto again = open(bytes, truncate);
  if (!again || again->last_lsn() != last || *bytes != after_open) std::abort();
  if (!again->append(std::span<const std::byte>(first, std::min<std::size_t>(size - 1, 64)))) std::abort();
  return 0;
}
