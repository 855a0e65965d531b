// Feeds arbitrary bytes to the query request reader and what follows it; see
// request_handling_holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "query/testing/request_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!query::testing::request_handling_holds(std::as_bytes(std::span(data, size)))) std::abort();
  return 0;
}
