// Files beside the graph log that are not regular files (a FIFO where the vector index file or the
// catalog's journal belongs, a directory in the journal's place): the server starts and answers at
// once, treating them as damaged. A damaged catalog file, or one of another data directory, fails
// the start instead, naming the file. A catalog that still names a log tail cut at the start and
// cannot be rewritten holds ingests back until it can.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/last_line.h"
#include "core/testing/temp_dir.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kText = "Ada Lovelace described the first published algorithm.";
constexpr const char* kOtherText = "Alan Turing asked whether machines think.";
constexpr const char* kCatalog = "graph.snapshot_catalog.archive";
constexpr const char* kJournal = "graph.snapshot_catalog.journal";

const std::map<std::string, std::string> kEnv{{"ORBELANTH_MCP_TENANT", "side-files"}};

// Starts a server on `data_dir`, ingests `text` and stops it cleanly; the ingested node's id.
std::uint64_t ingest_and_stop(const fs::path& data_dir, const char* text, const fs::path& log) {
  ServerProcess server(data_dir, kEnv, log);
  EXPECT_TRUE(server.initialize());
  const auto result = server.call_tool("orbelanth_ingest", {{"content", text}});
  EXPECT_TRUE(result);
  if (!result) return 0;
  const ToolText answer = tool_text(*result);
  EXPECT_FALSE(answer.is_error) << answer.text;
  EXPECT_EQ(server.finish(), 0) << server.diagnostics();
  return answer.is_error ? 0 : json::parse(answer.text)["node_ids"][0].get<std::uint64_t>();
}

TEST(SideFileTest, FifoOrDirectoryBesideTheLogNeitherBlocksTheStartNorCostsData) {
  core::testing::TempDir scratch;
  const auto fifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; };
  const auto directory = [](const fs::path& at) { return fs::create_directory(at); };
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::function<bool(const fs::path&)> make;
  };
  const Case cases[] = {
      {"FIFOs", {"graph.hnsw", kJournal}, fifo},
      {"a directory", {kJournal}, directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data_dir = scratch.path() / c.name;
    const std::uint64_t node_id = ingest_and_stop(data_dir, kText, scratch.path() / "first.log");
    for (const char* name : c.files) {
      fs::remove(data_dir / name);
      ASSERT_TRUE(c.make(data_dir / name)) << name;
    }

    ServerProcess second(data_dir, kEnv, scratch.path() / (std::string(c.name) + ".log"));
    ASSERT_TRUE(second.initialize()) << second.diagnostics();
    const auto queried = second.call_tool("orbelanth_query", {{"query", kText}, {"top_k", 5}});
    ASSERT_TRUE(queried);
    const ToolText found = tool_text(*queried);
    ASSERT_FALSE(found.is_error) << found.text;
    EXPECT_NE(found.text.find(std::to_string(node_id)), std::string::npos) << found.text;
    const auto added = second.call_tool("orbelanth_ingest", {{"content", kOtherText}});
    ASSERT_TRUE(added);
    EXPECT_FALSE(tool_text(*added).is_error) << tool_text(*added).text;
    EXPECT_EQ(second.finish(), 0) << second.diagnostics();
    EXPECT_NE(second.diagnostics().find("snapshot catalog journal is not a regular file"), std::string::npos);
    for (const char* name : c.files) {
      EXPECT_TRUE(!fs::exists(data_dir / name) || fs::is_regular_file(data_dir / name)) << name;
    }
  }
}

