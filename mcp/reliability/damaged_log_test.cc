// Damage to the frames of the graph log and the job log, as a start meets it. A torn last frame
// (the file ends inside it: a write that a crash cut short) is cut, and the server starts. Anything
// else is no torn write, in the last frame (a whole frame whose checksum fails) or inside the log
// (a header changed before whole frames, an empty frame read where a header lost its checksum and
// length): the start fails and changes nothing, after a log line naming the file and the byte
// offset of the first frame that cannot be trusted, and cutting the file at that offset lets the
// server start again with every frame before it. A log that begins after a snapshot file, which
// holds the frames before it, is no damage: the server starts from the file; but no cut leaves
// such a log ending before the file's position, where it could never start: that start fails too,
// naming where the cut would have been, and changes nothing. Nor is the log's first frame cut when
// its lsn is in doubt, or when the snapshot file of the frames before it is missing: the line says
// which, and putting back the snapshot file, or the log's copy or the first frame's lsn, lets the
// server start with every frame.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/last_line.h"
#include "core/testing/process_output.h"
#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"
#include "storage/graph/graph_state.h"
#include "storage/repo/replay.h"
#include "storage/snapshot/file_names.h"
#include "storage/testing/snapshot_writer.h"
#include "storage/wal/at_rest_cipher.h"
#include "storage/wal/wal_frame.h"
#include "storage/wal/wal_reader.h"

namespace mcp::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::map<std::string, std::string> kEnv{{"ORBELANTH_MCP_TENANT", "damaged-log"}};

// Rewrites the bytes [from, to) of `path` with `change`.
void change_bytes(const fs::path& path, std::uint64_t from, std::uint64_t to, const std::function<char(char)>& change) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (std::uint64_t at = from; at < to; ++at) {
    file.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(at));
    file.put(change(byte));
  }
}

