#include "storage/archive/archive_writer.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace storage::archive {

namespace {

constexpr ArchiveError kEncodeFailed{ArchiveErrc::EncodeFailed};
// A writer hands its buffer back for reuse unless it grew beyond this.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;

std::vector<std::byte>& scratch_buffer() {
  thread_local std::vector<std::byte> buffer;
  return buffer;
}

// Temporary slot bookkeeping of put_map, reused across maps on the same thread.
struct SlotScratch {
  std::vector<std::byte> control;
  std::vector<const core::model::StringMap::value_type*> slots;  // the entry in each slot
  std::vector<std::pair<StrPart, StrPart>> parts;                  // its key and value parts
};

SlotScratch& slot_scratch() {
  thread_local SlotScratch scratch;
  return scratch;
}

// One bit per control byte of the group at `group` whose top bit is set (an empty slot).
std::uint32_t top_bits(const std::byte* group) noexcept {
  static_assert(SlotTable::kGroup == 16);
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group))));
#else
  std::uint32_t bits = 0;
  for (std::uint32_t b = 0; b < SlotTable::kGroup; ++b) {
    bits |= static_cast<std::uint32_t>(std::to_integer<unsigned>(group[b]) >> 7) << b;
  }
  return bits;
#endif
}

}  // namespace

ArchiveWriter::ArchiveWriter() : buffer_(std::move(scratch_buffer())) { buffer_.clear(); }

ArchiveWriter::~ArchiveWriter() {
  if (buffer_.capacity() <= kKeptScratch) {
    buffer_.clear();
    scratch_buffer() = std::move(buffer_);
  }
}

void ArchiveWriter::pad_to(std::size_t alignment) {
  const std::size_t rest = buffer_.size() % alignment;
  if (rest != 0) buffer_.resize(buffer_.size() + alignment - rest);
}

std::uint64_t ArchiveWriter::put_zeros(std::size_t size) {
  const std::uint64_t at = buffer_.size();
  buffer_.resize(buffer_.size() + size);
  return at;
}

std::expected<StrPart, ArchiveError> ArchiveWriter::put_str(std::string_view text) {
  if (text.size() > StrField::kMaxLength) return std::unexpected(kEncodeFailed);
  StrPart part{text, buffer_.size()};
  if (text.size() > StrField::kMaxInline) {
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    buffer_.insert(buffer_.end(), bytes, bytes + text.size());
  }
  return part;
}

std::expected<VecPart, ArchiveError> ArchiveWriter::put_f32s(std::span<const float> values) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  pad_to(alignof(float));
  const VecPart part{buffer_.size(), static_cast<std::uint32_t>(values.size())};
  const auto bytes = std::as_bytes(values);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return part;
}

std::expected<VecPart, ArchiveError> ArchiveWriter::put_u64s(std::span<const std::uint64_t> values) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  pad_to(alignof(std::uint64_t));
  const VecPart part{buffer_.size(), static_cast<std::uint32_t>(values.size())};
  const auto bytes = std::as_bytes(values);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return part;
}

