#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ingestion::extract {

// The text of all pages of a PDF document given as bytes, in page order, pages separated by "\n".
// The bytes are read in place, never copied, and borrowed for the call. Never fails and never
// lets a failure of the PDF library escape:
//   - nullopt, silently, when the text is empty or only White_Space;
//   - nullopt and the warning "pdf text extraction failed" (field "error") when the document
//     cannot be read: damaged, encrypted or locked, larger than the library can address, or a page
//     that cannot be loaded;
//   - nullopt and the warning "pdf text extraction panicked" (field "panic") when the library
//     throws.
// The library's own diagnostics go to the log at debug level, never to standard output.
// Thread-safe: calls are serialised, because the library keeps process-wide state. A large
// document blocks the caller until its text is extracted.
std::optional<std::string> extract_pdf_text(std::span<const std::uint8_t> bytes);

}  // namespace ingestion::extract
