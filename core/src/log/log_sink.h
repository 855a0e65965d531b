#pragma once

#include <memory>
#include <string_view>

#include "core/log/log.h"

// What the events of log.cc and the plain events of fatal.cc share.
namespace core::log::detail {

// "debug", "info", "warn" or "error".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// Whether events of `level` are written under the level threshold; true when the logger cannot be
// made (memory ran out before init).
[[nodiscard]] bool writes(Level level) noexcept;

// The observer installed by set_observer, or null. Copies a handle, never allocates.
[[nodiscard]] std::shared_ptr<const Observer> current_observer() noexcept;

}  // namespace core::log::detail
