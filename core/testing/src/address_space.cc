/*
 * Reads this process's VmSize line from /proc/self/status and gives it in bytes.
 */
#include "core/testing/address_space.h"

#include <fstream>
#include <string>

namespace core::testing {

std::optional<std::uint64_t> address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoull stops at the unit, and << 10 multiplies the kilobytes by 1024, so 2048 kB gives
    // 2097152.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return std::nullopt;
}

}  // namespace core::testing
