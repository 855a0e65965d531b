#pragma once

#include <cstddef>
#include <span>

// The properties the snapshot reader's fuzz target checks on arbitrary input, shared by the target
// and by the test that replays every kept fuzz input. Memory faults show only under a sanitizer.
namespace storage::testing {

// Decodes `input` as a snapshot file, as one placed from outside would be read. Whatever decodes
// must encode again, that encoding must decode to the same lists and encode once more to the same
// bytes, and the decoded snapshot must rebuild into a graph holding no more nodes than it lists.
// An input that is merely rejected keeps the properties.
[[nodiscard]] bool snapshot_round_trip_holds(std::span<const std::byte> input);

}  // namespace storage::testing
