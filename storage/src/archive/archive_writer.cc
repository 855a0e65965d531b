#include "storage/archive/archive_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "archive/remainder.h"

namespace storage::archive {

namespace {

constexpr ArchiveError kEncodeFailed{ArchiveErrc::EncodeFailed};
// A writer hands its storage back for reuse unless it grew beyond this.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;
constexpr std::size_t kFirstStorage = std::size_t{64} << 10;

std::vector<std::byte>& scratch_storage() {
  thread_local std::vector<std::byte> storage;
  return storage;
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

ArchiveWriter::ArchiveWriter() : storage_(std::move(scratch_storage())) {}

ArchiveWriter::~ArchiveWriter() {
  if (storage_.size() <= kKeptScratch) scratch_storage() = std::move(storage_);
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
  if (text.size() > StrField::kMaxLength) return std::unexpected(kEncodeFailed);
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
  // Which control bytes are still 0xFF, one bit each, with a spare word so that a group read at
  // any position < padded, which takes two words, stays inside. Probing reads these bits rather
  // than the control bytes just written, which would stall each load behind the byte stores.
  constexpr auto words_for = [](std::uint64_t padded_capacity) { return (padded_capacity - 1) / 64 + 2; };
  const std::size_t words = words_for(padded);
  static_assert(words_for(SlotTable::padded(kSmall)) * 64 >= SlotTable::control_count(kSmall));
  const Space<std::uint64_t, words_for(SlotTable::padded(kSmall))> empty_space(words);
  const std::span<std::uint64_t> empty = empty_space.items();
  for (std::size_t w = 0; w < words; ++w) {  // bits 0 to k - 1 set
    empty[w] = k >= 64 * (w + 1) ? ~std::uint64_t{0}
               : k > 64 * w    ? (std::uint64_t{1} << (k - 64 * w)) - 1
                               : 0;
  }
  auto first_empty_in_group = [&](std::uint64_t pos) -> std::optional<std::uint64_t> {
    const std::uint64_t shift = pos % 64;
    std::uint64_t bits = empty[pos / 64] >> shift;
    if (shift != 0) bits |= empty[pos / 64 + 1] << (64 - shift);
    const auto empties = static_cast<std::uint32_t>(bits & 0xFFFF);
    if (empties == 0) return std::nullopt;
    std::uint64_t at = pos + static_cast<std::uint64_t>(std::countr_zero(empties));
    while (at >= c) at -= c;  // at < c + 31: a few steps at most, cheaper than a division
    return at;
  };
  auto fill = [&](std::uint64_t i, std::byte byte) {
    control[i] = byte;
    empty[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  };

  for (const Entry& entry : map) {
    if (entry.first.size() > StrField::kMaxLength || entry.second.size() > StrField::kMaxLength) {
      return std::unexpected(kEncodeFailed);
    }
    const std::uint64_t hash = key_hash(entry.first);
    std::uint64_t pos = modulo_c.of(hash);
    std::optional<std::uint64_t> slot = first_empty_in_group(pos);
    for (std::uint64_t stride = SlotTable::kGroup; !slot; stride += SlotTable::kGroup) {
      pos = (pos + stride) & mask;
      if (pos < padded) slot = first_empty_in_group(pos);
    }
    // Invariant: a free slot always exists (c > n); a taken one would lose an entry.
    if (slots[*slot] != nullptr) return std::unexpected(kEncodeFailed);
    slots[*slot] = &entry;
    const auto byte = static_cast<std::byte>(hash >> 57);
    fill(*slot, byte);
    if (*slot < k - c) fill(c + *slot, byte);
  }

  // Long keys and values in ascending slot order, then the entries in descending slot order.
  const Space<std::uint64_t, 2 * kSmall> position_space(2 * c);
  const std::span<std::uint64_t> positions = position_space.items();  // of slot i: 2i key, 2i + 1 value
  for (std::uint64_t i = 0; i < c; ++i) {
    if (slots[i] == nullptr) continue;
    positions[2 * i] = put_str(slots[i]->first)->position;  // lengths checked above
    positions[2 * i + 1] = put_str(slots[i]->second)->position;
  }
  pad_to(SlotTable::kAlign);
  const std::uint64_t entries = put_zeros(c * SlotTable::kEntrySize);
  const std::uint64_t control_position = size_;
  for (std::uint64_t i = 0; i < c; ++i) {
    if (slots[i] == nullptr) continue;
    const std::uint64_t at = entries + (c - 1 - i) * SlotTable::kEntrySize;
    if (auto r = set_str(at, {slots[i]->first, positions[2 * i]}); !r) return std::unexpected(r.error());
    if (auto r = set_str(at + StrField::kSize, {slots[i]->second, positions[2 * i + 1]}); !r) {
      return std::unexpected(r.error());
    }
  }
  put_bytes(control.data(), control.size());
  return MapPart{control_position, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(c)};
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
  const std::string_view text = part.text;
  if (text.size() <= StrField::kMaxInline) {
    std::byte* out = storage_.data() + field;
    std::memset(out, std::to_integer<int>(StrField::kInlineFill), StrField::kSize);
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return {};
  }
  set_u32(field, StrField::encode_length(static_cast<std::uint32_t>(text.size())));
  // Measured from the field's first byte, not from the offset's own.
  return set_offset(field + 4, field, part.position);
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
