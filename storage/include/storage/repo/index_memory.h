#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace storage::repo {

// Where the vector index asks to keep its memory.
enum class MemoryKind : std::uint8_t { Cpu = 0, Gpu = 1 };

// The memory placement requested for the vector index. Carried into every graph store and read
// view; nothing in the system reads it beyond normalising it.
struct IndexMemoryOptions {
  // A memory limit handed on unchanged. Default: absent.
  std::optional<std::uint64_t> limit;
  // The memory the index asks for. Default: Cpu.
  MemoryKind memory_kind = MemoryKind::Cpu;
  // A placement flag handed on unchanged. Default: present and false.
  std::optional<bool> memory_flag = false;
  // Whether a GPU runtime is available to the process. Default: false.
  bool gpu_runtime_enabled = false;

  friend bool operator==(const IndexMemoryOptions&, const IndexMemoryOptions&) = default;
};

// The settings the options normalise to.
struct IndexMemorySettings {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> note;  // why the settings differ from the request; only stored
  bool gpu_active = false;
  MemoryKind memory_kind = MemoryKind::Cpu;
  std::optional<bool> memory_flag;

  friend bool operator==(const IndexMemorySettings&, const IndexMemorySettings&) = default;
};

// The note of a GPU request without a GPU runtime.
inline constexpr std::string_view kGpuFallbackNote = "GPU runtime is disabled; falling back to CPU memory";

// Normalises a request: GPU without a GPU runtime falls back to CPU with `kGpuFallbackNote` and the
// flag present and false; GPU with a runtime stays GPU (gpu_active, flag unchanged); CPU stays CPU
// with the flag unchanged, or present and false when absent. `limit` is always copied.
IndexMemorySettings normalize_index_memory(const IndexMemoryOptions& options);

}  // namespace storage::repo