// A catalog file with one flipped byte, or the catalog and journal of another data directory,
// fail the start: no response, exit status 1, the error as the last line of standard error, and a
// log line naming the catalog file. Without the catalog and its journal the store starts again.
TEST(SideFileTest, DamagedOrForeignCatalogFailsTheStartNamingTheFile) {
  core::testing::TempDir scratch;
  const fs::path own = scratch.path() / "own";
  const fs::path other = scratch.path() / "other";
  ingest_and_stop(own, kText, scratch.path() / "own.log");
  ingest_and_stop(other, kOtherText, scratch.path() / "other.log");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* logged;
  };
  const Case cases[] = {
      {"a flipped byte",
       [](const fs::path& dir) {
         std::fstream file(dir / kCatalog, std::ios::in | std::ios::out | std::ios::binary);
         file.seekg(20);
         const char byte = static_cast<char>(file.get() ^ 0x10);
         file.seekp(20);
         file.put(byte);
       },
       "snapshot catalog does not decode"},
      {"another data directory's",
       [&other](const fs::path& dir) {
         for (const char* name : {kCatalog, kJournal}) {
           fs::copy_file(other / name, dir / name, fs::copy_options::overwrite_existing);
         }
       },
       "snapshot catalog does not belong to the log beside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data_dir = scratch.path() / "copy";
    fs::remove_all(data_dir);
    fs::copy(own, data_dir);
    c.damage(data_dir);
    ServerProcess refused(data_dir, kEnv, scratch.path() / (std::string(c.name) + ".log"));
    EXPECT_FALSE(refused.receive());
    EXPECT_EQ(refused.finish(), 1);
    const std::string diagnostics = refused.diagnostics();
    EXPECT_EQ(core::testing::last_line(diagnostics), "Error: Repository(Snapshot(Deserialization))") << diagnostics;
    EXPECT_NE(diagnostics.find(c.logged), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("\"path\":\"" + (data_dir / kCatalog).string() + "\""), std::string::npos)
        << diagnostics;

    fs::remove(data_dir / kCatalog);
    fs::remove(data_dir / kJournal);
    ServerProcess restarted(data_dir, kEnv, scratch.path() / (std::string(c.name) + ".restart.log"));
    ASSERT_TRUE(restarted.initialize()) << restarted.diagnostics();
    EXPECT_EQ(restarted.finish(), 0) << restarted.diagnostics();
  }
}

// The graph log loses its last frame (cut inside it), which the catalog file names, and the
// catalog cannot be rewritten (a directory holding a file where its temporary file goes): the
// server starts and answers queries, but an ingest, which would write a frame at the position the
// catalog still names, fails. Once the directory is gone the next ingest succeeds in the same run,
// and the server starts again.
TEST(SideFileTest, CatalogNamingACutLogTailHoldsIngestsUntilItCanBeRewritten) {
  core::testing::TempDir scratch;
  const fs::path data_dir = scratch.path() / "data";
  ingest_and_stop(data_dir, kText, scratch.path() / "first.log");
  fs::resize_file(data_dir / "graph.wal", fs::file_size(data_dir / "graph.wal") - 1);
  const fs::path blocked = data_dir / "graph.snapshot_catalog.tmp";
  fs::create_directories(blocked);
  std::ofstream(blocked / "keep") << "x";

  std::uint64_t node_id = 0;
  {
    ServerProcess server(data_dir, kEnv, scratch.path() / "held.log");
    ASSERT_TRUE(server.initialize()) << server.diagnostics();
    const auto queried = server.call_tool("orbelanth_query", {{"query", kText}, {"top_k", 5}});
    ASSERT_TRUE(queried);
    EXPECT_FALSE(tool_text(*queried).is_error) << tool_text(*queried).text;
    const auto held = server.call_tool("orbelanth_ingest", {{"content", kOtherText}});
    ASSERT_TRUE(held);
    EXPECT_TRUE(tool_text(*held).is_error) << tool_text(*held).text;
    EXPECT_NE(server.diagnostics().find("\"errno\":21"), std::string::npos) << server.diagnostics();

    fs::remove_all(blocked);
    const auto added = server.call_tool("orbelanth_ingest", {{"content", kOtherText}});
    ASSERT_TRUE(added);
    const ToolText answer = tool_text(*added);
    ASSERT_FALSE(answer.is_error) << answer.text;
    node_id = json::parse(answer.text)["node_ids"][0].get<std::uint64_t>();
    EXPECT_EQ(server.finish(), 0) << server.diagnostics();
  }
  ServerProcess restarted(data_dir, kEnv, scratch.path() / "restarted.log");
  ASSERT_TRUE(restarted.initialize()) << restarted.diagnostics();
  const auto queried = restarted.call_tool("orbelanth_query", {{"query", kOtherText}, {"top_k", 5}});
  ASSERT_TRUE(queried);
  const ToolText found = tool_text(*queried);
  ASSERT_FALSE(found.is_error) << found.text;
  EXPECT_NE(found.text.find(std::to_string(node_id)), std::string::npos) << found.text;
  EXPECT_EQ(restarted.finish(), 0) << restarted.diagnostics();
}

}  // namespace
}  // namespace mcp::reliability
