// Opens a log over arbitrary file contents; see log_reopen_holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/testing/wal_fuzz_checks.h"

// Cut tails are routine here; their warnings would drown the fuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ORBELANTH_LOG", "error", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!storage::testing::log_reopen_holds(std::as_bytes(std::span(data, size)))) std::abort();
  return 0;
}
