#include "core/hashing/sha256.h"

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "core/testing/failing_allocations.h"

namespace core::hashing {
namespace {

constexpr const char* kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownAnswersOnEveryPath) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", kAbcHex},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    Sha256 incremental;
    incremental.update(c.input);
    EXPECT_EQ(to_hex(incremental.finish()), c.hex);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      const std::string_view whole = c.input;
      ASSERT_EQ(to_hex(sha256(whole.substr(0, cut), whole.substr(cut))), c.hex) << cut;
    }
  }
}

Sha256Digest digest_of_abc() {
  Sha256 hash;
  hash.update("abc");
  return hash.finish();
}

// Every allocation of a digest fails in turn, OpenSSL's included: the digest throws std::bad_alloc,
// and the next one is whole.
TEST(Sha256, ADigestThatCannotGetMemoryThrowsAndTheNextSucceeds) {
  set_up_sha256();
  std::size_t throws = 0;
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    std::optional<Sha256Digest> digest;
    bool failed_any = false;
    {
      core::testing::FailingAllocations failing(k);
      try {
        digest = digest_of_abc();
      } catch (const std::bad_alloc&) {
        ++throws;
      }
      failed_any = failing.failed_any();
    }
    if (digest) {
      EXPECT_EQ(to_hex(*digest), kAbcHex);
    }
    EXPECT_EQ(to_hex(digest_of_abc()), kAbcHex);
    if (!failed_any) break;
  }
  EXPECT_GT(throws, 1u) << "only the digest's own allocation failed, none of OpenSSL's";
}

// The first set-up of a process, each in a fresh process: when it fails, set_up_sha256 throws
// std::bad_alloc rather than end the process; a fetch that failed is not kept, so that once SHA-256
// can be had the next digest is whole.
TEST(Sha256, ASetUpThatFailsThrowsAndIsNotKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Exits 0 when the set-up threw and what follows held.
    void (*run)();
  };
  const Case cases[] = {
      {"no provider offers SHA-256, then the default provider does",
       [] {
         // A provider loaded by name keeps OpenSSL from loading its default one.
         if (OSSL_PROVIDER_load(nullptr, "null") == nullptr) std::_Exit(2);
         try {
           set_up_sha256();
           std::_Exit(3);
         } catch (const std::bad_alloc&) {
         }
         if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) std::_Exit(4);
         std::_Exit(to_hex(digest_of_abc()) == kAbcHex ? 0 : 5);
       }},
      {"memory runs out while OpenSSL sets its library context up",
       [] {
         core::testing::FailingAllocations failing(0);
         try {
           set_up_sha256();
         } catch (const std::bad_alloc&) {
           std::_Exit(0);
         }
         std::_Exit(3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace core::hashing
