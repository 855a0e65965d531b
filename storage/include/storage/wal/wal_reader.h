#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "storage/wal/at_rest_cipher.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_error.h"
#include "storage/wal/wal_options.h"

namespace storage::wal {

// Reads the frames of the log at `path` through a read-only handle of its own, from the first frame
// up to and including the frame of `last_lsn`, and hands each intact one to `consumer` in file order.
// Meant for a log that its owner keeps open: the owner's Wal, its counters and the file are left
// exactly as they were. The frames are judged as a Wal opened with `options` judges them (the
// first frame's lsn up to options.max_first_lsn, truncate_on_corruption); the sync policy is not
// used. Nothing after the frame of `last_lsn` is read, so frames appended meanwhile do not matter;
// frames the owner has not yet synced may be missing, so callers ask only for durable positions.
// A first frame above `last_lsn` ends the read before it. A torn tail ends the read without
// cutting the file (the owner's next open does that); a damaged frame ends it too when
// truncate_on_corruption, else fails.
// Returns the lsn of the last frame handed over (0 if none), which is below `last_lsn` only when the
// file ended first. Errors: Io (the file cannot be opened or read), CrcMismatch, Encryption, and the
// consumer's error unchanged.
// Thread-safe with respect to the owner; `cipher` and `consumer` are borrowed for the call.
[[nodiscard]] std::expected<std::uint64_t, WalError> read_log_up_to(const std::filesystem::path& path,
                                                                    std::uint64_t last_lsn, const WalOptions& options,
                                                                    const AtRestCipher& cipher,
                                                                    const WalConsumer& consumer);
// The same, handing `consumer` where each frame lies.
[[nodiscard]] std::expected<std::uint64_t, WalError> read_log_up_to(const std::filesystem::path& path,
                                                                    std::uint64_t last_lsn, const WalOptions& options,
                                                                    const AtRestCipher& cipher,
                                                                    const WalFrameConsumer& consumer);

}  // namespace storage::wal
