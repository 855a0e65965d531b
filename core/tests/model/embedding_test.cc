/*
 * Checks Embedding, a read-only run of floats in shared storage. It is built from a vector, or it
 * adopts a buffer from allocate without copying, and its copies point at the same floats. Equality
 * goes element by element as with std::vector, and copies may be made and dropped on many threads
 * at once.
 */
#include "core/model/embedding.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/graph_records.h"

namespace core::model {
namespace {

using ::testing::ElementsAre;

TEST(Embedding, ReadsAsTheFloatsItWasMadeFrom) {
  const Embedding e(std::vector<float>{0.5f, -1.0f, 2.0f});
  EXPECT_EQ(e.size(), 3u);
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(e[1], -1.0f);
  EXPECT_THAT(e, ElementsAre(0.5f, -1.0f, 2.0f));
  const std::span<const float> view = e;
  EXPECT_EQ(view.data(), e.data());
  EXPECT_EQ(view.size(), 3u);

  // Floats already shared are taken as they are.
  std::shared_ptr<float[]> room = Embedding::allocate(2);
  room[0] = 7.0f;
  room[1] = 8.0f;
  const float* buffer = room.get();
  // The data pointer is unchanged, so the buffer is adopted rather than copied.
  const Embedding taken(std::move(room), 2);
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_THAT(taken, ElementsAre(7.0f, 8.0f));

  const Embedding none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_TRUE(Embedding(std::vector<float>{}).empty());
  // A length of 0 gives an empty embedding even over a one-float buffer.
  EXPECT_TRUE(Embedding(Embedding::allocate(1), 0).empty());
}

TEST(Embedding, CopiesOfANodeShareItsFloats) {
  Node original{.id = 1, .embedding = {1.0f, 2.0f}, .text = "t", .properties = {}};
  const Node copy = original;
  // Copying a Node shares its embedding's floats instead of duplicating them.
  EXPECT_EQ(copy.embedding.data(), original.embedding.data());
  // Replacing one node's embedding leaves the other's as it was.
  original.embedding = std::vector<float>{3.0f};
  EXPECT_THAT(copy.embedding, ElementsAre(1.0f, 2.0f));
  EXPECT_THAT(original.embedding, ElementsAre(3.0f));
}

TEST(Embedding, ComparesElementByElementAsAVectorDoes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{1.0f, 2.0f}, {1.0f, 2.0f}, true},
      {{1.0f, 2.0f}, {1.0f}, false},
      {{0.0f}, {-0.0f}, true},
      {{nan}, {nan}, false},
      {{1.0f}, {1.5f}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Embedding(c.a) == Embedding(c.b), c.a == c.b);
    EXPECT_EQ(Embedding(c.a) == Embedding(c.b), c.equal);
  }
  // The same shared floats compare as their elements do, NaN included.
  const Embedding with_nan(std::vector<float>{nan});
  const Embedding same = with_nan;
  // Even one shared buffer compares unequal when it holds NaN, so equality takes no shortcut on
  // the pointer.
  EXPECT_FALSE(same == with_nan);
}

TEST(Embedding, CopiesAreReadAndDroppedOnManyThreadsAtOnce) {
  const Embedding shared(std::vector<float>(768, 0.25f));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 1000; ++i) {
        const Embedding copy = shared;
        // A wrong read aborts the process, which fails the test.
        if (copy.size() != 768 || copy[767] != 0.25f) std::abort();
      }
    });
  }
  // Clearing the vector joins every jthread before the original is checked.
  threads.clear();
  EXPECT_EQ(shared.size(), 768u);
}

}  // namespace
}  // namespace core::model
