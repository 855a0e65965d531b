/*
 * Writes and reads the repository's sessions through sessions_, which runs each callback on one
 * session. Writes create the session when it is absent, while the _as writer and the reads check a
 * SessionOwner. The reads tell a missing session, returned as an empty optional, apart from one
 * refused to the owner, returned as SessionAccessDenied.
 */
#include <utility>

#include "storage/repo/repository.h"

namespace storage::repo {

namespace {

RepositoryError denied(std::string_view session_id) {
  return RepositoryError::of(RepositoryErrc::SessionAccessDenied, std::string(session_id));
}

}  // namespace

void Repository::session_put_node(std::string_view session_id, core::model::Node node) {
  // There is no owner check here, so this writes even into a session that another owner has
  // claimed.
  sessions_.get_or_create(session_id, [&](session::Session& s) {
    // The id is read before node is moved into the map, and an existing node with that id is
    // replaced.
    const std::uint64_t id = node.id;
    s.nodes.insert_or_assign(id, std::move(node));
  });
}

std::expected<void, RepositoryError> Repository::session_put_node_as(std::string_view session_id,
                                                                     const session::SessionOwner& owner,
                                                                     core::model::Node node) {
  const bool admitted = sessions_.get_or_create(session_id, [&](session::Session& s) {
    // An unowned session is claimed by this owner here, and a session owned by another is left
    // unchanged.
    if (!s.admit_writer(owner)) return false;
    const std::uint64_t id = node.id;
    s.nodes.insert_or_assign(id, std::move(node));
    return true;
  });
  if (!admitted) return std::unexpected(denied(session_id));
  return {};
}

std::expected<std::optional<session::Session>, RepositoryError> Repository::read_session(
    std::string_view session_id, const session::SessionOwner* owner) const {
  // Inner nullopt: refused by the owner check.
  auto found = sessions_.get(session_id, [&](const session::Session& s) -> std::optional<session::Session> {
    // A null owner skips the check, so the session is copied out whoever owns it.
    if (owner != nullptr && !s.admits_reader(*owner)) return std::nullopt;
    return s;
  });
  if (!found) return std::optional<session::Session>{};
  if (!*found) return std::unexpected(denied(session_id));
  return std::move(*found);
}

std::expected<std::optional<session::SessionTime>, RepositoryError> Repository::session_expiry(
    std::string_view session_id, const session::SessionOwner* owner) const {
  auto found = sessions_.get(session_id, [&](const session::Session& s) -> std::optional<session::SessionTime> {
    if (owner != nullptr && !s.admits_reader(*owner)) return std::nullopt;
    return s.expires_at;
  });
  if (!found) return std::optional<session::SessionTime>{};
  if (!*found) return std::unexpected(denied(session_id));
  return std::move(*found);
}

}  // namespace storage::repo
