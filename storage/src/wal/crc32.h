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

// The ways crc32 can compute, for tests that compare them.
enum class Crc32Method : std::uint8_t { Zlib, Fold128, Fold512 };
// Whether this processor can run `method`.
bool crc32_supported(Crc32Method method) noexcept;
// crc32 computed by `method`, which must be supported.
std::uint32_t crc32_by(Crc32Method method, std::span<const std::byte> bytes) noexcept;

}  // namespace storage::wal
