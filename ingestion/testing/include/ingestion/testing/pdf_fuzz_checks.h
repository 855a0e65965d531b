#pragma once

#include <cstddef>
#include <span>

// The property the PDF text fuzz target checks on arbitrary input, shared by the target and by the
// test that replays every kept fuzz input. Crashes and hangs show by themselves, memory faults only
// under a sanitizer.
namespace ingestion::testing {

// Extracts the text of `input` as a PDF file sent by a client would be. The result must be nothing,
// or valid UTF-8 that holds more than white space.
[[nodiscard]] bool pdf_text_holds(std::span<const std::byte> input);

}  // namespace ingestion::testing
