#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ingestion::processor {

// The key under which one tenant's `value` is known in `scope` ("content" for a content hash, "key"
// for a caller's idempotency key). Without a tenant: `value` unchanged. With one (an empty tenant
// is a tenant): 64 lowercase hexadecimal digits of SHA-256 over
//   "orbelanth-tenant-v1" | len(tenant) | tenant | len(scope) | scope | len(value) | value
// where each len is the byte length as an unsigned 64-bit little-endian number, and nothing else
// separates the parts. Pure.
std::string tenant_scoped_key(std::optional<std::string_view> tenant, std::string_view scope, std::string_view value);

// The node id of the chunk at `position` of the content known under `key`: the first eight bytes of
// SHA-256 over the bytes of `key` followed by `position` as an unsigned 64-bit little-endian
// number, read as an unsigned 64-bit little-endian number. The same content under the same tenant
// always yields the same ids. Pure.
std::uint64_t chunk_node_id(std::string_view key, std::uint64_t position);

}  // namespace ingestion::processor
