// Replays every kept input of the log's, the snapshot reader's and the catalog's fuzz targets
// through the same checks the targets run.
#include "storage/testing/wal_fuzz_checks.h"
#include "storage/testing/catalog_fuzz_checks.h"
#include "storage/testing/snapshot_fuzz_checks.h"

#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/fuzz_corpus.h"

namespace storage::testing {
namespace {

// Pairs a fuzz target's corpus folder name with the check that target runs on each input.
struct FuzzTarget {
  const char* name;
  // The check run on one input's bytes; the same function the fuzz target calls.
  bool (*holds)(std::span<const std::byte>);
  // Lets gtest show a parameter by its name in failure messages instead of dumping the struct's
  // raw bytes.
  friend void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }
};

class FuzzCorpus : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryKeptInputHolds) {
  // Each target's kept inputs sit in a folder named after the target, under
  // ORBELANTH_FUZZ_CORPUS_DIR.
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / GetParam().name;
  core::testing::expect_every_input_holds(folder, GetParam().holds);
}

// The lambda makes each target's name the test's suffix, e.g.
// Wal/FuzzCorpus.EveryKeptInputHolds/wal_entry_fuzz; gtest needs these names unique and of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wal, FuzzCorpus,
                         ::testing::Values(FuzzTarget{"wal_entry_fuzz", entry_round_trip_holds},
                                           FuzzTarget{"wal_frame_fuzz", log_reopen_holds}),
                         [](const auto& info) { return std::string(info.param.name); });
// catalog_fuzz is grouped under Snapshot, yet its own name still picks its folder.
INSTANTIATE_TEST_SUITE_P(Snapshot, FuzzCorpus,
                         ::testing::Values(FuzzTarget{"snapshot_fuzz", snapshot_round_trip_holds},
                                           FuzzTarget{"catalog_fuzz", catalog_round_trip_holds}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace storage::testing
