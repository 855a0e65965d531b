#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/access/access_error.h"
#include "core/audit/audit_error.h"
#include "storage/repo/repository_error.h"

namespace query::engine {

// The error of every query operation. Codes are in this order; the numbers are stable.
enum class QueryErrc : std::uint8_t {
  InvalidQuery = 0,   // inner: the reason (a validation message, an unusable snapshot id)
  NotFound,           // inner: what was not found
  Repository,         // inner: the repository error's text
  Authorization,      // inner: the access error's text
  Authentication,     // inner: the authentication error's text; nothing in this system builds it
  AuditRecordFailed,  // inner: the audit error's text
};

// The one table of fixed texts; each is the prefix before the inner text.
std::string_view text(QueryErrc code) noexcept;

// Wrapped errors of other components are kept as their display text: callers only write it to an
// audit event or a log.
struct QueryError {
  QueryErrc code;
  std::string inner;

  [[nodiscard]] static QueryError invalid_query(std::string reason);
  [[nodiscard]] static QueryError not_found(std::string what);
  [[nodiscard]] static QueryError from_repository(const storage::repo::RepositoryError& e);
  [[nodiscard]] static QueryError from_access(const core::access::AccessError& e);
  [[nodiscard]] static QueryError from_auth(const core::access::AuthError& e);
  [[nodiscard]] static QueryError from_audit(const core::audit::AuditError& e);

  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// text(e.code) + e.inner, e.g. "invalid query: query must not be empty".
std::string message(const QueryError& e);

}  // namespace query::engine
