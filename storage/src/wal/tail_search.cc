#include "wal/tail_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__)
#define ORBELANTH_TAIL_SEARCH_SIMD 1
#include <immintrin.h>
#endif

#include "storage/wal/wal_frame.h"
#include "wal/crc32.h"
#include "wal/crc32_combine.h"

namespace storage::wal {

namespace {

constexpr std::size_t kHeader = WalFrame::kHeaderSize;
constexpr std::size_t kStep = 16;
constexpr std::size_t kWordBits = 64;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <typename T>
T load_be(const std::byte* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

// kSlices[k][b]: the CRC register after the byte b and k zero bytes, from a register of 0. The
// register after up to 16 bytes is the xor of one entry per byte (slicing), with the register it
// starts from folded into the first four.
using Slices = std::array<std::array<std::uint32_t, 256>, kStep>;
constexpr Slices kSlices = [] {
  Slices slices{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
    slices[0][b] = c;
  }
  for (std::size_t k = 1; k < kStep; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      slices[k][b] = (slices[k - 1][b] >> 8) ^ slices[0][slices[k - 1][b] & 0xFF];
    }
  }
  return slices;
}();

// The running CRC-32 over one piece: given at its start, computed after every 16th byte at the
// first question, and from there carried over the bytes up to any position of the piece.
class PieceCrc {
 public:
  PieceCrc(std::uint32_t start, std::span<const std::byte> bytes, std::vector<std::uint32_t>& steps)
      : bytes_(bytes), steps_(steps), start_(start) {}

  // The running CRC at `position` (0 to the piece's size).
  std::uint32_t at(std::size_t position) noexcept {
    if (!stepped_) step();
    const std::size_t block = position / kStep;
    const std::size_t count = position % kStep;
    if (count == 0) return steps_[block];
    const std::byte* data = bytes_.data() + block * kStep;
    const std::uint32_t start = ~steps_[block];
    std::uint32_t c = count < 4 ? start >> (8 * count) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t b = std::to_integer<std::uint32_t>(data[i]);
      if (i < 4) b ^= (start >> (8 * i)) & 0xFF;
      c ^= kSlices[count - 1 - i][b];
    }
    return ~c;
  }

  // The running CRC at the piece's end; folded over the whole piece when nothing asked before.
  std::uint32_t end() noexcept { return stepped_ ? at(bytes_.size()) : crc32_extend(start_, bytes_); }

  // The running CRC at every 16th byte: entry j is at(16 * j). Valid while the piece is.
  const std::uint32_t* steps() noexcept {
    if (!stepped_) step();
    return steps_.data();
  }

 private:
  void step() noexcept {
    steps_[0] = start_;
    crc32_extend_every_16(start_, bytes_, std::span(steps_).subspan(1));
    stepped_ = true;
  }

  std::span<const std::byte> bytes_;
  std::vector<std::uint32_t>& steps_;
  std::uint32_t start_;
  bool stepped_ = false;
};

// The shift multipliers (Crc32Shift) of the lengths met last, so that a run of headers of a few
// lengths costs one lookup each. The tables behind them are built at the first length asked for.
class MultiplierCache {
 public:
  // x^(8 bytes) mod P, for `bytes` above 0.
  std::uint32_t of(std::uint32_t bytes) noexcept {
    if (bytes == last_.bytes) return last_.multiplier;
    last_ = find(bytes);
    return last_.multiplier;
  }

 private:
  static constexpr int kBits = 6;
  struct Entry {
    std::uint32_t bytes = 0;
    std::uint32_t multiplier = 0;  // 0: none yet (x^(8n) is never 0)
  };

  const Entry& find(std::uint32_t bytes) noexcept {
    const std::uint32_t mixed = (bytes ^ (bytes >> 11) ^ (bytes >> 22)) * 0x9E3779B1u;
    Entry& entry = entries_[mixed >> (32 - kBits)];
    if (entry.multiplier == 0 || entry.bytes != bytes) entry = Entry{bytes, Crc32Shift(bytes).multiplier()};
    return entry;
  }

