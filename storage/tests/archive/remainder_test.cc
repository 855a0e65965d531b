/*
 * Checks Remainder::of against the % operator for every divisor from 1 to 5000 and four larger
 * ones. It uses seven edge hashes and 200 seeded random hashes.
 */
#include "archive/remainder.h"

#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace storage::archive {
namespace {

TEST(Remainder, MatchesTheDivisionForEveryCapacityAndManyHashes) {
  // A fixed seed makes a failure repeat with the same hashes.
  std::mt19937_64 random(7);
  // The extremes of the 64-bit range, the top bit alone and the 32-bit maximum.
  std::vector<std::uint64_t> hashes = {0, 1, 2, std::numeric_limits<std::uint64_t>::max(),
                                       std::numeric_limits<std::uint64_t>::max() - 1, std::uint64_t{1} << 63,
                                       std::numeric_limits<std::uint32_t>::max()};
  for (int i = 0; i < 200; ++i) hashes.push_back(random());
  std::vector<std::uint64_t> divisors;
  for (std::uint64_t d = 1; d <= 5000; ++d) divisors.push_back(d);
  // Divisors at and around 2^31 and 2^32.
  for (std::uint64_t d : {std::uint64_t{0xFFFFFFFF}, std::uint64_t{0x80000000}, std::uint64_t{0x7FFFFFFF},
                          std::uint64_t{1000003}}) {
    divisors.push_back(d);
  }
  for (std::uint64_t d : divisors) {
    const Remainder r(d);
    for (std::uint64_t a : hashes) {
      // FAIL stops the test at the first mismatch and reports the hash, the divisor and the wrong
      // result.
      if (r.of(a) != a % d) FAIL() << a << " % " << d << ": got " << r.of(a);
    }
  }
}

}  // namespace
}  // namespace storage::archive
