// Feeds arbitrary bytes to the snapshot catalog decoder; see catalog_round_trip_holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/testing/catalog_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!storage::testing::catalog_round_trip_holds(std::as_bytes(std::span(data, size)))) std::abort();
  return 0;
}
