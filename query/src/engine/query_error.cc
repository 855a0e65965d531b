/*
 * Turns query error codes into message prefixes and wraps errors from the repository, access,
 * authentication and audit layers. Each wrapper keeps its code and stores the lower layer's own
 * message as the inner text, and message() joins the two.
 */
#include "query/engine/query_error.h"

#include <utility>

namespace query::engine {

// Every prefix ends in ": " so that message() can append the inner text directly. The text after
// the switch covers values outside the listed enumerators.
std::string_view text(QueryErrc code) noexcept {
  switch (code) {
    case QueryErrc::InvalidQuery: return "invalid query: ";
    case QueryErrc::NotFound: return "not found: ";
    case QueryErrc::Repository: return "repository error: ";
    case QueryErrc::Authorization: return "authorization error: ";
    case QueryErrc::Authentication: return "authentication error: ";
    case QueryErrc::AuditRecordFailed: return "audit sink record failed: ";
  }
  return "query error: ";
}

QueryError QueryError::invalid_query(std::string reason) { return {QueryErrc::InvalidQuery, std::move(reason)}; }
QueryError QueryError::not_found(std::string what) { return {QueryErrc::NotFound, std::move(what)}; }
QueryError QueryError::from_repository(const storage::repo::RepositoryError& e) {
  return {QueryErrc::Repository, storage::repo::message(e)};
}
QueryError QueryError::from_access(const core::access::AccessError& e) {
  return {QueryErrc::Authorization, core::access::message(e)};
}
QueryError QueryError::from_auth(const core::access::AuthError& e) {
  return {QueryErrc::Authentication, core::access::message(e)};
}
QueryError QueryError::from_audit(const core::audit::AuditError& e) {
  return {QueryErrc::AuditRecordFailed, core::audit::message(e)};
}

// E.g. not_found("snapshot s1") gives "not found: snapshot s1".
std::string message(const QueryError& e) { return std::string(text(e.code)) + e.inner; }

}  // namespace query::engine