std::expected<MapPart, ArchiveError> ArchiveWriter::put_map(const core::model::StringMap& map) {
  if (map.empty()) return MapPart{};
  const std::uint64_t n = map.size();
  const std::uint64_t c = MapField::capacity_for(n);
  if (c > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  const std::uint64_t padded = SlotTable::padded(c);
  const std::uint64_t k = SlotTable::control_count(c);
  const std::uint64_t mask = std::bit_ceil(k) - 1;

  SlotScratch& scratch = slot_scratch();
  scratch.control.assign(k, SlotTable::kEmpty);
  scratch.slots.assign(c, nullptr);
  auto first_empty_in_group = [&](std::uint64_t pos) -> std::optional<std::uint64_t> {
    const std::uint32_t empties = top_bits(scratch.control.data() + pos);
    if (empties == 0) return std::nullopt;
    std::uint64_t at = pos + static_cast<std::uint64_t>(std::countr_zero(empties));
    while (at >= c) at -= c;  // at < c + 31: a few steps at most, cheaper than a division
    return at;
  };

  for (const auto& entry : map) {
    if (entry.first.size() > StrField::kMaxLength || entry.second.size() > StrField::kMaxLength) {
      return std::unexpected(kEncodeFailed);
    }
    const std::uint64_t hash = key_hash(entry.first);
    std::uint64_t pos = hash % c;
    std::optional<std::uint64_t> slot = first_empty_in_group(pos);
    for (std::uint64_t stride = SlotTable::kGroup; !slot; stride += SlotTable::kGroup) {
      pos = (pos + stride) & mask;
      if (pos < padded) slot = first_empty_in_group(pos);
    }
    // Invariant: a free slot always exists (c > n); a taken one would lose an entry.
    if (scratch.slots[*slot] != nullptr) return std::unexpected(kEncodeFailed);
    scratch.slots[*slot] = &entry;
    const auto control = static_cast<std::byte>(hash >> 57);
    scratch.control[*slot] = control;
    if (*slot < k - c) scratch.control[c + *slot] = control;
  }

  // Long keys and values in ascending slot order, then the entries in descending slot order.
  scratch.parts.assign(c, {});
  for (std::uint64_t i = 0; i < c; ++i) {
    const auto* entry = scratch.slots[i];
    if (entry == nullptr) continue;
    auto key = put_str(entry->first);
    if (!key) return std::unexpected(key.error());
    auto value = put_str(entry->second);
    if (!value) return std::unexpected(value.error());
    scratch.parts[i] = {*key, *value};
  }
  pad_to(SlotTable::kAlign);
  const std::uint64_t entries = put_zeros(c * SlotTable::kEntrySize);
  const std::uint64_t control_position = buffer_.size();
  for (std::uint64_t i = 0; i < c; ++i) {
    if (scratch.slots[i] == nullptr) continue;
    const std::uint64_t at = entries + (c - 1 - i) * SlotTable::kEntrySize;
    if (auto r = set_str(at, scratch.parts[i].first); !r) return std::unexpected(r.error());
    if (auto r = set_str(at + StrField::kSize, scratch.parts[i].second); !r) {
      return std::unexpected(r.error());
    }
  }
  buffer_.insert(buffer_.end(), scratch.control.begin(), scratch.control.end());
  return MapPart{control_position, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(c)};
}

void ArchiveWriter::set_u8(std::uint64_t position, std::uint8_t value) noexcept {
  store(std::span<std::byte>(buffer_), position, value);
}
void ArchiveWriter::set_u32(std::uint64_t position, std::uint32_t value) noexcept {
  store(std::span<std::byte>(buffer_), position, value);
}
void ArchiveWriter::set_u64(std::uint64_t position, std::uint64_t value) noexcept {
  store(std::span<std::byte>(buffer_), position, value);
}
void ArchiveWriter::set_f32(std::uint64_t position, float value) noexcept {
  store(std::span<std::byte>(buffer_), position, value);
}

std::expected<void, ArchiveError> ArchiveWriter::set_offset(std::uint64_t at, std::uint64_t field,
                                                            std::uint64_t target) {
  const auto relative = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field);
  if (relative < std::numeric_limits<std::int32_t>::min() || relative > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(kEncodeFailed);
  }
  store(std::span<std::byte>(buffer_), at, static_cast<std::int32_t>(relative));
  return {};
}

std::expected<void, ArchiveError> ArchiveWriter::set_str(std::uint64_t field, const StrPart& part) {
  const std::string_view text = part.text;
  if (text.size() <= StrField::kMaxInline) {
    std::byte* out = buffer_.data() + field;
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(out));
    std::fill(out + text.size(), out + StrField::kSize, StrField::kInlineFill);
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
    store(std::span<std::byte>(buffer_), field, MapField::kEmptyOffset);
  } else if (auto r = set_offset(field, field, part.control_position); !r) {
    return r;
  }
  set_u32(field + MapField::kLenOffset, part.len);
  set_u32(field + MapField::kCapacityOffset, part.capacity);
  return {};
}

std::vector<std::byte> ArchiveWriter::finish() const { return buffer_; }

}  // namespace storage::archive
