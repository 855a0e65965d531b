#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "jobs/durable/job_wal_record.h"

// The two readers behind decode_wal_record.
namespace jobs::durable {

// Reads a payload exactly in the form the writer produces (compact, keys in declaration order,
// no escape in any string) without a general JSON parser. nullopt when the payload is not in that
// form, which says nothing about whether it decodes: the general reader decides. A record read
// here is the one the general reader would read.
[[nodiscard]] std::optional<JobWalRecord> decode_written_form(std::span<const std::byte> payload);

// Reads a payload in any form the reader's rules allow; nullopt on any fault.
[[nodiscard]] std::optional<JobWalRecord> decode_any_form(std::span<const std::byte> payload);

}  // namespace jobs::durable
