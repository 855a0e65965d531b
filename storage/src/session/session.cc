/*
 * Builds sessions with an expiry, reports their embedding width and tracks ownership, where the
 * first writer admitted becomes the owner.
 */
#include "storage/session/session.h"

#include <utility>

namespace storage::session {

Session Session::create(std::string id, std::chrono::nanoseconds ttl, SessionTime now) {
  Session s;
  s.id = std::move(id);
  // The ttl is cast to the clock's duration, so a coarser clock truncates it.
  s.expires_at = now + std::chrono::duration_cast<SessionClock::duration>(ttl);
  return s;
}

std::optional<std::size_t> Session::embedding_dimension() const noexcept {
  for (const auto& [id, node] : nodes) {
    if (!node.embedding.empty()) return node.embedding.size();
  }
  return std::nullopt;
}

bool Session::has_embeddings() const noexcept { return embedding_dimension().has_value(); }

bool Session::admit_writer(const SessionOwner& writer) {
  if (!owner) {
    owner = writer;
    return true;
  }
  return *owner == writer;
}

bool Session::admits_reader(const SessionOwner& reader) const noexcept {
  // An unowned session admits no reader.
  return owner && *owner == reader;
}

}  // namespace storage::session
