#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace storage::wal {

// CRC-32 (IEEE, reflected 0xEDB88320, init and final xor 0xFFFFFFFF) of `bytes`: the value of
// zlib's crc32_z(0, bytes). On x86 processors with carry-less multiplication (PCLMULQDQ), whole
// 16-byte blocks of buffers of 64 bytes and more are folded with it and zlib finishes the rest;
// elsewhere zlib does all.
//
// Motivation: zlib's table-driven CRC runs at about 3 GB/s, slower than reading a log from the
// page cache, so a replay spent most of its time in it; folding runs several times faster.
std::uint32_t crc32(std::span<const std::byte> bytes) noexcept;

// Always zlib alone; for tests that compare the two paths.
std::uint32_t crc32_zlib(std::span<const std::byte> bytes) noexcept;

}  // namespace storage::wal
