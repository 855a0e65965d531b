#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace storage::testing {

// Puts of distinct vectors in batches, later ones replacing the vectors of ids already held.
struct PutBatches {
  std::vector<std::vector<float>> vectors;
  // Each batch: (id, the number of its vector in `vectors`).
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> batches;
};

// 40 vectors of 8 floats from std::mt19937(1), standard normal, put in six batches (the first of
// one item). An add that takes a removed entry's slot unchecked cuts the ids holding vector 37 off
// the index graph here: usearch alone loses them.
inline PutBatches replacements_among_new_ids() {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  PutBatches s{std::vector<std::vector<float>>(40, std::vector<float>(8)), {}};
  for (auto& v : s.vectors) {
    for (float& x : v) x = normal(rng);
  }
  s.batches = {{{31, 5}},
               {{27, 19}},
               {{45, 21}, {32, 24}, {17, 1}, {11, 22}, {40, 27}, {3, 17}},
               {{12, 32}, {16, 29}},
               {{37, 16}, {10, 28}, {46, 14}, {51, 4}, {58, 3}, {23, 12}, {15, 34}, {36, 37}},
               {{10, 30}, {40, 29}, {9, 5}, {31, 23}, {58, 37}, {13, 26}}};
  return s;
}

}  // namespace storage::testing
