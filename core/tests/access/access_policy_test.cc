/*
 * Checks AccessPolicy::authorize against a table of cases, each giving a principal, an action, a
 * resource and the expected refusal text. Also checks the fields carried by refusals,
 * Principal::with_roles, and the texts of AuthError.
 */
#include "core/access/access_policy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::access {
namespace {

struct Case {
  const char* name;
  Principal principal;
  Action action;
  ResourceContext resource;
  const char* refusal;  // the expected message, or nullptr when access is granted
  // Defaults to the default policy, so most rows state only what they change.
  AccessPolicy policy = AccessPolicy::default_policy();
};

// A principal holding one role; the tenant defaults to local, the tenant most resources below use.
Principal with_role(const char* role, std::string tenant = "local") {
  return Principal("agent", std::move(tenant)).with_roles({role});
}

Principal with_scope(const char* scope) {
  Principal p("agent", "local");
  p.scopes = {scope};
  return p;
}

// An admin, so the grant always passes and the attribute and clearance rules decide the result.
Principal admin_with(model::StringMap attributes) {
  Principal p = with_role("admin");
  p.attributes = std::move(attributes);
  return p;
}

// Clearance is read from the clearance_level attribute as text, so each row can hand it any
// string.
Principal with_clearance(const char* level) { return admin_with({{"clearance_level", level}}); }

ResourceContext in(std::string tenant) { return {.tenant = std::move(tenant)}; }

// Tenant local passes the boundary, leaving the attributes and the clearance to decide.
ResourceContext needing(std::optional<std::uint8_t> clearance, model::StringMap attributes = {}) {
  return {.tenant = "local", .required_attributes = std::move(attributes), .required_clearance = clearance};
}

// Turns only the tenant boundary off, keeping the default roles and scopes.
AccessPolicy without_boundary() {
  AccessPolicy p = AccessPolicy::default_policy();
  p.tenant_boundary = false;
  return p;
}

// Starts from an empty policy: ops holds Admin only, and idle holds no action.
AccessPolicy custom_roles() {
  AccessPolicy p;
  p.roles = {{"ops", {Action::Admin}}, {"idle", {}}};
  return p;
}

// Rows follow the order in which authorize applies its rules: tenant boundary, grants, required
// attributes, then clearance. A row that breaks two rules expects the earlier rule's refusal, as
// in boundary before grant, grant before attributes, and attributes before clearance. The resource
// tenant is trimmed of white space, Unicode included, and a tenant that is empty after trimming is
// refused while the boundary is on. The principal's tenant is compared as given, so " local "
// fails, and the message shows it with both spaces.
TEST(AccessPolicy, AuthorizeFollowsTheRulesInOrder) {
  // Admin as a role or admin:* as a scope grants all three actions; reader grants Query but not
  // Ingest, and ingestor does not grant Query. A scope counts only for its own action. A custom
  // role holding Admin grants Query too, while an empty AccessPolicy grants nothing, even to
  // admin:*. Clearance accepts digits with one optional leading plus and leading zeros, up to 255.
  // Empty, a lone or doubled plus, a minus, a leading space, 256 and trailing letters are refused,
  // quoting the raw value. The value is not read when no clearance is required.
  const Case cases[] = {
      // Tenant boundary.
      {"spaces-only resource tenant", with_role("admin"), Action::Query, in("   "),
       "resource tenant is required when tenant boundary is enabled"},
      {"empty resource tenant", with_role("admin"), Action::Query, in(""),
       "resource tenant is required when tenant boundary is enabled"},
      {"resource tenant is trimmed", with_role("admin"), Action::Query, in(" local "), nullptr},
      {"unicode white space is trimmed", with_role("admin"), Action::Query,
       in("\xC2\xA0local\xE3\x80\x80"), nullptr},
      {"principal tenant is not trimmed", with_role("admin", " local "), Action::Query, in("local"),
       "tenant boundary violation: principal tenant  local  cannot access local"},
      {"tenant is case-sensitive", with_role("admin"), Action::Query, in("Local"),
       "tenant boundary violation: principal tenant local cannot access Local"},
      {"boundary before grant", Principal("agent", "other"), Action::Query, in(" local"),
       "tenant boundary violation: principal tenant other cannot access local"},
      {"boundary off accepts empty tenant", with_role("admin"), Action::Ingest, in(""), nullptr,
       without_boundary()},
      // Grants.
      {"admin role grants ingest", with_role("admin"), Action::Ingest, in("local"), nullptr},
      {"admin role grants query", with_role("admin"), Action::Query, in("local"), nullptr},
      {"admin role grants admin", with_role("admin"), Action::Admin, in("local"), nullptr},
      {"admin scope grants ingest", with_scope("admin:*"), Action::Ingest, in("local"), nullptr},
      {"admin scope grants query", with_scope("admin:*"), Action::Query, in("local"), nullptr},
      {"admin scope grants admin", with_scope("admin:*"), Action::Admin, in("local"), nullptr},
      {"reader queries", with_role("reader"), Action::Query, in("local"), nullptr},
      {"reader cannot ingest", with_role("reader"), Action::Ingest, in("local"),
       "permission denied for action Ingest"},
      {"ingestor cannot query", with_role("ingestor"), Action::Query, in("local"),
       "permission denied for action Query"},
      {"role names are case-sensitive", with_role("Admin"), Action::Query, in("local"),
       "permission denied for action Query"},
      {"unknown role grants nothing", with_role("guest"), Action::Query, in("local"),
       "permission denied for action Query"},
      {"only the action's own scopes count", with_scope("query:execute"), Action::Ingest, in("local"),
       "permission denied for action Ingest"},
      {"ingest scope", with_scope("ingest:write"), Action::Ingest, in("local"), nullptr},
      {"role holding Admin grants any action", with_role("ops"), Action::Query, in("local"), nullptr,
       custom_roles()},
      {"role with no actions grants nothing", with_role("idle"), Action::Query, in("local"),
       "permission denied for action Query", custom_roles()},
      {"empty policy grants nothing", with_scope("admin:*"), Action::Admin, in("local"),
       "permission denied for action Admin", AccessPolicy{}},
      {"grant before attributes", with_role("reader"), Action::Ingest, needing(3),
       "permission denied for action Ingest"},
      // Required attributes.
      {"attribute missing", admin_with({}), Action::Query, needing(std::nullopt, {{"team", "blue"}}),
       "missing required attribute: team"},
      {"attribute differs", admin_with({{"team", "red"}}), Action::Query,
       needing(std::nullopt, {{"team", "blue"}}), "attribute mismatch for team: expected blue, got red"},
      {"attribute is case-sensitive", admin_with({{"team", "Blue"}}), Action::Query,
       needing(std::nullopt, {{"team", "blue"}}), "attribute mismatch for team: expected blue, got Blue"},
      {"attribute matches", admin_with({{"team", "blue"}}), Action::Query,
       needing(std::nullopt, {{"team", "blue"}}), nullptr},
      {"attributes before clearance", admin_with({{"clearance_level", "0"}}), Action::Query,
       needing(9, {{"team", "blue"}}), "missing required attribute: team"},
      // Clearance.
      {"clearance without attributes", with_role("admin"), Action::Query, needing(1),
       "missing required attribute: clearance_level"},
      {"clearance 3", with_clearance("3"), Action::Query, needing(3), nullptr},
      {"clearance +3", with_clearance("+3"), Action::Query, needing(3), nullptr},
      {"clearance with leading zeros", with_clearance("0003"), Action::Query, needing(3), nullptr},
      {"clearance 255", with_clearance("255"), Action::Query, needing(255), nullptr},
      {"clearance empty", with_clearance(""), Action::Query, needing(1),
       "invalid numeric attribute clearance_level: "},
      {"clearance lone plus", with_clearance("+"), Action::Query, needing(1),
       "invalid numeric attribute clearance_level: +"},
      {"clearance negative", with_clearance("-1"), Action::Query, needing(1),
       "invalid numeric attribute clearance_level: -1"},
      {"clearance leading space", with_clearance(" 3"), Action::Query, needing(1),
       "invalid numeric attribute clearance_level:  3"},
      {"clearance 256", with_clearance("256"), Action::Query, needing(1),
       "invalid numeric attribute clearance_level: 256"},
      {"clearance 3a", with_clearance("3a"), Action::Query, needing(1),
       "invalid numeric attribute clearance_level: 3a"},
      {"clearance double plus", with_clearance("++3"), Action::Query, needing(1),
       "invalid numeric attribute clearance_level: ++3"},
      {"clearance too low", with_clearance("3"), Action::Query, needing(4),
       "insufficient clearance level: required 4, got 3"},
      {"clearance checked only when required", with_clearance("x"), Action::Query, needing(std::nullopt),
       nullptr},
  };
  // SCOPED_TRACE adds the row's name to every failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.policy.authorize(c.principal, c.action, c.resource);
    if (c.refusal == nullptr) {
      // The streamed message is built only when the expectation fails, which is only when result
      // holds an error, so error() is never read on a granted result.
      EXPECT_TRUE(result.has_value()) << message(result.error());
    } else {
      // ASSERT ends the whole test here, so a wrongly granted row never reaches error() below, and
      // the later rows do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(message(result.error()), c.refusal);
    }
  }
}