  Entry last_;
  std::array<Entry, std::size_t{1} << kBits> entries_{};
};

// The leading bytes that every lsn of a window shares, which a header's first bytes must match.
struct LsnPrefix {
  std::array<std::uint8_t, 8> bytes{};
  int count = 0;
};

LsnPrefix prefix_of(std::uint64_t lowest, std::uint64_t highest) noexcept {
  LsnPrefix prefix;
  prefix.count = std::countl_zero(lowest ^ highest) / 8;
  for (int q = 0; q < prefix.count; ++q) prefix.bytes[q] = static_cast<std::uint8_t>(lowest >> (56 - 8 * q));
  return prefix;
}

// Marks in `words` (bit i % 64 of word i / 64) each i in [0, size) at which buffer[i, i + 16)
// could be the header of a whole frame as far as its first bytes and its length tell: the lsn
// starts with the prefix, the length is not 0 and its top byte is at most `max_length_top`. May
// mark more; reads up to buffer[round_up(size, 64) + 64).
void mark_portable(const std::byte* buffer, std::size_t size, const LsnPrefix& prefix, std::uint8_t max_length_top,
                   std::uint64_t* words) {
  for (std::size_t w = 0; w * kWordBits < size; ++w) {
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < kWordBits; ++b) {
      const std::byte* at = buffer + w * kWordBits + b;
      const auto len = load_be<std::uint32_t>(at + WalFrame::kLenOffset);
      bool match = len != 0 && (len >> 24) <= max_length_top;
      for (int q = 0; q < prefix.count && match; ++q) match = std::to_integer<std::uint8_t>(at[q]) == prefix.bytes[q];
      bits |= static_cast<std::uint64_t>(match) << b;
    }
    words[w] = bits;
  }
}

#if defined(ORBELANTH_TAIL_SEARCH_SIMD)

// The SIMD marks compare the first kMaxChecked bytes of the prefix at most, so that the compares
// unroll; a header passed for the bytes after those fails the full look.
constexpr int kMaxChecked = 4;

template <int kChecked>
struct MarkSse2 {
  static void run(const std::byte* buffer, std::size_t size, const LsnPrefix& prefix, std::uint8_t max_length_top,
                  std::uint64_t* words);
};

template <int kChecked>
void MarkSse2<kChecked>::run(const std::byte* buffer, std::size_t size, const LsnPrefix& prefix,
                             std::uint8_t max_length_top, std::uint64_t* words) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i max_top = _mm_set1_epi8(static_cast<char>(max_length_top));
  __m128i wanted[kMaxChecked];
  for (int q = 0; q < kChecked; ++q) wanted[q] = _mm_set1_epi8(static_cast<char>(prefix.bytes[q]));
  const auto load = [](const std::byte* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  for (std::size_t w = 0; w * kWordBits < size; ++w) {
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < kWordBits; b += 16) {
      const std::byte* at = buffer + w * kWordBits + b;
      const __m128i top = load(at + WalFrame::kLenOffset);
      __m128i no_length = _mm_cmpeq_epi8(top, zero);
      for (std::size_t q = 1; q < 4; ++q) {
        no_length = _mm_and_si128(no_length, _mm_cmpeq_epi8(load(at + WalFrame::kLenOffset + q), zero));
      }
      __m128i match = _mm_andnot_si128(no_length, _mm_cmpeq_epi8(_mm_max_epu8(top, max_top), max_top));
      for (int q = 0; q < kChecked; ++q) match = _mm_and_si128(match, _mm_cmpeq_epi8(load(at + q), wanted[q]));
      bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(match))) << b;
    }
    words[w] = bits;
  }
}

__attribute__((target("avx2"))) inline __m256i load256(const std::byte* at) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

template <int kChecked>
struct MarkAvx2 {
  __attribute__((target("avx2"))) static void run(const std::byte* buffer, std::size_t size, const LsnPrefix& prefix,
                                                  std::uint8_t max_length_top, std::uint64_t* words);
};

