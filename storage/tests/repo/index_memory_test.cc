/*
 * Checks normalize_index_memory case by case: missing fields take defaults, a CPU request keeps
 * its flag or sets it false, and a GPU request without an enabled runtime falls back to CPU with
 * the fallback note and a cleared flag.
 */
#include "storage/repo/index_memory.h"

#include <gtest/gtest.h>

namespace storage::repo {
namespace {

TEST(IndexMemoryTest, NormalisesEachRequest) {
  struct Case {
    const char* name;
    IndexMemoryOptions options;
    IndexMemorySettings want;
  };
  // The fallback case's expected settings compare against this copy of the note.
  const std::string note(kGpuFallbackNote);
  const Case cases[] = {
      {"defaults", {}, {.memory_kind = MemoryKind::Cpu, .memory_flag = false}},
      {"cpu without flag", {.limit = 7, .memory_flag = std::nullopt}, {.limit = 7, .memory_flag = false}},
      {"cpu keeps flag", {.memory_flag = true}, {.memory_flag = true}},
      {"gpu without runtime falls back",
       {.limit = 9, .memory_kind = MemoryKind::Gpu, .memory_flag = true},
       {.limit = 9, .note = note, .gpu_active = false, .memory_kind = MemoryKind::Cpu, .memory_flag = false}},
      {"gpu with runtime",
       {.memory_kind = MemoryKind::Gpu, .memory_flag = std::nullopt, .gpu_runtime_enabled = true},
       {.gpu_active = true, .memory_kind = MemoryKind::Gpu, .memory_flag = std::nullopt}},
  };
  // Each case is named in the trace so a failure points at it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_index_memory(c.options), c.want);
  }
}

}  // namespace
}  // namespace storage::repo
