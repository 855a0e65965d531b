#pragma once

#include <cstddef>
#include <span>

// The properties the log's fuzz targets check on arbitrary input, shared by the targets and by the
// test that replays every kept fuzz input, so that both run exactly the same code. Each returns
// whether `input` kept every property; an input that is merely rejected (a decode or open error)
// keeps them. Memory faults show only under a sanitizer.
namespace storage::testing {

// Decodes `input` as a graph log entry. Whatever decodes must encode again, that encoding must
// decode, and encoding once more must give the same bytes.
[[nodiscard]] bool entry_round_trip_holds(std::span<const std::byte> input);

// Opens a log held in memory whose file is `input` minus its first byte; bit 0 of the first byte
// picks truncate_on_corruption, and bits 1 to 3 plus one are max_first_lsn. An open that succeeds
// must leave a file that a second open finds unchanged, with the same last lsn, and that second log
// must accept an append.
[[nodiscard]] bool log_reopen_holds(std::span<const std::byte> input);

}  // namespace storage::testing