template <int kChecked>
__attribute__((target("avx2"))) void MarkAvx2<kChecked>::run(const std::byte* buffer, std::size_t size,
                                                             const LsnPrefix& prefix, std::uint8_t max_length_top,
                                                             std::uint64_t* words) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i max_top = _mm256_set1_epi8(static_cast<char>(max_length_top));
  __m256i wanted[kMaxChecked];
  for (int q = 0; q < kChecked; ++q) wanted[q] = _mm256_set1_epi8(static_cast<char>(prefix.bytes[q]));
  for (std::size_t w = 0; w * kWordBits < size; ++w) {
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < kWordBits; b += 32) {
      const std::byte* at = buffer + w * kWordBits + b;
      const __m256i top = load256(at + WalFrame::kLenOffset);
      __m256i no_length = _mm256_cmpeq_epi8(top, zero);
      for (std::size_t q = 1; q < 4; ++q) {
        no_length = _mm256_and_si256(no_length, _mm256_cmpeq_epi8(load256(at + WalFrame::kLenOffset + q), zero));
      }
      __m256i match = _mm256_andnot_si256(no_length, _mm256_cmpeq_epi8(_mm256_max_epu8(top, max_top), max_top));
      for (int q = 0; q < kChecked; ++q) match = _mm256_and_si256(match, _mm256_cmpeq_epi8(load256(at + q), wanted[q]));
      bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(match))) << b;
    }
    words[w] = bits;
  }
}

template <int kChecked>
struct MarkAvx512 {
  __attribute__((target("avx512f,avx512bw"))) static void run(const std::byte* buffer, std::size_t size,
                                                              const LsnPrefix& prefix, std::uint8_t max_length_top,
                                                              std::uint64_t* words);
};

template <int kChecked>
__attribute__((target("avx512f,avx512bw"))) void MarkAvx512<kChecked>::run(const std::byte* buffer, std::size_t size,
                                                                           const LsnPrefix& prefix,
                                                                           std::uint8_t max_length_top,
                                                                           std::uint64_t* words) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i max_top = _mm512_set1_epi8(static_cast<char>(max_length_top));
  __m512i wanted[kMaxChecked];
  for (int q = 0; q < kChecked; ++q) wanted[q] = _mm512_set1_epi8(static_cast<char>(prefix.bytes[q]));
  for (std::size_t w = 0; w * kWordBits < size; ++w) {
    const std::byte* at = buffer + w * kWordBits;
    const __m512i top = _mm512_loadu_si512(at + WalFrame::kLenOffset);
    __mmask64 no_length = _mm512_cmpeq_epi8_mask(top, zero);
    for (std::size_t q = 1; q < 4; ++q) {
      no_length &= _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at + WalFrame::kLenOffset + q), zero);
    }
    __mmask64 match = ~no_length & _mm512_cmple_epu8_mask(top, max_top);
    for (int q = 0; q < kChecked; ++q) match &= _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at + q), wanted[q]);
    words[w] = match;
  }
}

// The mark of `Mark`, for the number of prefix bytes at hand.
template <template <int> class Mark>
void mark_checking(const std::byte* buffer, std::size_t size, const LsnPrefix& prefix, std::uint8_t max_length_top,
                   std::uint64_t* words) {
  switch (std::min(prefix.count, kMaxChecked)) {
    case 0: return Mark<0>::run(buffer, size, prefix, max_length_top, words);
    case 1: return Mark<1>::run(buffer, size, prefix, max_length_top, words);
    case 2: return Mark<2>::run(buffer, size, prefix, max_length_top, words);
    case 3: return Mark<3>::run(buffer, size, prefix, max_length_top, words);
    default: return Mark<4>::run(buffer, size, prefix, max_length_top, words);
  }
}

#endif

using MarkPlausible = void (*)(const std::byte* buffer, std::size_t size, const LsnPrefix& prefix,
                               std::uint8_t max_length_top, std::uint64_t* words);

