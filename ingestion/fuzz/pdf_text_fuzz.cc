// Feeds arbitrary bytes to the PDF text extraction: it must return text or nothing, never crash,
// hang or write to standard output; see pdf_text_holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ingestion/testing/pdf_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ingestion::testing::pdf_text_holds(std::as_bytes(std::span(data, size)))) std::abort();
  return 0;
}
