#pragma once

#include <cstddef>
#include <span>

// The property the snapshot catalog's fuzz target checks on arbitrary input, shared by the target
// and by the test that replays every kept fuzz input. Memory faults show only under a sanitizer.
namespace storage::testing {

// Decodes `input` as a catalog file. Whatever decodes must encode again, and that encoding must
// decode to the same entries. An input that is merely rejected keeps the property.
[[nodiscard]] bool catalog_round_trip_holds(std::span<const std::byte> input);

}  // namespace storage::testing
