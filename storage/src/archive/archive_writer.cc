#include "storage/archive/archive_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "archive/remainder.h"
#include "storage/archive/archive_validator.h"

namespace storage::archive {

namespace {

constexpr ArchiveError kEncodeFailed{ArchiveErrc::EncodeFailed};

// Whether a StrField can hold `text` so that the reader accepts it: it checks the length and that
// the bytes are UTF-8, and a buffer it refuses would make a stored record unreadable.
bool writable(std::string_view text) noexcept {
  return text.size() <= StrField::kMaxLength && is_utf8(std::as_bytes(std::span(text.data(), text.size())));
}

// A writer hands its storage back for reuse unless it grew beyond this.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;
constexpr std::size_t kFirstStorage = std::size_t{64} << 10;

// Set when the calling thread's scratch area has been destroyed. Trivially destructible, so it
// stays readable until the thread ends.
constinit thread_local bool scratch_gone = false;

// The calling thread's scratch area. Destroyed with the thread's other thread-local objects, which
// on the main thread happens before the static objects go, whose destructors may still encode
// (a repository closed then folds its catalog).
struct Scratch {
  std::vector<std::byte> storage;
  ~Scratch() { scratch_gone = true; }
};

// The scratch area, or null once it is destroyed: writers then keep their own storage.
std::vector<std::byte>* scratch_storage() {
  if (scratch_gone) return nullptr;
  thread_local Scratch scratch;
  return &scratch.storage;
}

std::vector<std::byte> take_scratch() {
  std::vector<std::byte>* scratch = scratch_storage();
  return scratch != nullptr ? std::move(*scratch) : std::vector<std::byte>{};
}

// Copies `size` bytes; texts of 8 to 16 bytes, the usual map keys and values, without a call.
void copy_bytes(std::byte* to, const void* from, std::size_t size) noexcept {
  if (size >= 8 && size <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, static_cast<const std::byte*>(from) + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
    return;
  }
  std::memcpy(to, from, size);
}

// Bytes a text takes outside its field.
std::size_t out_of_line_size(const std::string& text) noexcept {
  return text.size() > StrField::kMaxInline ? text.size() : 0;
}

// Which control bytes of a SlotTable are still 0xFF, one bit each: group(pos) gives the 16 bits
// from `pos`, clear(i) marks byte i taken. Up to 128 bytes, in one register.
class EmptyBits128 {
 public:
  explicit EmptyBits128(std::uint64_t k) noexcept : bits_(k == 128 ? ~Bits{0} : (Bits{1} << k) - 1) {}
  std::uint32_t group(std::uint64_t pos) const noexcept { return static_cast<std::uint32_t>(bits_ >> pos) & 0xFFFF; }
  void clear(std::uint64_t i) noexcept { bits_ &= ~(Bits{1} << i); }

 private:
  using Bits = unsigned __int128;
  Bits bits_;
};

// The same for any number of bytes, in words of 64 with a spare word after the last byte's.
class EmptyBitsWords {
 public:
  EmptyBitsWords(std::uint64_t k, std::span<std::uint64_t> words) noexcept : words_(words) {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      words_[w] = k >= 64 * (w + 1) ? ~std::uint64_t{0} : k > 64 * w ? (std::uint64_t{1} << (k - 64 * w)) - 1 : 0;
    }
  }
  std::uint32_t group(std::uint64_t pos) const noexcept {
    const std::uint64_t shift = pos % 64;
    std::uint64_t bits = words_[pos / 64] >> shift;
    if (shift != 0) bits |= words_[pos / 64 + 1] << (64 - shift);
    return static_cast<std::uint32_t>(bits & 0xFFFF);
  }
  void clear(std::uint64_t i) noexcept { words_[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }

 private:
  std::span<std::uint64_t> words_;
};

// Working space of put_map for one map: on the stack for the usual small map, else on the heap.
template <typename T, std::size_t kOnStack>
class Space {
 public:
  explicit Space(std::size_t size) {
    if (size > kOnStack) heap_.resize(size);
    items_ = size > kOnStack ? std::span<T>(heap_) : std::span<T>(stack_).first(size);
  }
  std::span<T> items() const noexcept { return items_; }

