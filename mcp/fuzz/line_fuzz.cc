// Feeds arbitrary bytes to the request line handling and the stdio loop; see line_handling_holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mcp/testing/line_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!mcp::testing::line_handling_holds(std::as_bytes(std::span(data, size)))) std::abort();
  return 0;
}
