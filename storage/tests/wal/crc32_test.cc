#include "wal/crc32.h"

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace storage::wal {
namespace {

TEST(Crc32, KnownAnswers) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(std::as_bytes(std::span(check))), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  const std::vector<std::byte> zeros(4096, std::byte{0});
  EXPECT_EQ(crc32(zeros), crc32_by(Crc32Method::Zlib, zeros));
}

TEST(Crc32, EveryMethodMatchesZlibForEveryLengthAndAlignment) {
  std::mt19937 random(11);
  std::vector<std::byte> bytes((1 << 20) + 64);
  for (auto& b : bytes) b = static_cast<std::byte>(random());
  for (const auto method : {Crc32Method::Fold128, Crc32Method::Fold512}) {
    SCOPED_TRACE(static_cast<int>(method));
    if (!crc32_supported(method)) continue;
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t size = 0; size <= 1100; ++size) {
        const auto piece = std::span<const std::byte>(bytes).subspan(offset, size);
        if (crc32_by(method, piece) != crc32_by(Crc32Method::Zlib, piece)) {
          FAIL() << "offset " << offset << ", size " << size;
        }
      }
    }
    for (std::size_t size : {std::size_t{4095}, std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
      const auto piece = std::span<const std::byte>(bytes).subspan(3, size);
      EXPECT_EQ(crc32_by(method, piece), crc32_by(Crc32Method::Zlib, piece)) << size;
    }
  }
}

}  // namespace
}  // namespace storage::wal
