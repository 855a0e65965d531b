// Replays every kept input of the log's, the snapshot reader's and the catalog's fuzz targets
// through the same checks the targets run.
#include "storage/testing/wal_fuzz_checks.h"
#include "storage/testing/catalog_fuzz_checks.h"
#include "storage/testing/snapshot_fuzz_checks.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace storage::testing {
namespace {

struct FuzzTarget {
  const char* name;
  bool (*holds)(std::span<const std::byte>);
  friend void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }
};

class FuzzCorpus : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryKeptInputHolds) {
  const std::filesystem::path folder = std::filesystem::path(ORBELANTH_FUZZ_CORPUS_DIR) / GetParam().name;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << folder;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_TRUE(GetParam().holds(read_file(file)));
  }
}

INSTANTIATE_TEST_SUITE_P(Wal, FuzzCorpus,
                         ::testing::Values(FuzzTarget{"wal_entry_fuzz", entry_round_trip_holds},
                                           FuzzTarget{"wal_frame_fuzz", log_reopen_holds}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Snapshot, FuzzCorpus,
                         ::testing::Values(FuzzTarget{"snapshot_fuzz", snapshot_round_trip_holds},
                                           FuzzTarget{"catalog_fuzz", catalog_round_trip_holds}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace storage::testing
