#include "storage/archive/archive_validator.h"

#include <algorithm>

namespace storage::archive {

namespace {

// Length of the text in an inline StrField: the bytes before the first 0xFF.
std::size_t inline_length(std::span<const std::byte> buffer, std::uint64_t field) noexcept {
  const std::byte* first = buffer.data() + field;
  return static_cast<std::size_t>(std::find(first, first + StrField::kSize, StrField::kInlineFill) - first);
}

}  // namespace

bool ArchiveValidator::claim(std::uint64_t start, std::uint64_t size, std::size_t alignment) noexcept {
  if (!fits(start, size, alignment)) return false;
  lo_ = start + size;
  return true;
}

std::optional<ArchiveValidator::Scope> ArchiveValidator::enter(std::uint64_t start, std::uint64_t size,
                                                               std::size_t alignment) noexcept {
  if (!fits(start, size, alignment)) return std::nullopt;
  // The part's own parts lie between the previous part's end and the part's start.
  const Scope scope{hi_, start + size};
  hi_ = start;
  return scope;
}

bool ArchiveValidator::fits(std::uint64_t start, std::uint64_t size, std::size_t alignment) const noexcept {
  return start >= lo_ && start <= hi_ && size <= hi_ - start && start % alignment == 0;
}

void ArchiveValidator::leave(const Scope& scope) noexcept {
  hi_ = scope.hi;
  lo_ = scope.end;
}

std::optional<std::uint64_t> ArchiveValidator::target(std::uint64_t field) const noexcept {
  const std::int64_t to = static_cast<std::int64_t>(field) + load<std::int32_t>(buffer_, field);
  if (to < 0) return std::nullopt;
  return static_cast<std::uint64_t>(to);
}

bool ArchiveValidator::check_str(std::uint64_t field) noexcept {
  if (!StrField::is_out_of_line(buffer_[field])) {
    return is_utf8(buffer_.subspan(field, inline_length(buffer_, field)));
  }
  const std::uint64_t length = StrField::decode_length(load<std::uint32_t>(buffer_, field));
  if (length <= StrField::kMaxInline) return false;
  // The offset sits in bytes 4-7 but is measured from the field's first byte.
  const std::int64_t to = static_cast<std::int64_t>(field) + load<std::int32_t>(buffer_, field + 4);
  if (to < 0) return false;
  const auto start = static_cast<std::uint64_t>(to);
  if (!claim(start, length, 1)) return false;
  return is_utf8(buffer_.subspan(start, length));
}

bool ArchiveValidator::check_vec(std::uint64_t field, std::size_t element_size, std::size_t alignment) noexcept {
  const auto start = target(field);
  if (!start) return false;
  const std::uint64_t count = load<std::uint32_t>(buffer_, field + VecField::kCountOffset);
  return claim(*start, count * element_size, alignment);
}

bool ArchiveValidator::check_map(std::uint64_t field) noexcept {
  const std::uint64_t n = load<std::uint32_t>(buffer_, field + MapField::kLenOffset);
  const std::uint64_t c = load<std::uint32_t>(buffer_, field + MapField::kCapacityOffset);
  if (n == 0 && c == 0) return true;
  if (n >= c) return false;
  const auto control = target(field);
  if (!control) return false;
  const std::uint64_t k = SlotTable::control_count(c);
  const std::uint64_t entries_size = c * SlotTable::kEntrySize;
  if (*control < entries_size) return false;
  const std::uint64_t start = *control - entries_size;
  const auto scope = enter(start, entries_size + k, SlotTable::kAlign);
  if (!scope) return false;

  const std::byte* controls = buffer_.data() + *control;
  std::uint64_t occupied = 0;
  for (std::uint64_t i = 0; i < c; ++i) {
    if ((std::to_integer<unsigned>(controls[i]) & 0x80) != 0) continue;
    const std::uint64_t entry = *control - (i + 1) * SlotTable::kEntrySize;
    if (!check_str(entry) || !check_str(entry + StrField::kSize)) return false;
    ++occupied;
  }
  if (occupied != n) return false;
  const std::uint64_t mirrored_end = std::min(k - c, 2 * c);
  for (std::uint64_t i = c; i < mirrored_end; ++i) {
    if (controls[i] != controls[i - c]) return false;
  }
  leave(*scope);
  return true;
}

bool is_utf8(std::span<const std::byte> bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs 32 bytes, then 8 bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    if (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, s + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t j = 2; j < len; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string_view read_str(std::span<const std::byte> buffer, std::uint64_t field) noexcept {
  const auto* chars = reinterpret_cast<const char*>(buffer.data());
  if (!StrField::is_out_of_line(buffer[field])) return {chars + field, inline_length(buffer, field)};
  const std::uint64_t length = StrField::decode_length(load<std::uint32_t>(buffer, field));
  const auto start = static_cast<std::uint64_t>(static_cast<std::int64_t>(field) +
                                                load<std::int32_t>(buffer, field + 4));
  return {chars + start, length};
}

VecPart read_vec(std::span<const std::byte> buffer, std::uint64_t field) noexcept {
  const auto start = static_cast<std::uint64_t>(static_cast<std::int64_t>(field) + load<std::int32_t>(buffer, field));
  return VecPart{start, load<std::uint32_t>(buffer, field + VecField::kCountOffset)};
}

std::vector<float> read_f32s(std::span<const std::byte> buffer, std::uint64_t field) {
  const VecPart part = read_vec(buffer, field);
  std::vector<float> out(part.count);
  if (!out.empty()) std::memcpy(out.data(), buffer.data() + part.position, out.size() * sizeof(float));
  return out;
}

std::vector<std::uint64_t> read_u64s(std::span<const std::byte> buffer, std::uint64_t field) {
  const VecPart part = read_vec(buffer, field);
  std::vector<std::uint64_t> out(part.count);
  if (!out.empty()) std::memcpy(out.data(), buffer.data() + part.position, out.size() * sizeof(std::uint64_t));
  return out;
}

core::model::StringMap read_map(std::span<const std::byte> buffer, std::uint64_t field) {
  core::model::StringMap map;
  const std::uint64_t n = load<std::uint32_t>(buffer, field + MapField::kLenOffset);
  if (n == 0) return map;
  const std::uint64_t c = load<std::uint32_t>(buffer, field + MapField::kCapacityOffset);
  const auto control = static_cast<std::uint64_t>(static_cast<std::int64_t>(field) + load<std::int32_t>(buffer, field));
  map.reserve(n);
  for (std::uint64_t i = 0; i < c; ++i) {
    if ((std::to_integer<unsigned>(buffer[control + i]) & 0x80) != 0) continue;
    const std::uint64_t entry = control - (i + 1) * SlotTable::kEntrySize;
    map.insert_or_assign(std::string(read_str(buffer, entry)), std::string(read_str(buffer, entry + StrField::kSize)));
  }
  return map;
}

}  // namespace storage::archive
