/*
 * Checks the CRC-32 routines against zlib's crc32_z and crc32_combine, which serve as the
 * reference. Each method is skipped wherever crc32_supported reports false. The methods must agree
 * on plain checksums over every short length and start offset, and on continuing a CRC from a
 * prefix. They must also agree on the running CRC after each 16-byte block, on multiplying two
 * values modulo the polynomial, and on joining two CRCs given the second part's length.
 */
#include "wal/crc32.h"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wal/crc32_combine.h"

namespace storage::wal {
namespace {

TEST(Crc32, KnownAnswers) {
  const std::string check = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for "123456789". Empty input gives 0.
  EXPECT_EQ(crc32(std::as_bytes(std::span(check))), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  const std::vector<std::byte> zeros(4096, std::byte{0});
  EXPECT_EQ(crc32(zeros), crc32_by(Crc32Method::Zlib, zeros));
}

TEST(Crc32, EveryMethodMatchesZlibForEveryLengthAndAlignment) {
  std::mt19937 random(11);
  // One mebibyte plus 64 spare bytes lets pieces start at offsets 0 to 15, and lets a full
  // 2^20-byte piece start at offset 3.
  std::vector<std::byte> bytes((1 << 20) + 64);
  for (auto& b : bytes) b = static_cast<std::byte>(random());
  for (const auto method : {Crc32Method::Fold128, Crc32Method::Fold512}) {
    SCOPED_TRACE(static_cast<int>(method));
    if (!crc32_supported(method)) continue;
    // Every length up to 1100 at each of 16 offsets meets every remainder modulo 16 and 64 and
    // every misalignment against a 16-byte boundary. FAIL stops at the first mismatch instead of
    // reporting thousands.
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t size = 0; size <= 1100; ++size) {
        const auto piece = std::span<const std::byte>(bytes).subspan(offset, size);
        if (crc32_by(method, piece) != crc32_by(Crc32Method::Zlib, piece)) {
          FAIL() << "offset " << offset << ", size " << size;
        }
      }
    }
    // Sizes on each side of 4 KiB and 64 KiB, plus the whole mebibyte, all from an odd offset.
    for (std::size_t size : {std::size_t{4095}, std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
      const auto piece = std::span<const std::byte>(bytes).subspan(3, size);
      EXPECT_EQ(crc32_by(method, piece), crc32_by(Crc32Method::Zlib, piece)) << size;
    }
  }
}

// Zlib is included, so the tests below also hold the reference path to zlib itself.
constexpr Crc32Method kMethods[] = {Crc32Method::Zlib, Crc32Method::Fold128, Crc32Method::Fold512};

std::vector<std::byte> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> bytes(size);
  for (auto& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

// zlib continues from `crc`. A crc of 0 gives the CRC of `bytes` alone.
std::uint32_t zlib_crc(std::uint32_t crc, std::span<const std::byte> bytes) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Continuing from the CRC of what came before gives the CRC of the whole, split anywhere.
TEST(Crc32, ExtendContinuesTheCrcOfWhatCameBefore) {
  const std::string check = "123456789";
  const auto digits = std::as_bytes(std::span(check));
  // The CRC of "1234" continued over "56789" must equal the CRC of all nine digits.
  EXPECT_EQ(crc32_extend(crc32(digits.first(4)), digits.subspan(4)), 0xCBF43926u);
  const std::vector<std::byte> bytes = random_bytes(5000, 12);
  for (const auto method : kMethods) {
    SCOPED_TRACE(static_cast<int>(method));
    if (!crc32_supported(method)) continue;
    // Splits at 0 and 5000 leave an empty prefix or suffix. The others fall on each side of 16-,
    // 64- and 256-byte boundaries.
    for (const std::size_t split : {0, 1, 15, 16, 17, 63, 64, 255, 256, 1000, 4999, 5000}) {
      const auto whole = std::span<const std::byte>(bytes);
      const std::uint32_t before = crc32_by(Crc32Method::Zlib, whole.first(split));
      EXPECT_EQ(crc32_extend_by(method, before, whole.subspan(split)), zlib_crc(0, whole)) << split;
    }
  }
}

TEST(Crc32, ExtendEverySixteenGivesTheCrcAfterEachBlock) {
  const std::vector<std::byte> bytes = random_bytes(4200, 13);
  for (const auto method : kMethods) {
    SCOPED_TRACE(static_cast<int>(method));
    if (!crc32_supported(method)) continue;
    for (const std::size_t size : {0, 15, 16, 17, 48, 1000, 4200}) {
      // Several starting values check that the start is carried into every block's result, as
      // zlib_crc(start, ...) continues it.
      for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        const auto piece = std::span<const std::byte>(bytes).first(size);
        // One slot beyond the whole blocks is prefilled with a marker. For size 17 there is one
        // whole block, so out[0] must hold the CRC after 16 bytes and out[1] must still hold
        // 0xA5A5A5A5.
        std::vector<std::uint32_t> out(size / 16 + 1, 0xA5A5A5A5u);
        crc32_extend_every_16_by(method, start, piece, out);
        for (std::size_t i = 0; i < size / 16; ++i) {
          ASSERT_EQ(out[i], zlib_crc(start, piece.first(16 * (i + 1)))) << "size " << size << ", block " << i;
        }
        EXPECT_EQ(out[size / 16], 0xA5A5A5A5u) << "written past the last whole block";
      }
    }
  }
}

// The product in GF(2)[x] mod P: x^0 is 0x80000000, and multiplying by x^(8n) carries a CRC over n
// bytes as zlib's crc32_combine does. Each way to multiply gives zlib's answers.
TEST(Crc32, MultiplyMatchesZlibsCombine) {
  std::mt19937 random(14);
  // In the reflected bit order x^0 is the top bit. Multiplying by it returns the other factor, by
  // 0 gives 0, and products must commute.
  constexpr std::uint32_t kOne = 0x80000000;
  for (const auto method : kMethods) {
    SCOPED_TRACE(static_cast<int>(method));
    if (!crc32_supported(method)) continue;
    EXPECT_EQ(crc32_multiply_by(method, kOne, 0x1234ABCDu), 0x1234ABCDu);
    EXPECT_EQ(crc32_multiply_by(method, 0, 0x1234ABCDu), 0u);
    for (int i = 0; i < 2000; ++i) {
      const std::uint32_t a = random(), b = random();
      ASSERT_EQ(crc32_multiply_by(method, a, b), crc32_multiply_by(method, b, a));
      ASSERT_EQ(crc32_multiply_by(method, a, b), crc32_multiply_by(Crc32Method::Zlib, a, b)) << a << " " << b;
      // x^8 carries a CRC over one byte.
      ASSERT_EQ(crc32_multiply_by(method, kOne >> 8, a), static_cast<std::uint32_t>(::crc32_combine(a, 0, 1)));
    }
  }
}

TEST(Crc32, CombineMatchesZlibAndTheCrcOfTheWhole) {
  const std::string check = "123456789";
  const auto digits = std::as_bytes(std::span(check));
  // The length given is the second part's: "12345" joined with "6789" of length 4 gives the check
  // value.
  EXPECT_EQ(crc32_combine(crc32(digits.first(5)), crc32(digits.subspan(5)), 4), 0xCBF43926u);
  const std::vector<std::byte> bytes = random_bytes(70000, 15);
  for (const std::size_t split : {0, 1, 100, 4000, 65535}) {
    const auto whole = std::span<const std::byte>(bytes);
    const auto tail = whole.subspan(split);
    EXPECT_EQ(crc32_combine(crc32(whole.first(split)), crc32(tail), static_cast<std::uint32_t>(tail.size())),
              crc32(whole))
        << split;
  }
  std::mt19937 random(16);
  // Fixed lengths sit around 64 KiB and at the 32-bit extremes. Each random length is shifted
  // right by 0 to 31 bits, so lengths of every magnitude appear.
  std::vector<std::uint32_t> lengths = {0, 1, 15, 16, 255, 65535, 65536, 65537, 131072, 0x7FFFFFFF, 0xFFFFFFFF};
  for (int i = 0; i < 300; ++i) lengths.push_back(random() >> (random() % 32));
  for (const std::uint32_t length : lengths) {
    const std::uint32_t a = random(), b = random();
    const auto zlib = static_cast<std::uint32_t>(::crc32_combine(a, b, static_cast<z_off_t>(length)));
    ASSERT_EQ(crc32_combine(a, b, length), zlib) << length;
    // The shift must keep the byte count it was built from.
    ASSERT_EQ(Crc32Shift(length).bytes(), length);
  }
}

}  // namespace
}  // namespace storage::wal
