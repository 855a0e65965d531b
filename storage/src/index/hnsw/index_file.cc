/*
 * Writes and reads the vector index file that sits beside a log. A write streams HnswIndex::save
 * into a temporary sibling behind a blank header. It then fills in the header, syncs, renames and
 * syncs the directory. A read maps the whole file and checks the header checksum, magic, version,
 * body length and body CRC. It then loads the body and compares the loaded index with the stamp;
 * any failed step returns nothing, so the caller rebuilds. read_index_file_stamp reads only the
 * header, without checking or loading the body.
 */
#include "storage/index/hnsw/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/io/posix.h"
#include "core/io/unique_fd.h"
#include "core/log/log.h"
#include "index/hnsw/index_file_format.h"
#include "wal/crc32.h"

namespace storage::index::hnsw {

namespace {

namespace fmt_ = index_file_format;
using core::io::last_error;
using core::io::UniqueFd;

constexpr std::string_view kLogTarget = "storage::index::hnsw";
// The body is written in pieces of this size, each checksummed as it goes out.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

// A read-only mapping of a whole file, unmapped on every path out.
class Mapping {
 public:
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    // MAP_FAILED is kept as the pointer when mmap fails, so the destructor must not unmap it; a
    // zero size is also skipped.
    if (data_ != MAP_FAILED && size_ > 0) ::munmap(data_, size_);
  }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  void* data_;
  std::size_t size_;
};

// Streams the body to a descriptor through a buffer, keeping its length and CRC-32.
class BodyWriter {
 public:
  // The destination descriptor stays owned by the caller; the writer only borrows it.
  explicit BodyWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