// The (payload end, R wanted there) entries waiting for the piece that holds their end, 8 bytes
// each, in blocks chained per piece; the blocks of a piece read are taken again for later ones.
class PendingEnds {
 public:
  explicit PendingEnds(std::size_t pieces) : heads_(pieces, nullptr), tails_(pieces, nullptr) {}
  PendingEnds(const PendingEnds&) = delete;
  PendingEnds& operator=(const PendingEnds&) = delete;
  ~PendingEnds() {
    for (const Chunk& chunk : chunks_) ::operator delete(chunk.bytes, std::align_val_t{chunk.size});
  }

  // Room for entries at the end of the list of `piece`: the free part of its last block, or a new
  // block. The entries written there count once `written` says how many.
  std::span<std::uint64_t> room(std::size_t piece) {
    Block* tail = tails_[piece];
    if (tail == nullptr || tail->count == kBlockEntries) {
      Block* block = take();
      (tail == nullptr ? heads_[piece] : tail->next) = block;
      tails_[piece] = tail = block;
    }
    return std::span(tail->entries + tail->count, kBlockEntries - tail->count);
  }
  void written(std::size_t piece, std::size_t count) noexcept { tails_[piece]->count += count; }

  // Whether `match` holds for an entry of `piece`; its blocks are free again afterwards.
  template <typename Match>
  bool any_of(std::size_t piece, const Match& match) {
    bool found = false;
    for (Block* block = heads_[piece]; block != nullptr && !found; block = block->next) {
      found = std::any_of(block->entries, block->entries + block->count, match);
    }
    if (heads_[piece] != nullptr) {
      tails_[piece]->next = free_;
      free_ = heads_[piece];
      heads_[piece] = tails_[piece] = nullptr;
    }
    return found;
  }

 private:
  // Small enough that a piece with a few entries waiting holds little: at most one block per piece
  // is partly empty.
  static constexpr std::size_t kBlockBytes = 512;
  static constexpr std::size_t kBlockEntries = (kBlockBytes - 16) / 8;
  struct Block {
    Block* next = nullptr;
    std::size_t count = 0;
    std::uint64_t entries[kBlockEntries];
  };
  static_assert(sizeof(Block) == kBlockBytes);
  // Blocks come from chunks that double from 64 KiB up to 2 MiB. Motivation: a tail of look-alike
  // headers can leave millions of entries waiting, and taking their memory a 4 KiB page at a time
  // cost more than the search itself where a page fault is slow (a virtual machine, about 10 us);
  // a chunk of 2 MiB asks for huge pages.
  static constexpr std::size_t kFirstChunkBytes = std::size_t{64} << 10;
  static constexpr std::size_t kHugeChunkBytes = std::size_t{2} << 20;
  struct Chunk {
    std::byte* bytes;
    std::size_t size;
  };

  Block* take() {
    Block* block = free_;
    if (block != nullptr) {
      free_ = block->next;
    } else {
      if (chunk_used_ == chunk_size_) {
        // Room for the chunk's entry first, so that a chunk is never allocated without it.
        if (chunks_.size() == chunks_.capacity()) chunks_.reserve(2 * chunks_.size() + 1);
        chunk_size_ = chunks_.empty() ? kFirstChunkBytes : std::min(2 * chunk_size_, kHugeChunkBytes);
        // Aligned to its size: only whole aligned 2 MiB can be a huge page.
        void* chunk = ::operator new(chunk_size_, std::align_val_t{chunk_size_});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (chunk_size_ == kHugeChunkBytes) (void)::madvise(chunk, chunk_size_, MADV_HUGEPAGE);
#endif
        chunks_.push_back(Chunk{static_cast<std::byte*>(chunk), chunk_size_});
        chunk_used_ = 0;
      }
      block = reinterpret_cast<Block*>(chunks_.back().bytes + chunk_used_);
      chunk_used_ += kBlockBytes;
    }
    block->next = nullptr;
    block->count = 0;
    return block;
  }

