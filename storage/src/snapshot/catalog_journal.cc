#include "storage/snapshot/catalog_journal.h"

#include <algorithm>

#include "storage/archive/archive_format.h"
#include "wal/crc32.h"

namespace storage::snapshot::catalog_journal {

namespace {

std::uint32_t record_crc(std::span<const std::byte, kRecordSize> record) noexcept {
  return wal::crc32(record.first(kCrc));
}

}  // namespace

RecordBytes encode_record(const JournalRecord& record) noexcept {
  RecordBytes bytes{};
  archive::store<std::uint64_t>(bytes, kLsn, record.lsn);
  archive::store<std::uint64_t>(bytes, kCreatedAt, record.created_at_ms);
  archive::store<std::uint32_t>(bytes, kMarker, kMarkerValue);
  archive::store<std::uint32_t>(bytes, kCrc, record_crc(bytes));
  return bytes;
}

JournalPrefix read_prefix(std::span<const std::byte> bytes) {
  JournalPrefix prefix;
  if (bytes.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return prefix;
  std::size_t at = kHeaderSize;
  prefix.records.reserve((bytes.size() - kHeaderSize) / kRecordSize);
  while (bytes.size() - at >= kRecordSize) {
    const auto record = bytes.subspan(at).first<kRecordSize>();
    if (archive::load<std::uint32_t>(record, kMarker) != kMarkerValue) break;
    if (archive::load<std::uint32_t>(record, kCrc) != record_crc(record)) break;
    const JournalRecord r{archive::load<std::uint64_t>(record, kLsn), archive::load<std::uint64_t>(record, kCreatedAt)};
    if (!prefix.records.empty() && r.lsn <= prefix.records.back().lsn) break;
    prefix.records.push_back(r);
    at += kRecordSize;
  }
  prefix.valid_bytes = at;
  return prefix;
}

}  // namespace storage::snapshot::catalog_journal
