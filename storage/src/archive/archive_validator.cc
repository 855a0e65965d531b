#include "storage/archive/archive_validator.h"

#include <algorithm>
#include <array>
#include <bit>

#include "core/text/utf8.h"

namespace storage::archive {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_word(const unsigned char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof(word));
  return word;
}


// Length of the text in an inline StrField, the bytes before the first 0xFF, from its 8 bytes.
std::size_t inline_length(std::uint64_t field) noexcept {
  static_assert(std::endian::native == std::endian::little && StrField::kSize == 8);
  // A byte of `inverted` is zero exactly where the field holds 0xFF; the lowest flagged byte is
  // the first such one (carries can only flag bytes above a zero byte).
  const std::uint64_t inverted = ~field;
  const std::uint64_t zeros = (inverted - 0x0101010101010101ull) & field & kHighBits;
  return static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
}

std::uint64_t load_field(std::span<const std::byte> buffer, std::uint64_t field) noexcept {
  return load<std::uint64_t>(buffer, field);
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
    const std::uint64_t bytes = load_field(buffer_, field);
    const std::size_t length = inline_length(bytes);
    const std::uint64_t text = length == 8 ? bytes : bytes & ((std::uint64_t{1} << (8 * length)) - 1);
    if ((text & kHighBits) == 0) return true;
    return is_utf8(buffer_.subspan(field, length));
  }
  const std::uint64_t length = StrField::decode_length(load<std::uint32_t>(buffer_, field));
  if (length <= StrField::kMaxInline) return false;
  // The offset sits in bytes 4-7 but is measured from the field's first byte.
  const std::int64_t to = static_cast<std::int64_t>(field) + load<std::int32_t>(buffer_, field + 4);
  if (to < 0) return false;
  const auto start = static_cast<std::uint64_t>(to);
  if (!claim(start, length, 1)) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(buffer_.data() + start);
  // Out-of-line texts are 9 bytes or more; the usual short ones are checked here without a call.
  if (length <= 16 && ((load_word(text) | load_word(text + length - 8)) & kHighBits) == 0) return true;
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

bool is_utf8(std::span<const std::byte> bytes) noexcept { return core::text::is_valid_utf8(bytes); }

std::string_view read_str(std::span<const std::byte> buffer, std::uint64_t field) noexcept {
  const auto* chars = reinterpret_cast<const char*>(buffer.data());
  if (!StrField::is_out_of_line(buffer[field])) return {chars + field, inline_length(load_field(buffer, field))};
  const std::uint64_t length = StrField::decode_length(load<std::uint32_t>(buffer, field));
  const auto start = static_cast<std::uint64_t>(static_cast<std::int64_t>(field) +
                                                load<std::int32_t>(buffer, field + 4));
  return {chars + start, length};
}

VecPart read_vec(std::span<const std::byte> buffer, std::uint64_t field) noexcept {
  const auto start = static_cast<std::uint64_t>(static_cast<std::int64_t>(field) + load<std::int32_t>(buffer, field));
  return VecPart{start, load<std::uint32_t>(buffer, field + VecField::kCountOffset)};
}

core::model::Embedding read_f32s(std::span<const std::byte> buffer, std::uint64_t field) {
  const VecPart part = read_vec(buffer, field);
  if (part.count == 0) return {};
  std::shared_ptr<float[]> out = core::model::Embedding::allocate(part.count);
  std::memcpy(out.get(), buffer.data() + part.position, std::size_t{part.count} * sizeof(float));
  return core::model::Embedding(std::move(out), part.count);
}

std::vector<std::uint64_t> read_u64s(std::span<const std::byte> buffer, std::uint64_t field) {
  const VecPart part = read_vec(buffer, field);
  std::vector<std::uint64_t> out(part.count);
  if (!out.empty()) std::memcpy(out.data(), buffer.data() + part.position, out.size() * sizeof(std::uint64_t));
  return out;
}

