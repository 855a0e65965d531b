/*
 * Derives ingest keys and chunk node ids by hashing. Without a tenant a key is the value itself.
 * With a tenant it is the hex SHA-256 of a fixed tag, then the tenant, scope and value, each
 * prefixed by its 8-byte length, so different splits of the same bytes hash apart.
 */
#include "ingestion/processor/ingest_keys.h"

#include <array>

#include "core/hashing/sha256.h"

namespace ingestion::processor {

namespace {

constexpr std::string_view kTenantKeyTag = "orbelanth-tenant-v1";
static_assert(kTenantKeyTag.size() == 19);

void append_u64_le(std::string& out, std::uint64_t v) {
  // Writes the least significant byte first: 258 appends 0x02, 0x01, then six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_field(std::string& out, std::string_view bytes) {
  append_u64_le(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string tenant_scoped_key(std::optional<std::string_view> tenant, std::string_view scope, std::string_view value) {
  if (!tenant) return std::string(value);
  std::string input;
  input.reserve(kTenantKeyTag.size() + 3 * 8 + tenant->size() + scope.size() + value.size());
  input.append(kTenantKeyTag);
  append_field(input, *tenant);
  append_field(input, scope);
  append_field(input, value);
  return core::hashing::to_hex(core::hashing::sha256(input));
}

std::uint64_t chunk_node_id(std::string_view key, std::uint64_t position) {
  std::string position_le;
  append_u64_le(position_le, position);
  const core::hashing::Sha256Digest digest = core::hashing::sha256(key, position_le);
  std::uint64_t id = 0;
  // The id is the digest's first eight bytes read little-endian, so digest byte 0 becomes the
  // lowest byte of the id.
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

}  // namespace ingestion::processor
