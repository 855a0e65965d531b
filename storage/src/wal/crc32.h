#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace storage::wal {

// CRC-32 (IEEE, reflected 0xEDB88320, init and final xor 0xFFFFFFFF) of `bytes`: the value of
// zlib's crc32_z(0, bytes). On x86 processors with carry-less multiplication, whole 16-byte blocks
// of all but short buffers are folded with it (four 512-bit lanes with VPCLMULQDQ and AVX-512,
// else four 128-bit lanes with PCLMULQDQ) and zlib finishes the rest; elsewhere zlib does all.
//
// Motivation: zlib's table-driven CRC runs at about 3 GB/s, slower than reading a log from the
// page cache, so a replay spent most of its time in it; the 512-bit folding runs over 40 GB/s.
std::uint32_t crc32(std::span<const std::byte> bytes) noexcept;

// The CRC-32 of some bytes A followed by `bytes`, given `crc`, the CRC-32 of A: the value of zlib's
// crc32_z(crc, bytes). crc32(bytes) is crc32_extend(0, bytes).
std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::byte> bytes) noexcept;

// The CRC-32 after each whole 16 bytes of `bytes`, continuing from `crc` as crc32_extend does:
// out[i] = crc32_extend(crc, the first 16 * (i + 1) bytes) for every i below bytes.size() / 16,
// which `out` must hold. With carry-less multiplication one 128-bit lane is folded over the
// blocks and reduced after each; elsewhere zlib extends the CRC block by block.
void crc32_extend_every_16(std::uint32_t crc, std::span<const std::byte> bytes, std::span<std::uint32_t> out) noexcept;

// The ways crc32 can compute, for tests that compare them.
enum class Crc32Method : std::uint8_t { Zlib, Fold128, Fold512 };
// Whether this processor can run `method`.
bool crc32_supported(Crc32Method method) noexcept;
// crc32 computed by `method`, which must be supported.
std::uint32_t crc32_by(Crc32Method method, std::span<const std::byte> bytes) noexcept;
// crc32_extend computed by `method`, which must be supported.
std::uint32_t crc32_extend_by(Crc32Method method, std::uint32_t crc, std::span<const std::byte> bytes) noexcept;
// crc32_extend_every_16 computed by `method`, which must be supported (Fold512 folds one 128-bit lane
// as Fold128 does and reduces four at a time).
void crc32_extend_every_16_by(Crc32Method method, std::uint32_t crc, std::span<const std::byte> bytes,
                              std::span<std::uint32_t> out) noexcept;

}  // namespace storage::wal
