#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace jobs::worker {

// The entity extraction job (DurableWorker::process_job) turns the text of one chunk node into
// entity nodes and "mentions" edges from the chunk to them, all in one commit:
//
//   entity node  id = entity_node_id(tenant, text), no embedding, text = the entity's text,
//                properties "type" = "entity", "label" = its kind, "extraction_model_id" =
//                "<model>@<version>" as resolved, "snapshot_id" = the job's, "tenant" (when the
//                chunk has one), "retention_until_unix" (the earlier of the chunk's and the stored
//                entity's, when either parses)
//   edge         chunk -> entity, "mentions", weight = the confidence, properties
//                "extraction_model_id", "snapshot_id", "tenant" (when the chunk has one),
//                "retention_until_unix" (the chunk's text, copied as stored)
//
// The tenant is the chunk's "tenant" property (an empty one counts). Ids depend only on the tenant
// and the text, so running a job again, or finding the entity in another chunk, writes the same
// node; the node is replaced whole, keeping its edges.

// The first 8 bytes, little-endian, of SHA-256 over: with a tenant, "orbelanth-tenant-entity-v1",
// the tenant's byte length as u64 little-endian and the tenant; then always the entity's text.
// Without a tenant the digest covers the text alone.
[[nodiscard]] std::uint64_t entity_node_id(std::optional<std::string_view> tenant, std::string_view text);

// A retention value: an optional "+" and one or more ASCII digits fitting u64; anything else
// (empty, a lone sign, "-", other characters, overflow) is nullopt.
[[nodiscard]] std::optional<std::uint64_t> parse_retention(std::string_view text);

}  // namespace jobs::worker
