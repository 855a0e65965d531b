/*
 * Turns requested index memory options into effective settings: a GPU request without the GPU
 * runtime falls back to CPU with a note and the flag cleared.
 */
#include "storage/repo/index_memory.h"

namespace storage::repo {

IndexMemorySettings normalize_index_memory(const IndexMemoryOptions& options) {
  IndexMemorySettings settings;
  settings.limit = options.limit;
  switch (options.memory_kind) {
    case MemoryKind::Gpu:
      if (!options.gpu_runtime_enabled) {
        settings.note = std::string(kGpuFallbackNote);
        settings.memory_kind = MemoryKind::Cpu;
        settings.memory_flag = false;
        return settings;
      }
      settings.gpu_active = true;
      settings.memory_kind = MemoryKind::Gpu;
      // Unlike the CPU case, an unset flag stays unset here.
      settings.memory_flag = options.memory_flag;
      return settings;
    case MemoryKind::Cpu:
      settings.memory_kind = MemoryKind::Cpu;
      settings.memory_flag = options.memory_flag.value_or(false);
      return settings;
  }
  // Reached only for a kind outside the enumerators; settings keep their defaults besides limit.
  return settings;
}

}  // namespace storage::repo
