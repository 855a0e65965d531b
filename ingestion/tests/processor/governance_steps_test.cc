/*
 * Tests the two governance steps against a fake store holding one tenant. precheck_residency
 * refuses metadata whose region differs from the tenant's residency. apply_governance writes the
 * tenant, residency, retention deadline and key id into the metadata. A refusal leaves the
 * metadata as it was. A missing tenant, a null store or an unknown tenant makes both steps succeed
 * without writing, and a store failure becomes an IngestionErrc::Governance error.
 */
#include "ingestion/processor/governance_steps.h"

#include <gtest/gtest.h>

#include "ingestion/processor/content_policy.h"

namespace ingestion::processor {
namespace {

using core::governance::GovernanceErrc;
using core::governance::GovernanceError;
using core::governance::TenantPolicy;
using core::model::StringMap;

// A store with at most one governed tenant, or one that always fails.
class FakeStore final : public core::governance::GovernancePolicyStore {
 public:
  explicit FakeStore(std::optional<TenantPolicy> policy, bool fails = false) : policy_(std::move(policy)), fails_(fails) {}
  // When fails_ is set, this returns a lock error. Otherwise it returns the policy only for its
  // own tenant, and an empty optional for every other tenant.
  std::expected<std::optional<TenantPolicy>, GovernanceError> get(std::string_view tenant) const override {
    if (fails_) return std::unexpected(GovernanceError{GovernanceErrc::PolicyStoreLockPoisoned});
    if (policy_ && policy_->tenant == tenant) return policy_;
    return std::optional<TenantPolicy>{};
  }

 private:
  std::optional<TenantPolicy> policy_;
  bool fails_;
};

std::chrono::system_clock::time_point at_unix(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

class GovernanceStepsTest : public ::testing::Test {
 protected:
  // The single governed tenant is "acme", with residency "eu", key "key-1" and 30-day retention.
  std::shared_ptr<const core::governance::GovernancePolicyStore> store_ = std::make_shared<FakeStore>(
      TenantPolicy{.tenant = "acme", .residency_region = "eu", .kms_key_id = "key-1", .retention_days = 30});
};

TEST_F(GovernanceStepsTest, StampsTheTenantsKeys) {
  StringMap metadata = {{"region", " eu "}, {"tenant", "spoofed"}};
  ASSERT_TRUE(precheck_residency(store_, "acme", metadata).has_value());
  // The region " eu " passes against "eu" and stays as given, while the spoofed tenant is
  // overwritten. Retention ends 30 × 86400 = 2592000 seconds after 1700000000, at 1702592000.
  ASSERT_TRUE(apply_governance(store_, "acme", metadata, at_unix(1700000000)).has_value());
  EXPECT_EQ(metadata, (StringMap{{"region", " eu "},
                                 {"tenant", "acme"},
                                 {"residency_region", "eu"},
                                 {"retention_until_unix", "1702592000"},
                                 {"kms_key_id", "key-1"}}));
  // A time before the epoch counts as zero, giving 0 + 2592000 rather than -5 + 2592000.
  ASSERT_TRUE(apply_governance(store_, "acme", metadata, at_unix(-5)).has_value());
  EXPECT_EQ(metadata.at("retention_until_unix"), "2592000");
}

TEST_F(GovernanceStepsTest, RefusedResidencyWritesNothing) {
  StringMap metadata = {{"region", "us"}};
  const auto pre = precheck_residency(store_, "acme", metadata);
  ASSERT_FALSE(pre.has_value());
  EXPECT_EQ(pre.error().code, IngestionErrc::Governance);
  EXPECT_TRUE(message(pre.error()).starts_with("Governance error: "));
  // apply_governance makes the same residency check, so it refuses too and writes nothing.
  ASSERT_FALSE(apply_governance(store_, "acme", metadata).has_value());
  EXPECT_EQ(metadata, (StringMap{{"region", "us"}}));
  StringMap no_region;
  EXPECT_FALSE(precheck_residency(store_, "acme", no_region).has_value());
}

TEST_F(GovernanceStepsTest, NothingToDoWithoutTenantStoreOrPolicy) {
  StringMap metadata = {{"region", "us"}};
  EXPECT_TRUE(precheck_residency(store_, std::nullopt, metadata).has_value());
  EXPECT_TRUE(precheck_residency(nullptr, "acme", metadata).has_value());
  // The store returns an empty policy for "other", so nothing is written even though "us" would be
  // refused for acme.
  EXPECT_TRUE(apply_governance(store_, "other", metadata).has_value());
  EXPECT_EQ(metadata, (StringMap{{"region", "us"}}));
  const auto failing = std::make_shared<FakeStore>(std::nullopt, true);
  // A failing store yields an error rather than an empty policy, so it is not treated as an
  // ungoverned tenant.
  EXPECT_EQ(apply_governance(failing, "acme", metadata).error().code, IngestionErrc::Governance);
}

TEST(ContentPolicy, PassThroughAndRefusalText) {
  EXPECT_EQ(PassThroughContentPolicy{}.apply("text").value(), "text");
  // The ingestion message places the policy message after its own prefix.
  EXPECT_EQ(message(IngestionError{IngestionErrc::Policy, message(PolicyError{PolicyErrc::ForbiddenContent, "secrets"})}),
            "Policy error: Forbidden content detected: secrets");
}

}  // namespace
}  // namespace ingestion::processor
