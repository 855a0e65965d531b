#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/embedding.h"
#include "core/model/string_map.h"
#include "storage/archive/archive_format.h"
#include "storage/archive/archive_writer.h"

namespace storage::archive {

// Checks an archive buffer in place, in one pass, before anything is converted. It keeps a window
// [lo, hi) of positions where parts may lie, starting as [0, root). Each part must lie inside the
// window at its alignment; lo then moves past it, so the parts of one object lie in ascending,
// non-overlapping order. A part with parts of its own (a list of objects, a SlotTable) has them
// checked with the window narrowed to end at its start. All arithmetic is 64-bit; nothing is
// allocated and no input can make it read outside the buffer. Single-use, single-threaded;
// borrows the buffer for its lifetime.
class ArchiveValidator {
 public:
  ArchiveValidator(std::span<const std::byte> buffer, std::uint64_t root) noexcept
      : buffer_(buffer), lo_(0), hi_(root) {}

  std::span<const std::byte> buffer() const noexcept { return buffer_; }

  // A part without parts at [start, start + size).
  [[nodiscard]] bool claim(std::uint64_t start, std::uint64_t size, std::size_t alignment) noexcept;

  // A part with parts: checked as by claim, then the window ends at `start` until leave().
  struct Scope {
    std::uint64_t hi;
    std::uint64_t end;
  };
  [[nodiscard]] std::optional<Scope> enter(std::uint64_t start, std::uint64_t size,
                                           std::size_t alignment) noexcept;
  void leave(const Scope& scope) noexcept;

  // Field checks. `field` is the field's position inside an object that lies in the buffer.
  // A StrField: the out-of-line form needs a length of at least 9 and bytes in the window; the
  // text must be UTF-8 in both forms.
  [[nodiscard]] bool check_str(std::uint64_t field) noexcept;
  // A VecField of plain elements (no parts of their own).
  [[nodiscard]] bool check_vec(std::uint64_t field, std::size_t element_size,
                               std::size_t alignment) noexcept;
  // A VecField of objects with parts: `check_element(position)` runs for each element in index
  // order, inside the narrowed window, and returns whether the element is valid.
  template <typename CheckElement>
  [[nodiscard]] bool check_vec_with_parts(std::uint64_t field, std::size_t element_size,
                                          std::size_t alignment, CheckElement&& check_element) {
    const auto start = target(field);
    if (!start) return false;
    const std::uint64_t count = load<std::uint32_t>(buffer_, field + VecField::kCountOffset);
    const auto scope = enter(*start, count * element_size, alignment);
    if (!scope) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!check_element(*start + i * element_size)) return false;
    }
    leave(*scope);
    return true;
  }
  // A MapField: n = c = 0, or n < c with a SlotTable in the window whose occupied slots number n,
  // each holding a valid key and value, and whose mirrored control bytes match.
  [[nodiscard]] bool check_map(std::uint64_t field) noexcept;

  // The position a relative offset stored at `field` points to; nullopt when before the buffer.
  std::optional<std::uint64_t> target(std::uint64_t field) const noexcept;

 private:
  bool fits(std::uint64_t start, std::uint64_t size, std::size_t alignment) const noexcept;

  std::span<const std::byte> buffer_;
  std::uint64_t lo_;
  std::uint64_t hi_;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::span<const std::byte> bytes) noexcept;

// Readers of fields in a buffer that has passed validation; they check nothing.
std::string_view read_str(std::span<const std::byte> buffer, std::uint64_t field) noexcept;
VecPart read_vec(std::span<const std::byte> buffer, std::uint64_t field) noexcept;
core::model::Embedding read_f32s(std::span<const std::byte> buffer, std::uint64_t field);
std::vector<std::uint64_t> read_u64s(std::span<const std::byte> buffer, std::uint64_t field);
// Rebuilds the map from its occupied slots in ascending slot order; a later duplicate key
// replaces an earlier one.
core::model::StringMap read_map(std::span<const std::byte> buffer, std::uint64_t field);

}  // namespace storage::archive
