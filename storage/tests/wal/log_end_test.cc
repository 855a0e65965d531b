// The end of a log judged against the search it replaced, which checksummed anew the payload of
// every plausible header at every byte offset after the damaged frame: the same verdicts on seeded
// tails of random bytes, zeros, look-alike headers and frames planted at any offset, whole or not,
// nested in each other's payloads, read in pieces of several sizes.
#include "wal/log_end.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/testing/memory_wal_file.h"
#include "storage/wal/wal_frame.h"
#include "wal/tail_search.h"

namespace storage::wal {
namespace {

using Bytes = std::vector<std::byte>;
constexpr std::uint64_t kHeader = WalFrame::kHeaderSize;

std::uint32_t crc_of(const Bytes& bytes, std::uint64_t from, std::uint64_t to) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data() + from), to - from));
}

WalFrame header_at(const Bytes& bytes, std::uint64_t at) {
  return decode_frame_header(std::span<const std::byte, kHeader>(bytes.data() + at, kHeader));
}

void put_header(Bytes& bytes, std::uint64_t at, const WalFrame& frame) {
  const FrameHeaderBytes header = encode_frame_header(frame);
  std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The search as it was: each header at a byte offset after `offset` whose lsn and length could be
// a frame's has its payload checksummed. The frame at `offset` may carry an lsn up to
// base_lsn + 1 + slack.
bool quadratic_whole_frame_after(const Bytes& bytes, std::uint64_t offset, std::uint64_t base_lsn,
                                 std::uint64_t slack) {
  const std::uint64_t end = bytes.size();
  const unsigned __int128 max_rise = (end - offset) / kHeader + static_cast<unsigned __int128>(slack);
  for (std::uint64_t at = offset + 1; at + kHeader <= end; ++at) {
    const WalFrame frame = header_at(bytes, at);
    const std::uint64_t payload = at + kHeader;
    if (frame.lsn <= base_lsn || frame.lsn - base_lsn > max_rise) continue;
    if (frame.len == 0 || frame.len > end - payload) continue;
    if (crc_of(bytes, payload, payload + frame.len) == frame.crc32) return true;
  }
  return false;
}

LogEnd quadratic_judge(const Bytes& bytes, std::uint64_t offset, std::uint64_t last_lsn, std::uint64_t max_lsn) {
  const std::uint64_t end = bytes.size();
  if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(),
                  [](std::byte b) { return b == std::byte{0}; })) {
    return LogEnd::Torn;
  }
  if (end - offset < kHeader) return LogEnd::Torn;
  const WalFrame frame = header_at(bytes, offset);
  if (frame.lsn <= last_lsn || frame.lsn > max_lsn || frame.len <= end - offset - kHeader) return LogEnd::Damaged;
  // The frames after it follow whichever lsn it could carry, its own perhaps damaged too.
  if (quadratic_whole_frame_after(bytes, offset, last_lsn, max_lsn - last_lsn - 1)) return LogEnd::Damaged;
  return crc_of(bytes, offset + kHeader, end) == frame.crc32 ? LogEnd::Damaged : LogEnd::Torn;
}

// A log's bytes up to its end, judged from `offset`, where a frame of an lsn from last_lsn + 1 to
// max_lsn would start.
struct Tail {
  Bytes bytes;
  std::uint64_t offset = 0;
  std::uint64_t last_lsn = 0;
  std::uint64_t max_lsn = 0;
};