core::model::StringMap read_map(std::span<const std::byte> buffer, std::uint64_t field) {
  using core::model::StringMap;
  const std::uint64_t n = load<std::uint32_t>(buffer, field + MapField::kLenOffset);
  if (n == 0) return {};
  const std::uint64_t c = load<std::uint32_t>(buffer, field + MapField::kCapacityOffset);
  const auto control = static_cast<std::uint64_t>(static_cast<std::int64_t>(field) + load<std::int32_t>(buffer, field));

  // The texts are sorted into the map's key order before any string is built, by their first 16
  // bytes as two integers and then their length, which is that order for keys of up to 16 bytes.
  // Collected from the last slot to the first and sorted stably, so that of two entries with one
  // key (which no writer produces) the later slot's comes first and is the one kept.
  struct Texts {  // trivial, so that the array below is not filled first
    std::string_view key() const noexcept { return {key_data, key_size}; }
    std::string_view value() const noexcept { return {value_data, value_size}; }
    std::uint64_t head;  // key bytes 0-7, zero-padded, the first byte highest
    std::uint64_t next;  // key bytes 8-15 likewise
    const char* key_data;
    std::size_t key_size;
    const char* value_data;
    std::size_t value_size;
  };
  constexpr std::size_t kOnStack = 64;
  std::array<Texts, kOnStack> on_stack;
  std::vector<Texts> on_heap;
  if (n > kOnStack) on_heap.resize(n);
  const std::span<Texts> texts = n > kOnStack ? std::span<Texts>(on_heap) : std::span<Texts>(on_stack).first(n);
  std::size_t found = 0;
  for (std::uint64_t i = c; i-- > 0 && found < n;) {
    if ((std::to_integer<unsigned>(buffer[control + i]) & 0x80) != 0) continue;
    const std::uint64_t entry = control - (i + 1) * SlotTable::kEntrySize;
    const std::string_view key = read_str(buffer, entry);
    const std::string_view value = read_str(buffer, entry + StrField::kSize);
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    std::uint64_t head = 0;
    std::uint64_t next = 0;
    if (key.size() < 8) {
      head = load_field(buffer, entry) & ((std::uint64_t{1} << (8 * key.size())) - 1);  // inline
    } else {
      head = load_word(bytes);
      if (key.size() >= 16) {
        next = load_word(bytes + 8);
      } else if (key.size() > 8) {
        // The word ending with the key, shifted to drop the bytes before byte 8.
        next = load_word(bytes + key.size() - 8) >> (8 * (16 - key.size()));
      }
    }
    texts[found++] = {std::byteswap(head), std::byteswap(next), key.data(), key.size(), value.data(), value.size()};
  }
  const auto compare = [](const Texts& a, const Texts& b) -> int {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    if (a.next != b.next) return a.next < b.next ? -1 : 1;
    if (a.key_size > 16 && b.key_size > 16) return StringMap::key_compare(a.key(), b.key());
    return a.key_size == b.key_size ? 0 : (a.key_size < b.key_size ? -1 : 1);
  };
  const auto before = [&](const Texts& a, const Texts& b) { return compare(a, b) < 0; };
  if (n <= 16) {
    // Insertion sort: stable, and the fewest comparisons for the usual dozen keys.
    for (std::size_t i = 1; i < n; ++i) {
      const Texts moving = texts[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, texts[j - 1]); --j) texts[j] = texts[j - 1];
      texts[j] = moving;
    }
  } else {
    std::stable_sort(texts.begin(), texts.end(), before);
  }

  std::vector<StringMap::value_type> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && compare(texts[i], texts[i - 1]) == 0) continue;
    entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(texts[i].key_data, texts[i].key_size),
                         std::forward_as_tuple(texts[i].value_data, texts[i].value_size));
  }
  return StringMap(StringMap::kSortedUnique, std::move(entries));
}

}  // namespace storage::archive