// A refusal carries its data as fields, not only as text: the resource tenant " local\t" arrives
// trimmed to local, and a clearance refusal carries the required and the actual level.
TEST(AccessPolicy, RefusalsCarryTheirFields) {
  const AccessPolicy policy = AccessPolicy::default_policy();
  const auto r = policy.authorize(Principal("agent", "acme"), Action::Query, {.tenant = " local\t"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AccessError::tenant_boundary_violation("acme", "local"));
  const auto low = policy.authorize(with_clearance("2"), Action::Query, needing(7));
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().code, AccessErrc::InsufficientClearance);
  EXPECT_EQ(low.error().required_level, 7);
  EXPECT_EQ(low.error().actual_level, 2);
}

TEST(Principal, WithRolesReplacesTheSet) {
  Principal p("agent", "local");
  p.roles = {"reader"};
  p.scopes = {"query:execute"};
  const std::vector<std::string> roles = {"admin", "ingestor", "admin"};
  // with_roles, called on an rvalue, replaces the roles: reader is gone and the duplicate admin
  // collapses, while the scopes and the subject are kept.
  const Principal q = std::move(p).with_roles(roles);
  EXPECT_EQ(q.roles, (StringSet{"admin", "ingestor"}));
  EXPECT_EQ(q.scopes, StringSet{"query:execute"});
  EXPECT_EQ(q.subject, "agent");
}

// InvalidJwt appends its detail after a colon and a space; the other three rows pass an empty
// detail and expect fixed texts.
TEST(AuthError, Texts) {
  EXPECT_EQ(message(AuthError{AuthErrc::MissingBearerToken, ""}), "missing bearer token");
  EXPECT_EQ(message(AuthError{AuthErrc::InvalidJwt, "bad signature"}), "invalid jwt: bad signature");
  EXPECT_EQ(message(AuthError{AuthErrc::EmptySubjectClaim, ""}), "jwt claim sub must not be empty");
  EXPECT_EQ(message(AuthError{AuthErrc::EmptyTenantClaim, ""}), "jwt claim tenant must not be empty");
}

}  // namespace
}  // namespace core::access