  std::vector<Block*> heads_;
  std::vector<Block*> tails_;
  Block* free_ = nullptr;
  std::vector<Chunk> chunks_;
  std::size_t chunk_size_ = 0;
  std::size_t chunk_used_ = 0;
};

// What a search keeps from piece to piece.
struct Sweep {
  std::uint64_t start;        // where R, the running CRC, counts from: the end of the header judged
  std::uint64_t file_length;
  std::uint64_t lowest;       // a header is worth a check when its lsn lies in
  std::uint64_t lsn_span;     // [lowest, lowest + lsn_span]
  int piece_shift;            // log2 of the piece's size
  MultiplierCache multipliers;
  PendingEnds ends;
};

// Headers worth a check, gathered so that their multiplications, which take long each but depend
// on nothing else, overlap.
struct HeaderBatch {
  static constexpr std::size_t kSize = 128;
  std::size_t count = 0;
  std::uint32_t start_crc[kSize];   // R where the payload starts
  std::uint32_t multiplier[kSize];  // x^(8 len) mod P
  std::uint32_t checksum[kSize];    // the header's
  std::uint64_t end[kSize];         // the payload's end, counted from the sweep's start less one
};

// Where a sweep's entries go: the room of one piece's list at a time, counted written when left.
struct EndWriter {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t piece = kNone;
  std::uint64_t* begin = nullptr;
  std::uint64_t* cursor = nullptr;
  std::uint64_t* limit = nullptr;

  [[gnu::always_inline]] void write(PendingEnds& ends, std::size_t to_piece, std::uint64_t entry) {
    if (to_piece != piece || cursor == limit) move_to(ends, to_piece);
    *cursor++ = entry;
  }
  void move_to(PendingEnds& ends, std::size_t to_piece) {
    leave(ends);
    const std::span<std::uint64_t> room = ends.room(to_piece);
    piece = to_piece;
    begin = cursor = room.data();
    limit = room.data() + room.size();
  }
  void leave(PendingEnds& ends) noexcept {
    if (piece != kNone) ends.written(piece, static_cast<std::size_t>(cursor - begin));
    piece = kNone;
  }
};

// Leaves the batch's entries in sweep.ends: for each header, its payload's end (its piece, and its
// place there in [1, piece size]) and the R a whole payload makes there, R(end) = shift_len(R(start))
// xor the header's checksum.
template <typename Multiply>
[[gnu::always_inline]] inline void settle(Sweep& sweep, HeaderBatch& batch, EndWriter& writer,
                                          const Multiply& multiply) {
  multiply(batch);
  const std::uint64_t within_mask = (std::uint64_t{1} << sweep.piece_shift) - 1;
  for (std::size_t k = 0; k < batch.count; ++k) {
    const std::uint64_t end = batch.end[k];
    writer.write(sweep.ends, static_cast<std::size_t>(end >> sweep.piece_shift),
                 ((end & within_mask) + 1) << 32 | batch.start_crc[k]);
  }
  batch.count = 0;
}

