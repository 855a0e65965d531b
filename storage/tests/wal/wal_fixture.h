#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/wal/wal.h"
#include "testing/temp_dir.h"
#include "storage/testing/faulty_wal_file.h"

namespace storage::wal::testing {

using Frames = std::vector<std::pair<std::uint64_t, std::string>>;
using storage::testing::FaultPlan;
using storage::testing::FaultyWalFile;

// A log file in a fresh directory, with verbs to write, damage, reopen and read it.
class WalFixture : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "graph.wal"; }

  std::expected<Wal, WalError> open(WalOptions options = {}) { return Wal::open(path(), options); }

  // Opens the log over a file that fails as `plan` says.
  std::expected<Wal, WalError> open_faulty(const std::shared_ptr<FaultPlan>& plan, WalOptions options = {}) {
    auto file = open_wal_file(path());
    EXPECT_TRUE(file.has_value());
    return Wal::open_file(std::make_unique<FaultyWalFile>(std::move(*file), plan), path(), options,
                          std::make_shared<PassThroughCipher>());
  }

  // Appends each payload to a freshly opened log and returns the file offset after each frame.
  std::vector<std::uint64_t> write_frames(const std::vector<std::string>& payloads) {
    auto wal = open();
    EXPECT_TRUE(wal.has_value());
    std::vector<std::uint64_t> ends;
    for (const auto& p : payloads) {
      EXPECT_TRUE(wal->append(storage::testing::bytes_of(p)).has_value());
      ends.push_back(std::filesystem::file_size(path()));
    }
    return ends;
  }

  static Frames replay_all(Wal& wal) {
    Frames frames;
    auto last = wal.replay([&](std::uint64_t lsn, std::vector<std::byte> plain) -> std::expected<void, WalError> {
      frames.emplace_back(lsn, std::string(reinterpret_cast<const char*>(plain.data()), plain.size()));
      return {};
    });
    EXPECT_TRUE(last.has_value());
    return frames;
  }

  // Reopens the file and returns its frames, or the open's error.
  std::expected<Frames, WalError> reopen_and_read(WalOptions options = {}) {
    auto wal = open(options);
    if (!wal) return std::unexpected(wal.error());
    return replay_all(*wal);
  }

  std::vector<std::byte> file_bytes() const { return storage::testing::read_file(path()); }
  void set_file_bytes(const std::vector<std::byte>& bytes) const { storage::testing::write_file(path(), bytes); }
  std::uint64_t file_size() const { return std::filesystem::file_size(path()); }
  void truncate_file(std::uint64_t length) const { std::filesystem::resize_file(path(), length); }
  void flip_byte(std::uint64_t offset) const {
    auto bytes = file_bytes();
    bytes.at(offset) ^= std::byte{0x01};
    set_file_bytes(bytes);
  }

  storage::testing::TempDir dir_;
};

}  // namespace storage::wal::testing