// The contents of every regular file under `dir`, by path.
std::map<fs::path, std::string> contents_of(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(DamagedLogTest, DamagedFrameFailsTheStartNamingItsOffsetAndATornOneIsCut) {
  core::testing::TempDir scratch;
  const fs::path original = scratch.path() / "original";
  {
    auto server = start_initialized(original, kEnv, scratch.path() / "original.log");
    ASSERT_NE(server, nullptr);
    for (const char* text : {"Ada Lovelace wrote the first program.", "Grace Hopper built the first compiler.",
                             "Alan Turing described a universal machine."}) {
      const auto result = server->call_tool("orbelanth_ingest", {{"content", text}});
      ASSERT_TRUE(result);
      ASSERT_FALSE(tool_text(*result).is_error) << tool_text(*result).text;
    }
    stop_orderly(server);
  }
  const std::vector<LogFrame> frames = log_frames(original / "graph.wal");
  ASSERT_GE(frames.size(), 3u);
  const LogFrame last = frames.back();
  const LogFrame inner = frames[frames.size() - 2];
  const LogFrame before_inner = frames[frames.size() - 3];
  const std::uint64_t payload = last.offset + storage::wal::WalFrame::kHeaderSize;
  const std::uint64_t end = payload + last.len;
  ASSERT_EQ(fs::file_size(original / "graph.wal"), end);
  const std::vector<LogFrame> job_frames = log_frames(original / "jobs.wal");
  ASSERT_GE(job_frames.size(), 2u);
  const LogFrame inner_job = job_frames[job_frames.size() - 2];
  // The same store after one more ingest and a kill: its catalog journal holds entries that a start
  // would fold into the catalog file, and its vector index file lags the log.
  const fs::path killed = scratch.path() / "killed";
  fs::copy(original, killed);
  {
    auto server = start_initialized(killed, kEnv, scratch.path() / "killed.log");
    ASSERT_NE(server, nullptr);
    const auto result = server->call_tool("orbelanth_ingest", {{"content", "Katherine Johnson computed orbits."}});
    ASSERT_TRUE(result);
    ASSERT_FALSE(tool_text(*result).is_error) << tool_text(*result).text;
    server->kill();
  }
  const auto journal_size = [](const fs::path& dir) {
    return fs::file_size(storage::snapshot::catalog_journal_path(storage::snapshot::catalog_path(dir / "graph.wal")));
  };
  ASSERT_GT(journal_size(killed), journal_size(original));

  // The snapshot file of every frame up to `snapshot_lsn`, placed beside a log of the frames after it.
  const auto begin_after = [&](const fs::path& log, const LogFrame& snapshot_frame) {
    storage::graph::GraphState state({});
    storage::wal::PassThroughCipher cipher;
    auto read = storage::wal::read_log_up_to(log, snapshot_frame.lsn, {}, cipher,
                                             [&](std::uint64_t lsn, std::vector<std::byte> bytes) {
                                               return storage::repo::replay::apply_wal_frame(0, state, lsn, bytes);
                                             });
    ASSERT_EQ(read, snapshot_frame.lsn);
    ASSERT_TRUE(storage::testing::write_snapshot_file(log.parent_path() / "snapshots",
                                                      storage::testing::snapshot_of(state, snapshot_frame.lsn)));
    std::ifstream in(log, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    in.close();
    const std::uint64_t first = snapshot_frame.offset + storage::wal::WalFrame::kHeaderSize + snapshot_frame.len;
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes.substr(first);
    // The catalog names the log's first frame, which is gone with the snapshot's frames.
    const fs::path catalog = storage::snapshot::catalog_path(log);
    fs::remove(catalog);
    fs::remove(storage::snapshot::catalog_journal_path(catalog));
  };
  // Writes `lsn` into the header of the frame at `offset`.
  const auto set_lsn = [](const fs::path& log, std::uint64_t offset, std::uint64_t lsn) {
    change_bytes(log, offset, offset + 8, [lsn, shift = 64](char) mutable {
      shift -= 8;
      return static_cast<char>((lsn >> shift) & 0xFF);
    });
  };
  // Where the test keeps the snapshot files an operator moved away.
  const fs::path moved_away = scratch.path() / "moved-away";
  // Zeros over a frame's checksum and length: read as an empty frame, its payload would be taken
  // for the next header.
  const auto zero_checksum_and_length = [](const LogFrame& frame) {
    return [&frame](const fs::path& log) {
      change_bytes(log, frame.offset + storage::wal::WalFrame::kCrcOffset,
                   frame.offset + storage::wal::WalFrame::kHeaderSize, [](char) { return '\0'; });
    };
  };
  // What the README has an operator do after a failed start.
  enum class Way {
    Cut,                 // cut the file at the named offset, which leaves a log that starts
    PastTheSnapshot,     // that cut leaves a log that ends before its snapshot file and never
                         // starts: the README's ways past the snapshot file are taken, and a copy of
                         // the log starts
    PutTheSnapshotBack,  // no cut: the snapshot file that held the frames before the log's first
                         // goes back into snapshots/, and the log starts whole
    WriteTheLsnBack,     // no cut: next_lsn - 1 goes back into the first header, and the log starts
                         // with every frame
  };
  // What a failed start names: the file, the offset of the first frame that cannot be trusted, and
  // the last frame kept by a cut there.
  struct Named {
    const char* file;
    std::uint64_t offset;
    std::uint64_t last_intact_lsn;
    const char* error;  // the program's last line
    Way way;
    const char* field = nullptr;  // one more field the line names, and its value
    std::uint64_t value = 0;
  };
  const auto graph_frame = [](const LogFrame& frame) {
    return Named{"graph.wal", frame.offset, frame.lsn - 1, "Error: Repository(Wal(CrcMismatch))", Way::Cut};
  };
  // A log beside a snapshot file that a cut would leave ending before the file's position: an
  // empty log, or one that ends before the snapshot file, never starts, so nothing is cut.
  const Named before_the_snapshot{"graph.wal", 0, 0, "Error: Repository(Wal(CrcMismatch))", Way::PastTheSnapshot};
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> damage;  // given the data directory's graph.wal
    std::optional<Named> named;                        // of a failed start; none when the start goes on
    const char* logged;  // the line naming it, or the line of a start that goes on
    const char* field;   // of a start that goes on: the field of its line that says what it did
    std::uint64_t value;
    bool after_a_kill = false;  // damage the store killed after one more ingest, not the original
  };
  const Case cases[] = {
      {"flipped payload byte",
       [&](const fs::path& log) {
         change_bytes(log, payload + 1, payload + 2, [](char b) { return static_cast<char>(b ^ 0x10); });
       },
       graph_frame(last), "log frame fails its checksum"},
      {"zeroed second half of the payload",
       [&](const fs::path& log) { change_bytes(log, payload + last.len / 2, end, [](char) { return '\0'; }); },
       graph_frame(last), "log frame fails its checksum"},
      {"top bit of an inner frame's lsn",
       [&](const fs::path& log) {
         change_bytes(log, inner.offset, inner.offset + 1, [](char b) { return static_cast<char>(b ^ 0x80); });
       },
       graph_frame(inner), "log frame header is damaged"},
      {"an inner frame's checksum and length zeroed", zero_checksum_and_length(inner), graph_frame(inner),
       "log frame header is damaged"},
      {"jobs.wal: an inner frame's checksum and length zeroed",
       [&](const fs::path& log) { zero_checksum_and_length(inner_job)(log.parent_path() / "jobs.wal"); },
       Named{"jobs.wal", inner_job.offset, inner_job.lsn - 1, "Error: Queue(Wal(CrcMismatch))", Way::Cut},
       "log frame header is damaged"},
      // The graph log opens first, and nothing is written beside it until the job log has opened.
      {"after a kill, jobs.wal: an inner frame's checksum and length zeroed",
       [&](const fs::path& log) { zero_checksum_and_length(inner_job)(log.parent_path() / "jobs.wal"); },
       Named{"jobs.wal", inner_job.offset, inner_job.lsn - 1, "Error: Queue(Wal(CrcMismatch))", Way::Cut},
       "log frame header is damaged", nullptr, 0, true},
      {"beside a snapshot file, the first frame's lsn lowered to 1 and its length past the end",
       [&](const fs::path& log) {
         begin_after(log, before_inner);
         change_bytes(log, 0, 8, [at = 0](char) mutable { return static_cast<char>(++at == 8 ? 1 : 0); });
         change_bytes(log, storage::wal::WalFrame::kLenOffset, storage::wal::WalFrame::kLenOffset + 1,
                      [](char b) { return static_cast<char>(b | 0x80); });
       },
       before_the_snapshot, "log frame header is damaged"},
      {"beside a snapshot file, a log of one torn frame",
       [&](const fs::path& log) {
         begin_after(log, inner);
         fs::resize_file(log, fs::file_size(log) - 1);
       },
       before_the_snapshot, "log not cut: it would end before its snapshot's position"},
      // Read as intact, the first frame would be skipped as the snapshot's and the document it
      // holds lost with a cut after it.
      {"beside a snapshot file, the first frame's lsn lowered to the snapshot's",
       [&](const fs::path& log) {
         begin_after(log, before_inner);
         set_lsn(log, 0, before_inner.lsn);
       },
       Named{"graph.wal", 0, 0, "Error: Repository(Wal(CrcMismatch))", Way::PastTheSnapshot, "next_lsn", last.lsn},
       "log's first frame carries an lsn that the frames after it do not follow"},
      // An lsn no first frame carries, the frames after it following lsn 1: a cut would throw away
      // every frame, and no snapshot file is missing.
      {"the first frame's lsn zeroed", [&](const fs::path& log) { set_lsn(log, 0, 0); },
       Named{"graph.wal", 0, 0, "Error: Repository(Wal(CrcMismatch))", Way::WriteTheLsnBack, "next_lsn", 2},
       "log's first frame carries an lsn that the frames after it do not follow"},
      {"the first frame's lsn raised to 5", [&](const fs::path& log) { set_lsn(log, 0, 5); },
       Named{"graph.wal", 0, 0, "Error: Repository(Wal(CrcMismatch))", Way::WriteTheLsnBack, "next_lsn", 2},
       "log's first frame carries an lsn that the frames after it do not follow"},
      {"jobs.wal: the first frame's lsn raised to 2",
       [&](const fs::path& log) { set_lsn(log.parent_path() / "jobs.wal", 0, 2); },
       Named{"jobs.wal", 0, 0, "Error: Queue(Wal(CrcMismatch))", Way::WriteTheLsnBack, "next_lsn", 2},
       "log's first frame carries an lsn that the frames after it do not follow"},
      {"a log beginning after a snapshot file that was moved away",
       [&](const fs::path& log) {
         begin_after(log, inner);
         fs::remove_all(moved_away);
         fs::rename(log.parent_path() / "snapshots", moved_away);
       },
       Named{"graph.wal", 0, 0, "Error: Repository(Wal(CrcMismatch))", Way::PutTheSnapshotBack,
             "missing_snapshot_lsn", inner.lsn},
       "log begins after frames that no snapshot file holds"},
      {"torn: its last byte missing", [&](const fs::path& log) { fs::resize_file(log, end - 1); }, std::nullopt,
       "cutting torn log tail", "offset", last.offset},
      {"a log beginning after a snapshot file", [&](const fs::path& log) { begin_after(log, inner); }, std::nullopt,
       "graph store opened", "snapshot_lsn", inner.lsn},
  };
  // Beside a snapshot file, a log cut to end before the file's position never starts. The README's
  // two ways on both start: giving up the graph (the log, the catalog files and the snapshot files
  // deleted), or putting back a copy of the log that holds the frames after the file.
  const auto follow_the_readme_past_the_snapshot = [&](const fs::path& data_dir, const std::string& name) {
    ServerProcess refused(data_dir, kEnv, scratch.path() / (name + ".cut.log"));
    EXPECT_FALSE(refused.receive());
    EXPECT_EQ(refused.finish(), 1);
    EXPECT_TRUE(core::testing::logged_fields(refused.diagnostics(), "log ends before the snapshot file's position").is_object())
        << refused.diagnostics();
    const fs::path given_up = scratch.path() / "given-up";
    fs::remove_all(given_up);
    fs::copy(data_dir, given_up, fs::copy_options::recursive);
    const fs::path catalog = storage::snapshot::catalog_path(given_up / "graph.wal");
    for (const fs::path& gone : {given_up / "graph.wal", catalog, storage::snapshot::catalog_journal_path(catalog),
                                 given_up / "snapshots"}) {
      fs::remove_all(gone);
    }
    auto empty = start_initialized(given_up, kEnv, scratch.path() / (name + ".given-up.log"));
    ASSERT_NE(empty, nullptr);
    stop_orderly(empty);
    fs::copy_file(original / "graph.wal", data_dir / "graph.wal", fs::copy_options::overwrite_existing);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data_dir = scratch.path() / "copy";
    fs::remove_all(data_dir);
    fs::copy(c.after_a_kill ? killed : original, data_dir);
    c.damage(data_dir / "graph.wal");
    const std::string name(c.name);
    if (c.named) {
      const fs::path log = data_dir / c.named->file;
      const auto damaged = contents_of(data_dir);
      ServerProcess refused(data_dir, kEnv, scratch.path() / (name + ".log"));
      EXPECT_FALSE(refused.receive());
      EXPECT_EQ(refused.finish(), 1);
      const std::string diagnostics = refused.diagnostics();
      EXPECT_EQ(core::testing::last_line(diagnostics), c.named->error) << diagnostics;
      const json fields = core::testing::logged_fields(diagnostics, c.logged);
      ASSERT_TRUE(fields.is_object()) << diagnostics;
      EXPECT_EQ(fields.value("path", ""), log.string());
      EXPECT_EQ(fields.value("offset", std::uint64_t{1}), c.named->offset);
      EXPECT_EQ(fields.value("last_intact_lsn", std::uint64_t{1}), c.named->last_intact_lsn);
      if (c.named->field != nullptr) {
        EXPECT_EQ(fields.value(c.named->field, std::uint64_t{0}), c.named->value) << c.named->field;
      }
      EXPECT_TRUE(contents_of(data_dir) == damaged) << "the start changed no file";
      if (c.named->way == Way::PutTheSnapshotBack) {
        fs::rename(moved_away, data_dir / "snapshots");
      } else if (c.named->way == Way::WriteTheLsnBack) {
        set_lsn(log, 0, fields.value("next_lsn", std::uint64_t{0}) - 1);
      } else {
        // What an operator does: cut the file at the named offset, losing that frame and those
        // after it.
        fs::resize_file(log, fields.value("offset", std::uint64_t{0}));
        if (c.named->way == Way::PastTheSnapshot) follow_the_readme_past_the_snapshot(data_dir, name);
      }
    }
    auto started = start_initialized(data_dir, kEnv, scratch.path() / (name + ".started.log"));
    ASSERT_NE(started, nullptr);
    if (c.named && c.named->way == Way::WriteTheLsnBack) {
      // Every frame is there again: every document, every pending job.
      const json opened = core::testing::logged_fields(started->diagnostics(), "graph store opened");
      ASSERT_TRUE(opened.is_object()) << started->diagnostics();
      EXPECT_EQ(opened.value("durable_lsn", std::uint64_t{0}), last.lsn);
      EXPECT_GE(log_frames(data_dir / "jobs.wal").size(), job_frames.size());
    }
    const auto queried = started->call_tool("orbelanth_query", {{"query", "Ada Lovelace"}, {"top_k", 5}});
    ASSERT_TRUE(queried);
    EXPECT_FALSE(tool_text(*queried).is_error) << tool_text(*queried).text;
    if (!c.named) {
      const json went_on = core::testing::logged_fields(started->diagnostics(), c.logged);
      ASSERT_TRUE(went_on.is_object()) << started->diagnostics();
      EXPECT_EQ(went_on.value(c.field, std::uint64_t{0}), c.value);
      const json response = json::parse(tool_text(*queried).text, nullptr, false);
      ASSERT_TRUE(response.is_object()) << tool_text(*queried).text;
      EXPECT_FALSE(response["evidence"]["nodes"].empty()) << tool_text(*queried).text;
    }
    stop_orderly(started);
  }
}

}  // namespace
}  // namespace mcp::reliability
