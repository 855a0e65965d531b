#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/graph_records.h"

namespace storage::session {

// Session expiry is measured on the wall clock.
using SessionClock = std::chrono::system_clock;
using SessionTime = SessionClock::time_point;

// The principal that owns a session graph. Two owners are equal when both texts are equal byte
// for byte (case-sensitive, nothing trimmed).
struct SessionOwner {
  std::string subject;
  std::string tenant;

  friend bool operator==(const SessionOwner&, const SessionOwner&) = default;
};

// One session graph: an agent's short-lived working memory, kept only in memory and never
// logged. A plain value; the store holds one per session id and readers get copies.
struct Session {
  std::string id;                                             // exactly as the caller gave it
  std::vector<core::model::Edge> edges;                       // created empty
  std::optional<SessionOwner> owner;                          // set by the first owner-checked write
  std::unordered_map<std::uint64_t, core::model::Node> nodes; // a put with a known id replaces
  SessionTime expires_at;                                     // creation + ttl; never extended

  // A new empty, ownerless session expiring at `now + ttl`.
  static Session create(std::string id, std::chrono::nanoseconds ttl, SessionTime now);

  // Expired when `expires_at` is strictly before `now`; a session expiring exactly now is live.
  bool is_expired(SessionTime now) const noexcept { return expires_at < now; }

  // The length of the first non-empty embedding met among the nodes (map order), or nullopt when
  // no node has one.
  std::optional<std::size_t> embedding_dimension() const noexcept;
  // True when at least one node has a non-empty embedding: embedding_dimension().has_value().
  bool has_embeddings() const noexcept;

  // Owner check of a write by `writer`: a session without an owner becomes `writer`'s and the
  // write is allowed; a session owned by `writer` allows it; any other owner refuses it (false)
  // and the session is left unchanged.
  [[nodiscard]] bool admit_writer(const SessionOwner& writer);

  // Owner check of a read by `reader`: true only when the session has an owner equal to
  // `reader`. A session without an owner refuses every owner-checked read.
  [[nodiscard]] bool admits_reader(const SessionOwner& reader) const noexcept;
};

}  // namespace storage::session
