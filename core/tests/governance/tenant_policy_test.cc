/*
 * Checks how a tenant policy judges a document's region against its stored residency region, and
 * the fixed texts of further GovernanceErrc codes.
 */
#include "core/governance/tenant_policy.h"

#include <optional>

#include <gtest/gtest.h>

namespace core::governance {
namespace {

TEST(TenantPolicy, CheckResidency) {
  struct Case {
    const char* name;
    const char* residency_region;
    std::optional<std::string_view> region;
    const char* refusal;  // nullptr when the region is accepted
  };
  constexpr Case kCases[] = {
      {"same region", "eu-west", "eu-west", nullptr},
      {"document region is trimmed", "eu-west", "  eu-west\t", nullptr},
      {"unicode white space is trimmed", "eu-west", "\xC2\xA0" "eu-west\xE2\x80\xA8", nullptr},
      {"case-sensitive", "eu-west", "EU-WEST", "data residency violation for tenant acme: expected eu-west, got EU-WEST"},
      {"reported region is the trimmed one", "eu-west", " us-east ",
       "data residency violation for tenant acme: expected eu-west, got us-east"},
      {"stored region is not trimmed", "eu-west ", "eu-west ",
       "data residency violation for tenant acme: expected eu-west , got eu-west"},
      {"no region", "eu-west", std::nullopt, "region metadata is required for tenant acme"},
      {"blank region", "eu-west", "   ", "region metadata is required for tenant acme"},
      {"empty region", "eu-west", "", "region metadata is required for tenant acme"},
  };
  // The document region is trimmed of white space, Unicode included, and then compared
  // case-sensitively with the stored region, which is used as is. An absent, empty or blank region
  // is refused as missing rather than as a mismatch.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TenantPolicy policy{.tenant = "acme", .residency_region = c.residency_region};
    const auto r = policy.check_residency(c.region);
    if (c.refusal == nullptr) {
      // gtest evaluates the streamed text only on failure, so r.error() is read only when there is
      // no value.
      EXPECT_TRUE(r.has_value()) << message(r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(message(r.error()), c.refusal);
    }
  }
}

TEST(GovernanceError, TextsOfTheStoreOnlyCodes) {
  EXPECT_EQ(message({.code = GovernanceErrc::TenantRequired}), "tenant is required");
  // Of the four codes, only this one's text names the tenant.
  EXPECT_EQ(message({.code = GovernanceErrc::ResidencyRegionRequired, .tenant = "acme"}),
            "residency region is required for tenant acme");
  EXPECT_EQ(message({.code = GovernanceErrc::KmsKeyRequired}),
            "kms key id is required when at-rest encryption is enabled");
  EXPECT_EQ(message({.code = GovernanceErrc::PolicyStoreLockPoisoned}), "governance policy store lock poisoned");
}

}  // namespace
}  // namespace core::governance