// Leaves in sweep.ends an entry for each header of the piece marked in `plausible` that could start
// a whole frame (see settle). `bytes` holds the 16 bytes before the piece, then the piece.
template <typename Multiply>
[[gnu::always_inline]] inline void take_headers(Sweep& sweep, const std::byte* bytes, std::size_t size,
                                                std::uint64_t piece_start, const std::uint64_t* plausible,
                                                PieceCrc& running, const Multiply& multiply) {
  const std::uint64_t lowest = sweep.lowest;
  const std::uint64_t lsn_span = sweep.lsn_span;
  const std::uint64_t left = sweep.file_length - piece_start;  // bytes from the piece's start to the end
  const std::uint64_t from_start = piece_start - sweep.start - 1;
  HeaderBatch batch;
  EndWriter writer;
  const std::uint32_t* steps = nullptr;
  std::size_t k = 0;  // batch.count while the batch fills
  for (std::size_t w = 0; w * kWordBits < size; ++w) {
    std::uint64_t bits = plausible[w];
    if ((w + 1) * kWordBits > size) bits &= (std::uint64_t{1} << (size % kWordBits)) - 1;
    for (; bits != 0; bits &= bits - 1) {
      // The header whose payload starts at piece_start + i lies at bytes[i, i + 16).
      const std::size_t i = w * kWordBits + static_cast<std::size_t>(std::countr_zero(bits));
      if (load_be<std::uint64_t>(bytes + i + WalFrame::kLsnOffset) - lowest > lsn_span) continue;
      const auto len = load_be<std::uint32_t>(bytes + i + WalFrame::kLenOffset);
      if (len == 0 || len > left - i) continue;
      if (steps == nullptr) steps = running.steps();
      batch.start_crc[k] = i % kStep == 0 ? steps[i / kStep] : running.at(i);
      batch.multiplier[k] = sweep.multipliers.of(len);
      batch.checksum[k] = load_be<std::uint32_t>(bytes + i + WalFrame::kCrcOffset);
      batch.end[k] = from_start + i + len;
      if (++k == HeaderBatch::kSize) {
        batch.count = k;
        settle(sweep, batch, writer, multiply);
        k = 0;
      }
    }
  }
  batch.count = k;
  settle(sweep, batch, writer, multiply);
  writer.leave(sweep.ends);
}

// The multiplications of a batch: start_crc[k] becomes multiplier[k] · start_crc[k] xor checksum[k].
struct PortableMultiply {
  void operator()(HeaderBatch& batch) const noexcept {
    for (std::size_t k = 0; k < batch.count; ++k) {
      batch.start_crc[k] = crc32_multiply(batch.multiplier[k], batch.start_crc[k]) ^ batch.checksum[k];
    }
  }
};

void take_headers_portable(Sweep& sweep, const std::byte* bytes, std::size_t size, std::uint64_t piece_start,
                           const std::uint64_t* plausible, PieceCrc& running) {
  take_headers(sweep, bytes, size, piece_start, plausible, running, PortableMultiply{});
}

#if defined(ORBELANTH_CRC32_CLMUL)

struct ClmulMultiply {
  __attribute__((target("pclmul,sse4.1"))) void operator()(HeaderBatch& batch) const noexcept {
    for (std::size_t k = 0; k < batch.count; ++k) {
      batch.start_crc[k] = crc32_multiply_clmul(batch.multiplier[k], batch.start_crc[k]) ^ batch.checksum[k];
    }
  }
};

// take_headers with the multiplications inlined.
__attribute__((target("pclmul,sse4.1"))) void take_headers_clmul(Sweep& sweep, const std::byte* bytes,
                                                                 std::size_t size, std::uint64_t piece_start,
                                                                 const std::uint64_t* plausible, PieceCrc& running) {
  take_headers(sweep, bytes, size, piece_start, plausible, running, ClmulMultiply{});
}

#define ORBELANTH_MULTIPLY512 __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

