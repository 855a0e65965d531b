// Feeds arbitrary JSON to the document request reader of the ingest tools; see
// document_request_holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mcp/testing/document_request_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!mcp::testing::document_request_holds(std::as_bytes(std::span(data, size)))) std::abort();
  return 0;
}
