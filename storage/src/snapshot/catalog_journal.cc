/*
 * Encodes and reads the catalog journal: a header followed by fixed-size records, each carrying a
 * CRC32. read_journal accepts the older header magic, or the current one when its checksum holds
 * and the word after it is zero. It then keeps the records that pass their checks and notes where
 * damage is followed by good records.
 */
#include "storage/snapshot/catalog_journal.h"

#include <algorithm>

#include "storage/archive/archive_format.h"
#include "wal/crc32.h"

namespace storage::snapshot::catalog_journal {

namespace {

// Covers only the bytes in front of kCrc, so the stored checksum never feeds itself.
std::uint32_t record_crc(std::span<const std::byte, kRecordSize> record) noexcept {
  return wal::crc32(record.first(kCrc));
}

bool starts_with(std::span<const std::byte> bytes, std::span<const std::byte> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

HeaderBytes encode_header(const JournalHeader& header) noexcept {
  // Zero-filled, so bytes not stored stay zero; read_journal requires this of the word after the
  // checksum.
  HeaderBytes bytes{};
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  archive::store<std::uint64_t>(bytes, kCatalogId, header.catalog_id);
  archive::store<std::uint64_t>(bytes, kBaseEntries, header.base_entries);
  archive::store<std::uint64_t>(bytes, kBaseLsn, header.base_lsn);
  archive::store<std::uint32_t>(bytes, kHeaderCrc, wal::crc32(std::span(bytes).first(kHeaderCrc)));
  return bytes;
}

RecordBytes encode_record(const JournalRecord& record) noexcept {
  RecordBytes bytes{};
  archive::store<std::uint64_t>(bytes, kLsn, record.lsn);
  archive::store<std::uint64_t>(bytes, kCreatedAt, record.created_at_ms);
  archive::store<std::uint32_t>(bytes, kMarker, kMarkerValue);
  archive::store<std::uint32_t>(bytes, kCrc, record_crc(bytes));
  return bytes;
}

JournalContents read_journal(std::span<const std::byte> bytes) {
  JournalContents contents;
  std::size_t at = 0;
  if (starts_with(bytes, kMagicV1)) {
    // The older header carries no fields, so header stays empty yet still counts as valid.
    at = kHeaderSizeV1;
  } else if (starts_with(bytes, kMagic) && bytes.size() >= kHeaderSize &&
             archive::load<std::uint32_t>(bytes, kHeaderCrc) == wal::crc32(bytes.first(kHeaderCrc)) &&
             archive::load<std::uint32_t>(bytes, kHeaderCrc + sizeof(std::uint32_t)) == 0) {
    contents.header = JournalHeader{archive::load<std::uint64_t>(bytes, kCatalogId),
                                    archive::load<std::uint64_t>(bytes, kBaseEntries),
                                    archive::load<std::uint64_t>(bytes, kBaseLsn)};
    at = kHeaderSize;
  } else {
    return contents;
  }
  contents.header_valid = true;
  contents.valid_bytes = at;
  contents.records.reserve((bytes.size() - at) / kRecordSize);
  bool damage_pending = false;
  for (; bytes.size() - at >= kRecordSize; at += kRecordSize) {
    const auto record = bytes.subspan(at).first<kRecordSize>();
    const JournalRecord r{archive::load<std::uint64_t>(record, kLsn), archive::load<std::uint64_t>(record, kCreatedAt)};
    const bool good = archive::load<std::uint32_t>(record, kMarker) == kMarkerValue &&
                      archive::load<std::uint32_t>(record, kCrc) == record_crc(record) &&
                      (contents.records.empty() || r.lsn > contents.records.back().lsn);
    if (!good) {
      damage_pending = true;
      continue;
    }
    // A damaged record followed by a good one is damage inside the journal, not its tail.
    if (damage_pending) contents.damaged_before.push_back(contents.records.size());
    damage_pending = false;
    contents.records.push_back(r);
    // Only good records move valid_bytes, so damaged records and a short remnant at the end fall
    // past it. Example: good, bad, good, bad gives two records, damaged_before {1} and valid_bytes
    // at the end of the third.
    contents.valid_bytes = at + kRecordSize;
  }
  return contents;
}

}  // namespace storage::snapshot::catalog_journal
