/*
 * Checks that each QueryError factory's message is a fixed category prefix followed by the text it
 * was given, or by the wrapped error's own message. The repository, access and audit cases build
 * their expected text with their own library's message function, so only the prefix is fixed here.
 * The invalid-query, not-found and authentication texts are written out in full.
 */
#include "query/engine/query_error.h"

#include <gtest/gtest.h>

#include "query/language/query_request.h"

namespace query::engine {
namespace {

TEST(QueryError, TextsArePrefixesOfTheCarriedText) {
  EXPECT_EQ(message(QueryError::invalid_query(language::message(language::QueryValidationError::EmptyQuery))),
            "invalid query: query must not be empty");
  EXPECT_EQ(message(QueryError::not_found("time_travel `2024-01-01`")), "not found: time_travel `2024-01-01`");
  EXPECT_EQ(message(QueryError::from_repository(
                storage::repo::RepositoryError::of(storage::repo::RepositoryErrc::SnapshotNotFound, "wal-lsn-9"))),
            "repository error: " +
                storage::repo::message(storage::repo::RepositoryError::of(
                    storage::repo::RepositoryErrc::SnapshotNotFound, "wal-lsn-9")));
  const auto denied = core::access::AccessError::permission_denied(core::access::Action::Query);
  EXPECT_EQ(message(QueryError::from_access(denied)), "authorization error: " + core::access::message(denied));
  // The authentication error has no detail, so its message is the prefix followed only by the text
  // for its code.
  EXPECT_EQ(message(QueryError::from_auth({core::access::AuthErrc::MissingBearerToken, {}})),
            "authentication error: missing bearer token");
  const core::audit::AuditError audit{core::audit::AuditErrc::LockPoisoned, {}, {}};
  EXPECT_EQ(message(QueryError::from_audit(audit)), "audit sink record failed: " + core::audit::message(audit));
}

}  // namespace
}  // namespace query::engine
