#include "core/hashing/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace core::hashing {
namespace {

TEST(Sha256, KnownAnswersOnEveryPath) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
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

}  // namespace
}  // namespace core::hashing
