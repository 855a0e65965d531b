/*
 * Format strings for the vector index's warnings and errors; callers fill them with fmt::format
 * and log them under kTarget, and each {} takes one argument in order.
 */
#pragma once

#include <string_view>

namespace storage::index::hnsw {

// The vector index's log events: its target and one template each.
inline constexpr std::string_view kTarget = "storage::index::hnsw";
inline constexpr auto kCreateFailed = "HnswIndex: failed to create usearch index: {}";
inline constexpr auto kReserveFailed = "HnswIndex: reserve({}) failed: {}";
inline constexpr auto kDeleteFailed = "HnswIndex::delete id={}: {}";
// Takes the expected dimension, the length received and the id, in that order, as
// insert_deferred_locked passes them.
inline constexpr auto kDimensionMismatch =
    "HnswIndex::insert: dimension mismatch (expected Some({}), got {}), skipping id={}";
inline constexpr auto kReservedIdSkipped = "HnswIndex::insert: id is reserved by the index, skipping id={}";
inline constexpr auto kInsertFailed = "HnswIndex::insert id={}: {}";
inline constexpr auto kRepeatedIdSkipped = "HnswIndex::insert_many: id repeats in the batch, skipping id={}";
inline constexpr auto kSearchFailed = "HnswIndex::search: {}";
inline constexpr auto kSaveFailed = "HnswIndex::save: {}";
inline constexpr auto kLoadFailed = "HnswIndex::load: {}";

}  // namespace storage::index::hnsw