 private:
  std::array<T, kOnStack> stack_;  // left unfilled: T is trivial
  std::vector<T> heap_;
  std::span<T> items_;
};

}  // namespace

ArchiveWriter::ArchiveWriter() : storage_(take_scratch()) {}

ArchiveWriter::~ArchiveWriter() {
  if (storage_.size() > kKeptScratch) return;
  if (std::vector<std::byte>* scratch = scratch_storage(); scratch != nullptr) *scratch = std::move(storage_);
}

std::uint64_t ArchiveWriter::extend(std::size_t size) {
  const std::uint64_t at = size_;
  if (storage_.size() - size_ < size) {
    storage_.resize(std::max({size_ + size, 2 * storage_.size(), kFirstStorage}));
  }
  size_ += size;
  return at;
}

void ArchiveWriter::pad_to(std::size_t alignment) {
  const std::size_t rest = size_ % alignment;
  if (rest != 0) put_zeros(alignment - rest);
}

std::uint64_t ArchiveWriter::put_zeros(std::size_t size) {
  const std::uint64_t at = extend(size);
  if (size != 0) std::memset(storage_.data() + at, 0, size);  // data() may be null before any byte
  return at;
}

std::uint64_t ArchiveWriter::put_bytes(const void* bytes, std::size_t size) {
  const std::uint64_t at = extend(size);
  if (size != 0) copy_bytes(storage_.data() + at, bytes, size);  // an empty list's data() may be null
  return at;
}

std::expected<StrPart, ArchiveError> ArchiveWriter::put_str(std::string_view text) {
  if (!writable(text)) return std::unexpected(kEncodeFailed);
  StrPart part{text, size_};
  if (text.size() > StrField::kMaxInline) put_bytes(text.data(), text.size());
  return part;
}

std::expected<VecPart, ArchiveError> ArchiveWriter::put_f32s(std::span<const float> values) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  pad_to(alignof(float));
  const VecPart part{size_, static_cast<std::uint32_t>(values.size())};
  put_bytes(values.data(), values.size_bytes());
  return part;
}

std::expected<VecPart, ArchiveError> ArchiveWriter::put_u64s(std::span<const std::uint64_t> values) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  pad_to(alignof(std::uint64_t));
  const VecPart part{size_, static_cast<std::uint32_t>(values.size())};
  put_bytes(values.data(), values.size_bytes());
  return part;
}