ORBELANTH_MULTIPLY512 inline __m512i widen_dwords(const std::uint32_t* at) noexcept {
  return _mm512_maskz_cvtepu32_epi64(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
}

// Eight multiplications at a time in 512-bit registers, as crc32_multiply_clmul does one: the
// products of the even and the odd ones, each in the low half of its 128-bit lane, are brought
// into one register, shifted up by one and Barrett-reduced, and the high dwords are the results.
struct Multiply512 {
  ORBELANTH_MULTIPLY512 void operator()(HeaderBatch& batch) const noexcept {
    constexpr std::int64_t kPoly = 0x01db710641, kMu = 0x01f7011641;
    const __m512i barrett = _mm512_set_epi64(kMu, kPoly, kMu, kPoly, kMu, kPoly, kMu, kPoly);
    const __m512i low32 = _mm512_set_epi64(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                           0xFFFFFFFF, 0xFFFFFFFF);
    const auto swap_halves = static_cast<_MM_PERM_ENUM>(0x4E);  // the two qwords of each lane swapped
    std::size_t k = 0;
    for (; k + 8 <= batch.count; k += 8) {
      const __m512i a = widen_dwords(batch.multiplier + k);
      const __m512i b = widen_dwords(batch.start_crc + k);
      const __m512i odd = _mm512_maskz_shuffle_epi32(0xFFFF, _mm512_clmulepi64_epi128(a, b, 0x11), swap_halves);
      __m512i x = _mm512_mask_blend_epi64(0xAA, _mm512_clmulepi64_epi128(a, b, 0x00), odd);
      x = _mm512_maskz_slli_epi64(0xFF, x, 1);
      const __m512i low = _mm512_and_si512(x, low32);
      const __m512i t_even = _mm512_and_si512(_mm512_clmulepi64_epi128(low, barrett, 0x10), low32);
      const __m512i t_odd = _mm512_and_si512(_mm512_clmulepi64_epi128(low, barrett, 0x11), low32);
      const __m512i q_odd =
          _mm512_maskz_shuffle_epi32(0xFFFF, _mm512_clmulepi64_epi128(t_odd, barrett, 0x00), swap_halves);
      x = _mm512_xor_si512(x, _mm512_mask_blend_epi64(0xAA, _mm512_clmulepi64_epi128(t_even, barrett, 0x00), q_odd));
      const __m512i results = _mm512_maskz_compress_epi32(0xAAAA, x);
      const __m512i checksums = _mm512_maskz_loadu_epi32(0x00FF, batch.checksum + k);
      _mm512_mask_storeu_epi32(batch.start_crc + k, 0x00FF, _mm512_xor_si512(results, checksums));
    }
    for (; k < batch.count; ++k) {
      batch.start_crc[k] = crc32_multiply_clmul(batch.multiplier[k], batch.start_crc[k]) ^ batch.checksum[k];
    }
  }
};

ORBELANTH_MULTIPLY512 void take_headers_512(Sweep& sweep, const std::byte* bytes, std::size_t size,
                                            std::uint64_t piece_start, const std::uint64_t* plausible,
                                            PieceCrc& running) {
  take_headers(sweep, bytes, size, piece_start, plausible, running, Multiply512{});
}

#undef ORBELANTH_MULTIPLY512

#endif

using TakeHeaders = void (*)(Sweep& sweep, const std::byte* bytes, std::size_t size, std::uint64_t piece_start,
                             const std::uint64_t* plausible, PieceCrc& running);

// How a scan finds the headers worth a check and takes them.
struct Handling {
  MarkPlausible mark;
  TakeHeaders take;
};

Handling handling(HeaderScan scan) noexcept {
  if (scan == HeaderScan::Best) {
    static const HeaderScan best = header_scan_supported(HeaderScan::Avx512) ? HeaderScan::Avx512
                                   : header_scan_supported(HeaderScan::Avx2) ? HeaderScan::Avx2
                                   : header_scan_supported(HeaderScan::Sse2) ? HeaderScan::Sse2
                                                                             : HeaderScan::Portable;
    scan = best;
  }
#if defined(ORBELANTH_TAIL_SEARCH_SIMD)
  static const TakeHeaders take_scalar =
      crc32_supported(Crc32Method::Fold128) ? take_headers_clmul : take_headers_portable;
  switch (scan) {
    case HeaderScan::Best:
    case HeaderScan::Portable: return {mark_portable, take_headers_portable};
    case HeaderScan::Sse2: return {mark_checking<MarkSse2>, take_scalar};
    case HeaderScan::Avx2: return {mark_checking<MarkAvx2>, take_scalar};
    case HeaderScan::Avx512: return {mark_checking<MarkAvx512>, take_headers_512};
  }
#endif
  return {mark_portable, take_headers_portable};
}

}  // namespace