Tail seeded_tail(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  Tail t;
  t.offset = below(40);
  // Mostly low lsns; some at the top of their range, where lsn + rise wraps.
  t.last_lsn = below(5) == 0 ? ~std::uint64_t{0} - below(40) : below(3) == 0 ? 0 : below(1000);
  t.max_lsn = t.last_lsn == 0 ? 1 + below(below(3) == 0 ? 200 : 6) : t.last_lsn + 1;
  const std::uint64_t slack = t.max_lsn - t.last_lsn - 1;  // above 0 for a first frame only
  const std::uint64_t size = kHeader + 1 + below(below(4) == 0 ? 4000 : 600);  // bytes judged
  t.bytes.resize(t.offset + size);
  Bytes& b = t.bytes;
  const std::uint64_t end = b.size();
  for (std::uint64_t i = 0; i < t.offset; ++i) b[i] = static_cast<std::byte>(rng());

  // The frame at `offset`: mostly of an lsn it could carry, running past the end.
  std::uint64_t lsn = t.max_lsn > t.last_lsn && below(8) != 0 ? t.last_lsn + 1 + below(t.max_lsn - t.last_lsn) : rng();
  const std::uint64_t base = lsn - 1;
  const std::uint64_t max_rise = size / kHeader;
  const auto len = static_cast<std::uint32_t>(below(8) == 0 ? below(size) : size - kHeader + 1 + below(1000));
  put_header(b, t.offset, WalFrame{lsn, static_cast<std::uint32_t>(rng()), len});

  // Runs of random bytes, zeros and big-endian small numbers (lsns as headers store them, which
  // read as plausible lsns at offsets around them).
  for (std::uint64_t at = t.offset + kHeader; at < end;) {
    const std::uint64_t run = std::min<std::uint64_t>(end - at, 1 + below(64));
    const auto kind = below(3);
    for (std::uint64_t i = 0; i < run; ++i) {
      b[at + i] = kind == 0 ? static_cast<std::byte>(rng()) : std::byte{0};
    }
    if (kind == 2 && run >= 8) b[at + 7] = static_cast<std::byte>(base + 1 + below(4));
    at += run;
  }
  // A tail of look-alikes: a header of a plausible lsn every 16 bytes, a length of half the bytes
  // judged, and a checksum of nothing in particular.
  if (seed % 4 == 0) {
    for (std::uint64_t at = t.offset + kHeader; at + kHeader <= end; at += kHeader) {
      const auto crc = static_cast<std::uint32_t>(rng());
      put_header(b, at, WalFrame{base + 1 + below(3), crc, static_cast<std::uint32_t>(size / 2)});
    }
  }
  // Frames at any offset, of any length that fits (0 included), some whole and some one bit off,
  // written from the last to the first so that each one's checksum covers the headers inside it.
  struct Planted {
    std::uint64_t at;
    std::uint64_t payload_end;
    std::uint64_t lsn;
    bool whole;
  };
  std::vector<Planted> planted;
  for (auto n = below(5); n > 0 && size > kHeader + 1; --n) {
    const std::uint64_t at = t.offset + 1 + below(size - kHeader);
    const std::uint64_t payload_end = at + kHeader + (below(6) == 0 ? 0 : below(end - at - kHeader + 1));
    const std::uint64_t lsns[] = {base + 1,
                                  base + 1 + below(max_rise),
                                  base + max_rise,
                                  base + max_rise + 1,
                                  base,
                                  base - 1,
                                  rng(),
                                  t.last_lsn + slack + max_rise,
                                  t.last_lsn + slack + max_rise + 1};
    planted.push_back({at, payload_end, lsns[below(std::size(lsns))], below(2) == 0});
  }
  std::sort(planted.begin(), planted.end(), [](const Planted& x, const Planted& y) { return x.at > y.at; });
  for (const Planted& p : planted) {
    const std::uint32_t crc = crc_of(b, p.at + kHeader, p.payload_end) ^ (p.whole ? 0u : 1u << below(32));
    put_header(b, p.at, WalFrame{p.lsn, crc, static_cast<std::uint32_t>(p.payload_end - p.at - kHeader)});
  }
  // Now and then the bytes after the header are its whole payload: a length raised after the write.
  if (below(10) == 0) put_header(b, t.offset, WalFrame{lsn, crc_of(b, t.offset + kHeader, end), len});
  // And now and then zeros from the offset on, or a partial header.
  if (below(25) == 0) std::fill(b.begin() + static_cast<std::ptrdiff_t>(t.offset), b.end(), std::byte{0});
  if (below(25) == 0) b.resize(t.offset + below(kHeader));
  return t;
}

constexpr HeaderScan kScans[] = {HeaderScan::Portable, HeaderScan::Sse2, HeaderScan::Avx2, HeaderScan::Avx512};

TEST(LogEndTest, JudgeMatchesTheQuadraticSearchOnSeededTails) {
  const char* given = std::getenv("ORBELANTH_LOG_END_SEEDS");
  const std::uint64_t seeds = given != nullptr ? std::strtoull(given, nullptr, 10) : 300;
  std::uint64_t torn = 0, damaged = 0, whole_frames = 0;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Tail t = seeded_tail(seed);
    auto bytes = std::make_shared<Bytes>(t.bytes);
    storage::testing::MemoryWalFile file(bytes);
    const std::uint64_t end = bytes->size();

    const LogEnd expected = quadratic_judge(t.bytes, t.offset, t.last_lsn, t.max_lsn);
    auto judged = judge_log_end(file, t.offset, t.last_lsn, t.max_lsn, end);
    ASSERT_TRUE(judged.has_value());
    ASSERT_EQ(*judged, expected);
    ++(expected == LogEnd::Torn ? torn : damaged);

    // The search on its own, from the lsn the header at the offset stores, whatever it is.
    if (end - t.offset < kHeader) continue;
    const std::uint64_t base = header_at(t.bytes, t.offset).lsn - 1;
    const std::uint64_t slack = seed % 3 == 0 ? t.max_lsn - t.last_lsn - 1 : seed % 3 == 1 ? 0 : ~std::uint64_t{0};
    const bool whole = quadratic_whole_frame_after(t.bytes, t.offset, base, slack);
    whole_frames += whole ? 1 : 0;
    for (const HeaderScan scan : kScans) {
      if (!header_scan_supported(scan)) continue;
      for (const std::size_t piece : {std::size_t{16}, std::size_t{32}, std::size_t{64}, std::size_t{1024},
                                      kTailSearchPiece}) {
        SCOPED_TRACE("scan " + std::to_string(static_cast<int>(scan)) + ", pieces of " + std::to_string(piece));
        auto searched = search_tail(file, t.offset, base, slack, end, piece, scan);
        ASSERT_TRUE(searched.has_value());
        ASSERT_EQ(searched->whole_frame, whole);
        if (!whole) {
          ASSERT_EQ(searched->crc_after_header, crc_of(t.bytes, t.offset + kHeader, end));
        }
      }
    }
    ASSERT_EQ(*bytes, t.bytes) << "the file changed";
  }
  std::cout << "[ seeds ] " << seeds << " tails: " << torn << " torn, " << damaged << " damaged; " << whole_frames
            << " with a whole frame after the offset\n";
}

}  // namespace
}  // namespace storage::wal
