#pragma once

#include <cstdint>
#include <optional>

namespace core::testing {

// The address space this process maps now, in bytes (VmSize in /proc/self/status), for a test's
// child that lowers its RLIMIT_AS relative to it; nullopt when it cannot be read.
std::optional<std::uint64_t> address_space_in_use();

}  // namespace core::testing