std::expected<MapPart, ArchiveError> ArchiveWriter::put_map(const core::model::StringMap& map) {
  using Entry = core::model::StringMap::value_type;
  if (map.empty()) return MapPart{};
  const std::uint64_t n = map.size();
  const std::uint64_t c = MapField::capacity_for(n);
  if (c > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  const std::uint64_t padded = SlotTable::padded(c);
  const std::uint64_t k = SlotTable::control_count(c);
  const std::uint64_t mask = std::bit_ceil(k) - 1;
  const Remainder modulo_c(c);

  constexpr std::size_t kSmall = 64;  // capacities up to this work on the stack
  const Space<std::byte, SlotTable::control_count(kSmall)> control_space(k);
  const Space<const Entry*, kSmall> slot_space(c);
  const std::span<std::byte> control = control_space.items();
  const std::span<const Entry*> slots = slot_space.items();  // the entry placed in each slot
  std::fill(control.begin(), control.end(), SlotTable::kEmpty);
  std::fill(slots.begin(), slots.end(), nullptr);
  // Probing reads a bitmap of the control bytes still 0xFF rather than the control bytes just
  // written, which would stall each load behind the byte stores; up to 128 control bytes it
  // stays in a register.
  auto place_all = [&](auto& empty) -> bool {
    for (const Entry& entry : map) {
      const std::uint64_t hash = key_hash(entry.first);
      std::uint64_t pos = modulo_c.of(hash);
      std::uint32_t empties = empty.group(pos);
      for (std::uint64_t stride = SlotTable::kGroup; empties == 0; stride += SlotTable::kGroup) {
        pos = (pos + stride) & mask;
        if (pos < padded) empties = empty.group(pos);
      }
      std::uint64_t slot = pos + static_cast<std::uint64_t>(std::countr_zero(empties));
      while (slot >= c) slot -= c;  // slot < c + 31: a few steps at most, cheaper than a division
      // Invariant: a free slot always exists (c > n); a taken one would lose an entry.
      if (slots[slot] != nullptr) return false;
      slots[slot] = &entry;
      const auto byte = static_cast<std::byte>(hash >> 57);
      control[slot] = byte;
      empty.clear(slot);
      if (slot < k - c) {
        control[c + slot] = byte;
        empty.clear(c + slot);
      }
    }
    return true;
  };
  bool placed = false;
  if (k <= 128) {
    EmptyBits128 empty(k);
    placed = place_all(empty);
  } else {
    // A spare word, so that a group read at any position < padded, which takes two words, stays
    // inside.
    const std::size_t words = (padded - 1) / 64 + 2;
    std::vector<std::uint64_t> bits(words);
    EmptyBitsWords empty(k, bits);
    placed = place_all(empty);
  }
  if (!placed) return std::unexpected(kEncodeFailed);

  // Long keys and values in ascending slot order, then padding to 4, the entries in descending
  // slot order and the control bytes; each run is made room for once and written in place.
  std::size_t text_bytes = 0;
  for (const Entry* entry : slots) {
    if (entry == nullptr) continue;
    if (!writable(entry->first) || !writable(entry->second)) return std::unexpected(kEncodeFailed);
    text_bytes += out_of_line_size(entry->first) + out_of_line_size(entry->second);
  }
  const Space<std::uint64_t, 2 * kSmall> position_space(2 * c);
  const std::span<std::uint64_t> positions = position_space.items();  // of slot i: 2i key, 2i + 1 value
  std::uint64_t at = extend(text_bytes);
  auto put_text = [&](const std::string& text) {
    const std::uint64_t position = at;
    if (text.size() > StrField::kMaxInline) {
      copy_bytes(storage_.data() + at, text.data(), text.size());
      at += text.size();
    }
    return position;
  };
  for (std::uint64_t i = 0; i < c; ++i) {
    if (slots[i] == nullptr) continue;
    positions[2 * i] = put_text(slots[i]->first);
    positions[2 * i + 1] = put_text(slots[i]->second);
  }
  pad_to(SlotTable::kAlign);
  const std::uint64_t entries = extend(c * SlotTable::kEntrySize + k);
  const std::uint64_t control_position = entries + c * SlotTable::kEntrySize;
  std::memset(storage_.data() + entries, 0, c * SlotTable::kEntrySize);
  for (std::uint64_t i = 0; i < c; ++i) {
    if (slots[i] == nullptr) continue;
    const std::uint64_t field = entries + (c - 1 - i) * SlotTable::kEntrySize;
    if (!write_str_field(field, slots[i]->first, positions[2 * i]) ||
        !write_str_field(field + StrField::kSize, slots[i]->second, positions[2 * i + 1])) {
      return std::unexpected(kEncodeFailed);
    }
  }
  std::memcpy(storage_.data() + control_position, control.data(), k);
  return MapPart{control_position, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(c)};
}

bool ArchiveWriter::write_str_field(std::uint64_t field, std::string_view text, std::uint64_t position) noexcept {
  std::byte* out = storage_.data() + field;
  if (text.size() <= StrField::kMaxInline) {
    std::uint64_t word = ~std::uint64_t{0};  // the 0xFF fill
    for (std::size_t i = 0; i < text.size(); ++i) {
      word &= ~(std::uint64_t{0xFF} << (8 * i));
      word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    std::memcpy(out, &word, sizeof(word));  // little-endian host
    return true;
  }
  // Measured from the field's first byte, not from the offset's own.
  const auto relative = static_cast<std::int64_t>(position) - static_cast<std::int64_t>(field);
  if (relative < std::numeric_limits<std::int32_t>::min() || relative > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  const std::uint32_t length = StrField::encode_length(static_cast<std::uint32_t>(text.size()));
  const auto offset = static_cast<std::int32_t>(relative);
  std::memcpy(out, &length, sizeof(length));
  std::memcpy(out + 4, &offset, sizeof(offset));
  return true;
}

void ArchiveWriter::set_u8(std::uint64_t position, std::uint8_t value) noexcept { set(position, value); }
void ArchiveWriter::set_u32(std::uint64_t position, std::uint32_t value) noexcept { set(position, value); }
void ArchiveWriter::set_u64(std::uint64_t position, std::uint64_t value) noexcept { set(position, value); }
void ArchiveWriter::set_f32(std::uint64_t position, float value) noexcept { set(position, value); }

std::expected<void, ArchiveError> ArchiveWriter::set_offset(std::uint64_t at, std::uint64_t field,
                                                            std::uint64_t target) {
  const auto relative = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field);
  if (relative < std::numeric_limits<std::int32_t>::min() || relative > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(kEncodeFailed);
  }
  set(at, static_cast<std::int32_t>(relative));
  return {};
}

std::expected<void, ArchiveError> ArchiveWriter::set_str(std::uint64_t field, const StrPart& part) {
  if (!write_str_field(field, part.text, part.position)) return std::unexpected(kEncodeFailed);
  return {};
}

std::expected<void, ArchiveError> ArchiveWriter::set_vec(std::uint64_t field, const VecPart& part) {
  if (auto r = set_offset(field, field, part.position); !r) return r;
  set_u32(field + VecField::kCountOffset, part.count);
  return {};
}

std::expected<void, ArchiveError> ArchiveWriter::set_map(std::uint64_t field, const MapPart& part) {
  if (part.len == 0) {
    set(field, MapField::kEmptyOffset);
  } else if (auto r = set_offset(field, field, part.control_position); !r) {
    return r;
  }
  set_u32(field + MapField::kLenOffset, part.len);
  set_u32(field + MapField::kCapacityOffset, part.capacity);
  return {};
}

std::vector<std::byte> ArchiveWriter::finish() const {
  return std::vector<std::byte>(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(size_));
}

}  // namespace storage::archive
