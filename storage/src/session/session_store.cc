#include "storage/session/session_store.h"

#include <utility>

namespace storage::session {

namespace {
// A small start: the map grows by itself, and most processes hold a handful of sessions.
constexpr std::size_t kInitialSlots = 64;
}  // namespace

SessionStore::SessionStore(std::chrono::nanoseconds ttl, Clock clock)
    : ttl_(ttl), clock_(std::move(clock)), sessions_(kInitialSlots) {}

void SessionStore::purge_expired() {
  auto table = sessions_.lock_table();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.is_expired(clock_())) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace storage::session
