/*
 * Checks one fuzz input against the PDF text extractor by viewing its bytes as unsigned without
 * copying. The check holds when extraction yields nothing, or yields text that is valid UTF-8 and
 * not blank.
 */
#include "ingestion/testing/pdf_fuzz_checks.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "ingestion/extract/pdf_text.h"

namespace ingestion::testing {

bool pdf_text_holds(std::span<const std::byte> input) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  const std::optional<std::string> text = extract::extract_pdf_text(bytes);
  return !text || (core::text::is_valid_utf8(*text) && !core::text::is_blank(*text));
}

}  // namespace ingestion::testing
