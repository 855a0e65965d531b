// Feeds arbitrary bytes to the PDF text extraction: it must return text or nothing, never crash,
// hang or write to standard output.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ingestion/extract/pdf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ingestion::extract::extract_pdf_text(std::span<const std::uint8_t>(data, size));
  return 0;
}
