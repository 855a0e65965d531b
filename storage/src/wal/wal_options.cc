/*
 * Replaces settings the log cannot use as given with the nearest working value.
 */
#include "storage/wal/wal_options.h"

namespace storage::wal {

WalOptions WalOptions::normalize() const {
  WalOptions out = *this;
  if (const auto* interval = std::get_if<SyncPolicy::Interval>(&sync_policy.rule)) {
    // A zero or negative interval becomes the Always rule. EveryN of 0 becomes 1, and
    // max_first_lsn 0 becomes 1.
    if (interval->duration <= std::chrono::nanoseconds::zero()) out.sync_policy.rule = SyncPolicy::Always{};
  } else if (const auto* every = std::get_if<SyncPolicy::EveryN>(&sync_policy.rule)) {
    if (every->n == 0) out.sync_policy.rule = SyncPolicy::EveryN{1};
  }
  if (out.max_first_lsn == 0) out.max_first_lsn = 1;
  return out;
}

}  // namespace storage::wal
