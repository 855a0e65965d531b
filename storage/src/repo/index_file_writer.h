#pragma once

#include "core/concurrency/join_handle.h"

namespace storage::repo {

// The task of the repository's background write of its vector index file (kept out of
// repository.h, whose includers need not see the task machinery).
struct IndexFileWriter {
  core::concurrency::JoinHandle task;
};

}  // namespace storage::repo
