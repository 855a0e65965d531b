#include "wal/crc32.h"

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace storage::wal {
namespace {

TEST(Crc32, KnownAnswers) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(std::as_bytes(std::span(check))), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  const std::vector<std::byte> zeros(4096, std::byte{0});
  EXPECT_EQ(crc32(zeros), crc32_zlib(zeros));
}

TEST(Crc32, MatchesZlibForEveryLengthAndAlignment) {
  std::mt19937 random(11);
  std::vector<std::byte> bytes((1 << 20) + 64);
  for (auto& b : bytes) b = static_cast<std::byte>(random());
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t size = 0; size <= 600; ++size) {
      const auto piece = std::span<const std::byte>(bytes).subspan(offset, size);
      if (crc32(piece) != crc32_zlib(piece)) FAIL() << "offset " << offset << ", size " << size;
    }
  }
  for (std::size_t size : {std::size_t{4095}, std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
    const auto piece = std::span<const std::byte>(bytes).subspan(3, size);
    EXPECT_EQ(crc32(piece), crc32_zlib(piece)) << size;
  }
}

}  // namespace
}  // namespace storage::wal