  bool write(std::span<const std::byte> piece) {
    while (!piece.empty()) {
      // Fills the buffer to its limit and drains when it is full; for example, 1.5 MiB into an
      // empty buffer writes 1 MiB and keeps 0.5 MiB until the next write or the final drain.
      const std::size_t take = std::min(piece.size(), kWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (buffer_.size() == kWriteBuffer && !drain()) return false;
    }
    return true;
  }

  bool drain() {
    if (buffer_.empty()) return true;
    // The fast CRC works on whole buffers; zlib joins the buffers' CRCs.
    crc_ = static_cast<std::uint32_t>(
        crc32_combine(crc_, wal::crc32(buffer_), static_cast<z_off_t>(buffer_.size())));
    length_ += buffer_.size();
    if (auto written = core::io::write_all(fd_, buffer_); !written) {
      error_ = written.error();
      return false;
    }
    buffer_.clear();
    return true;
  }

  std::uint64_t length() const { return length_; }
  std::uint32_t crc() const { return crc_; }
  const std::error_code& error() const { return error_; }

 private:
  int fd_;
  std::vector<std::byte> buffer_;
  std::uint64_t length_ = 0;
  std::uint32_t crc_ = 0;
  std::error_code error_;
};

fmt_::HeaderBytes encode_header(const IndexFileStamp& stamp, std::uint64_t body_len, std::uint32_t body_crc) {
  // Value-initialised, so both reserved fields stay zero.
  fmt_::HeaderBytes header{};
  for (std::size_t i = 0; i < fmt_::kMagic.size(); ++i) {
    header[fmt_::kMagicOffset + i] = static_cast<std::byte>(fmt_::kMagic[i]);
  }
  fmt_::put_be<std::uint32_t>(header, fmt_::kVersionOffset, fmt_::kVersion);
  fmt_::put_be<std::uint64_t>(header, fmt_::kLsnOffset, stamp.lsn);
  fmt_::put_be<std::uint32_t>(header, fmt_::kFrameCrcOffset, stamp.frame_crc);
  fmt_::put_be<std::uint32_t>(header, fmt_::kDimensionOffset, static_cast<std::uint32_t>(stamp.dimension));
  fmt_::put_be<std::uint64_t>(header, fmt_::kCountOffset, stamp.count);
  fmt_::put_be<std::uint64_t>(header, fmt_::kBodyLenOffset, body_len);
  fmt_::put_be<std::uint32_t>(header, fmt_::kBodyCrcOffset, body_crc);
  // The header CRC covers bytes 0 to 59, everything before its own field, so it is computed last.
  fmt_::put_be<std::uint32_t>(header, fmt_::kHeaderCrcOffset,
                              wal::crc32(std::span<const std::byte>(header).first(fmt_::kHeaderCrcOffset)));
  return header;
}

// Why a header is not used.
enum class HeaderFault : std::uint8_t { Damaged, EarlierVersion };

// The stamp of a header that passes its checks.
std::expected<IndexFileStamp, HeaderFault> decode_header(std::span<const std::byte, fmt_::kHeaderSize> header) {
  if (fmt_::get_be<std::uint32_t>(header, fmt_::kHeaderCrcOffset) != wal::crc32(header.first(fmt_::kHeaderCrcOffset)) ||
      std::string_view(reinterpret_cast<const char*>(header.data()), fmt_::kMagic.size()) != fmt_::kMagic) {
    return std::unexpected(HeaderFault::Damaged);
  }
  const auto version = fmt_::get_be<std::uint32_t>(header, fmt_::kVersionOffset);
  // Version 0 or any version above the current one is reported as damage, not as an earlier form;
  // only 1 and 2 count as earlier.
  if (version >= 1 && version <= fmt_::kEarlierVersions) return std::unexpected(HeaderFault::EarlierVersion);
  if (version != fmt_::kVersion) return std::unexpected(HeaderFault::Damaged);
  return IndexFileStamp{fmt_::get_be<std::uint64_t>(header, fmt_::kLsnOffset),
                        fmt_::get_be<std::uint32_t>(header, fmt_::kFrameCrcOffset),
                        fmt_::get_be<std::uint32_t>(header, fmt_::kDimensionOffset),
                        fmt_::get_be<std::uint64_t>(header, fmt_::kCountOffset)};
}

void warn(std::string_view event, const std::filesystem::path& path) {
  core::log::warn(kLogTarget, event, {{"path", path.string()}});
}

}  // namespace

std::filesystem::path index_file_path(const std::filesystem::path& wal_path) {
  std::filesystem::path path = wal_path;
  // For example "graph.wal" becomes "graph.hnsw", and a path with no extension gains ".hnsw".
  path.replace_extension("hnsw");
  return path;
}

std::filesystem::path index_file_temp_path(const std::filesystem::path& index_file) {
  std::filesystem::path temp = index_file;
  temp += ".tmp";
  return temp;
}

// Returns false both when no temporary file exists and when removal fails; only the failure is
// logged.
bool remove_index_file_temp(const std::filesystem::path& index_file) {
  const std::filesystem::path temp = index_file_temp_path(index_file);
  std::error_code ec;
  const bool removed = std::filesystem::remove(temp, ec);
  if (ec) core::log::warn(kLogTarget, "vector index temporary file cannot be removed", {{"path", temp.string()}, {"errno", ec.value()}});
  return removed;
}

namespace {

// write_index_file's steps up to the rename; the caller removes the temporary file on failure.
std::expected<void, std::error_code> write_and_rename(const std::filesystem::path& path,
                                                      const std::filesystem::path& temp, const IndexFileStamp& stamp,
                                                      const HnswIndex& index, const std::function<void()>& on_saved) {
  // Created afresh, never opened as it stands: whatever an earlier run left there (a read-only
  // file, a FIFO that would block the open) is removed first.
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  // O_EXCL with O_NOFOLLOW refuses anything that reappeared at the temporary path, including a
  // symbolic link, after the removal above.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  // The header depends on the body's length and CRC, so its 64 bytes are reserved now and filled
  // in by pwrite once the body is out.
  const fmt_::HeaderBytes blank{};
  if (auto written = core::io::write_all(fd.get(), blank); !written) return std::unexpected(written.error());
  BodyWriter body(fd.get());
  // A false return from body.write stops the save, so a write error ends the serialization early.
  const bool saved = index.save([&body](std::span<const std::byte> piece) { return body.write(piece); });
  if (!saved) {
    // A save that fails with no write error means the index had nothing to save or its own
    // serialization failed.
    if (body.error()) return std::unexpected(body.error());
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Runs after save has released the index's lock but before the last drain, the header and the
  // sync.
  if (on_saved) on_saved();
  if (!body.drain()) return std::unexpected(body.error());
  const fmt_::HeaderBytes header = encode_header(stamp, body.length(), body.crc());
  if (::pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return std::unexpected(last_error());
  }
  // The data is synced before the rename, so the rename never puts an unsynced file in place of
  // the old one.
  if (auto synced = core::io::sync_fd(fd.get()); !synced) return std::unexpected(synced.error());
  if (auto closed = fd.close(); !closed) return std::unexpected(closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_index_file(const std::filesystem::path& path, std::uint64_t lsn,
                                                      std::uint32_t frame_crc, const HnswIndex& index,
                                                      const std::function<void()>& on_saved) {
  const std::optional<std::size_t> dimension = index.dimension();
  const IndexFileStamp stamp{lsn, frame_crc, dimension.value_or(0), index.entries()};
  // An empty index or one without a dimension is never written; the stamp would describe no
  // vectors.
  if (!dimension || stamp.count == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::filesystem::path temp = index_file_temp_path(path);
  if (auto renamed = write_and_rename(path, temp, stamp, index, on_saved); !renamed) {
    // A partial file would only take space (on a full disk, the space the log needs).
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return renamed;
  }
  // The rename is durable only once the directory entry is synced.
  return core::io::sync_directory(path.parent_path());
}

std::optional<IndexFileStamp> read_index_file_stamp(const std::filesystem::path& path) {
  UniqueFd fd(core::io::open_regular_file(path, O_RDONLY).value_or(-1));
  if (fd.get() < 0) return std::nullopt;
  fmt_::HeaderBytes header{};
  // A file shorter than the header makes this read come up short, and then no stamp is returned.
  if (::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) return std::nullopt;
  const auto decoded = decode_header(header);
  if (!decoded && decoded.error() == HeaderFault::EarlierVersion) {
    core::log::info(kLogTarget, "vector index file was written by an earlier version; rebuilding the index",
                    {{"path", path.string()}});
  }
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::optional<LoadedIndexFile> read_index_file(const std::filesystem::path& path) {
  UniqueFd fd(core::io::open_regular_file(path, O_RDONLY).value_or(-1));
  if (fd.get() < 0) {
    // When errno is ENOENT there is simply no file yet, so that case stays silent.
    if (errno != ENOENT) warn("vector index file cannot be opened; rebuilding the index", path);
    return std::nullopt;
  }
  auto size = core::io::file_size(fd.get());
  if (!size) {
    warn("vector index file cannot be read; rebuilding the index", path);
    return std::nullopt;
  }
  if (*size < fmt_::kHeaderSize) {
    warn("vector index file is shorter than its header; rebuilding the index", path);
    return std::nullopt;
  }
  // MAP_POPULATE reads the whole file in at once; the CRC pass below touches every byte anyway.
  const Mapping mapping(::mmap(nullptr, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0), *size);
  if (mapping.bytes().data() == MAP_FAILED) {
    warn("vector index file cannot be mapped; rebuilding the index", path);
    return std::nullopt;
  }
  const std::span<const std::byte> bytes = mapping.bytes();
  const std::span<const std::byte, fmt_::kHeaderSize> header = bytes.first<fmt_::kHeaderSize>();
  const auto decoded = decode_header(header);
  if (!decoded) {
    warn("vector index file header is damaged or of another format; rebuilding the index", path);
    return std::nullopt;
  }
  const IndexFileStamp stamp = *decoded;
  const std::span<const std::byte> body = bytes.subspan(fmt_::kHeaderSize);
  // The body must run exactly to the end of the file, so trailing bytes fail the check just as a
  // cut file does.
  if (fmt_::get_be<std::uint64_t>(header, fmt_::kBodyLenOffset) != body.size() ||
      fmt_::get_be<std::uint32_t>(header, fmt_::kBodyCrcOffset) != wal::crc32(body)) {
    warn("vector index file body is cut or damaged; rebuilding the index", path);
    return std::nullopt;
  }
  std::unique_ptr<HnswIndex> index = HnswIndex::load(body);
  if (!index) {
    warn("vector index file does not load; rebuilding the index", path);
    return std::nullopt;
  }
  // The stamp's dimension is compared with the loaded index's dimension, and its count with the
  // loaded index's entries(), so a body that loads but disagrees with its header is not used.
  if (index->entries() != stamp.count || index->dimension() != std::optional<std::size_t>(stamp.dimension)) {
    warn("vector index file holds another index than its stamp says; rebuilding the index", path);
    return std::nullopt;
  }
  return LoadedIndexFile{stamp, std::move(index)};
}

}  // namespace storage::index::hnsw
