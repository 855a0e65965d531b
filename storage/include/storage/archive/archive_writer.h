#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/string_map.h"
#include "storage/archive/archive_error.h"
#include "storage/archive/archive_format.h"

namespace storage::archive {

// Where a text's out-of-line bytes were written; `position` is unused for texts of up to 8 bytes.
// Borrows the text, which must outlive the writer's use of the part.
struct StrPart {
  std::string_view text;
  std::uint64_t position = 0;
};

// Where a list's elements start, and how many there are.
struct VecPart {
  std::uint64_t position = 0;
  std::uint32_t count = 0;
};

// Where a map's control bytes start; n = c = 0 for an empty map, which has no table.
struct MapPart {
  std::uint64_t control_position = 0;
  std::uint32_t len = 0;
  std::uint32_t capacity = 0;
};

// Builds one archive buffer front to back: first the parts of an object (put_*), then the object
// itself as zeroed bytes (put_zeros) whose fields are filled in place (set_*), each relative
// offset computed against the field's final position. Single-threaded; its storage is reused from
// a per-thread scratch area across writers, so steady encoding allocates only for finish(). A
// writer made or destroyed after its thread's thread-local objects are gone (in a static object's
// destructor, say) uses storage of its own.
class ArchiveWriter {
 public:
  ArchiveWriter();
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  std::uint64_t position() const noexcept { return size_; }
  // Appends zero bytes up to the next multiple of `alignment`.
  void pad_to(std::size_t alignment);
  // Appends `size` zero bytes and returns the position of the first.
  std::uint64_t put_zeros(std::size_t size);

  // Writes a text's bytes when it is longer than 8 bytes. Error: EncodeFailed for 2^30 bytes or
  // more, or for bytes that are not UTF-8 (which no reader accepts); nothing is written then.
  [[nodiscard]] std::expected<StrPart, ArchiveError> put_str(std::string_view text);
  // Pads to 4 and writes the values. Error: EncodeFailed when the count exceeds 32 bits.
  [[nodiscard]] std::expected<VecPart, ArchiveError> put_f32s(std::span<const float> values);
  // Pads to 8 and writes the values. Error: EncodeFailed when the count exceeds 32 bits.
  [[nodiscard]] std::expected<VecPart, ArchiveError> put_u64s(std::span<const std::uint64_t> values);
  // Writes the SlotTable of a non-empty map (the long keys' and values' bytes, padding to 4, the
  // slot entries, the control bytes); an empty map writes nothing. Entries are placed in the
  // map's iteration order. Error: EncodeFailed (a key or value too long or not UTF-8, too many
  // entries); nothing is written then.
  [[nodiscard]] std::expected<MapPart, ArchiveError> put_map(const core::model::StringMap& map);

  void set_u8(std::uint64_t position, std::uint8_t value) noexcept;
  void set_u32(std::uint64_t position, std::uint32_t value) noexcept;
  void set_u64(std::uint64_t position, std::uint64_t value) noexcept;
  void set_f32(std::uint64_t position, float value) noexcept;
  // Fill a field at `field` that was put with put_zeros. Error: EncodeFailed when the relative
  // offset does not fit in 32 bits.
  [[nodiscard]] std::expected<void, ArchiveError> set_str(std::uint64_t field, const StrPart& part);
  [[nodiscard]] std::expected<void, ArchiveError> set_vec(std::uint64_t field, const VecPart& part);
  [[nodiscard]] std::expected<void, ArchiveError> set_map(std::uint64_t field, const MapPart& part);

  // The bytes written so far, copied into a vector of exactly that size.
  [[nodiscard]] std::vector<std::byte> finish() const;

 private:
  // Makes room for `size` more bytes at the end and returns the position of the first; the caller
  // writes every one of them.
  std::uint64_t extend(std::size_t size);
  // Appends `size` bytes copied from `bytes`; returns the position of the first.
  std::uint64_t put_bytes(const void* bytes, std::size_t size);
  template <typename T>
  void set(std::uint64_t position, T value) noexcept {
    std::memcpy(storage_.data() + position, &value, sizeof(T));  // little-endian host
  }
  // Fills the StrField at `field` for `text`, whose bytes, when out of line, start at `position`;
  // false when the relative offset does not fit in 32 bits.
  [[nodiscard]] bool write_str_field(std::uint64_t field, std::string_view text, std::uint64_t position) noexcept;
  // Stores at `at` the offset of `target` relative to `field`.
  [[nodiscard]] std::expected<void, ArchiveError> set_offset(std::uint64_t at, std::uint64_t field,
                                                             std::uint64_t target);

  // The buffer is the first size_ bytes of storage_; the bytes after them are left over from
  // earlier use and are overwritten before they count.
  std::vector<std::byte> storage_;
  std::size_t size_ = 0;
};

}  // namespace storage::archive
