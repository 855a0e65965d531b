#pragma once

#include "index/hnsw/native_index.h"
#include "index/hnsw/shared_vectors.h"
#include "storage/index/hnsw/hnsw_index.h"

namespace storage::index::hnsw {

// What a configured HnswIndex holds: the native index, whose entries are the distinct vectors,
// and which nodes share each of them. Gone together when the index empties.
struct HnswIndex::Entries {
  NativeIndex native;
  SharedVectors shared;
};

}  // namespace storage::index::hnsw