bool header_scan_supported(HeaderScan scan) noexcept {
  switch (scan) {
    case HeaderScan::Best:
    case HeaderScan::Portable: return true;
#if defined(ORBELANTH_TAIL_SEARCH_SIMD)
    case HeaderScan::Sse2: return true;
    case HeaderScan::Avx2: return __builtin_cpu_supports("avx2");
    case HeaderScan::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             crc32_supported(Crc32Method::Fold512);
#else
    case HeaderScan::Sse2:
    case HeaderScan::Avx2:
    case HeaderScan::Avx512: return false;
#endif
  }
  return false;
}

std::expected<TailSearch, std::error_code> search_tail(WalFile& file, std::uint64_t offset, std::uint64_t base_lsn,
                                                       std::uint64_t base_slack, std::uint64_t file_length,
                                                       std::size_t piece_bytes, HeaderScan scan) {
  TailSearch result;
  const std::uint64_t start = offset + kHeader;
  if (file_length <= start) return result;
  constexpr std::uint64_t kMaxLsn = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t max_rise = (file_length - offset) / kHeader;
  const std::uint64_t rise = base_slack > kMaxLsn - max_rise ? kMaxLsn : max_rise + base_slack;
  const bool any_lsn = base_lsn < kMaxLsn;
  const std::uint64_t lowest = base_lsn + 1;
  const std::uint64_t lsn_span = std::min(rise, kMaxLsn - base_lsn) - 1;
  // Every lsn in the window shares its leading bytes with `lowest`.
  const LsnPrefix prefix = prefix_of(lowest, lowest + lsn_span);
  const int piece_shift = std::countr_zero(piece_bytes);
  const auto pieces = static_cast<std::size_t>((file_length - start + piece_bytes - 1) >> piece_shift);
  // Each header worth a check leaves (its payload's end, the R it calls for) with the piece that
  // holds that end, as (end - piece start) << 32 | R. An end falls in (start of piece k, end of
  // piece k], so that the piece's own R answers for it.
  Sweep sweep{start, file_length, lowest, lsn_span, piece_shift, MultiplierCache{}, PendingEnds(pieces)};
  const Handling handle = handling(scan);

  // The header bytes before the piece, then the piece, then room for the marking's reads past it.
  std::vector<std::byte> buffer(kHeader + piece_bytes + 2 * kWordBits);
  std::vector<std::uint64_t> plausible(piece_bytes / kWordBits + 1);
  std::vector<std::uint32_t> steps(piece_bytes / kStep + 1);
  auto header = file.read_at(offset, std::span(buffer).first(kHeader));
  if (!header) return std::unexpected(header.error());
  if (*header < kHeader) return result;

  std::uint32_t crc = 0;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::uint64_t piece_start = start + (static_cast<std::uint64_t>(piece) << piece_shift);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, file_length - piece_start));
    auto got = file.read_at(piece_start, std::span(buffer).subspan(kHeader, want));
    if (!got) return std::unexpected(got.error());
    const std::size_t size = *got;
    PieceCrc running(crc, std::span<const std::byte>(buffer).subspan(kHeader, size), steps);
    if (any_lsn) {
      // A length whose top byte is above that of the bytes left from the piece's start cannot fit.
      const std::uint64_t left = file_length - piece_start;
      const auto max_length_top = static_cast<std::uint8_t>(std::min<std::uint64_t>(left >> 24, 0xFF));
      handle.mark(buffer.data(), size, prefix, max_length_top, plausible.data());
      // The first piece's first header is the one at `offset` itself.
      if (piece == 0) plausible[0] &= ~std::uint64_t{1};
      handle.take(sweep, buffer.data(), size, piece_start, plausible.data(), running);
    }
    const bool whole = sweep.ends.any_of(piece, [&](std::uint64_t end) {
      const auto within = static_cast<std::size_t>(end >> 32);
      return within <= size && running.at(within) == static_cast<std::uint32_t>(end);
    });
    if (whole) {
      result.whole_frame = true;
      return result;
    }
    crc = running.end();
    // A file that ended early ends the search.
    if (size < want) break;
    std::memmove(buffer.data(), buffer.data() + size, kHeader);
  }
  result.crc_after_header = crc;
  return result;
}

}  // namespace storage::wal
