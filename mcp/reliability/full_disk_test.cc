// The server on a small file system that fills up: ingests fail with the tool's error text while
// the server stays up, the same process ingests again once space returns, and nothing that was
// acknowledged is lost, in that process or after a restart. Needs the right to mount a tmpfs
// (root); skipped with a message where the machine does not allow it. A file-size limit refuses
// writes as a full disk does, and the server takes them alike.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/sanitizer.h"
#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

constexpr const char* kFileSystemSize = "size=8m";

// A tmpfs of kFileSystemSize mounted on `path` until destruction.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kFileSystemSize) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

// Appends to `path` until the file system has no block left; the bytes written.
std::size_t fill(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return 0;
  const std::vector<char> block(4096, 'x');
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  return total;
}

struct Acknowledged {
  std::string key;
  std::string content;
  std::string node_ids_text;
};

class FullDiskTest : public ::testing::Test {
 protected:
  // Ingests `content` under `key`: the answer's text, and whether it failed.
  ToolText ingest(ServerProcess& server, const std::string& key, const std::string& content) {
    const auto result = server.call_tool("orbelanth_ingest", {{"content", content}, {"idempotency_key", key}});
    if (!result) return {};
    ToolText text = tool_text(*result);
    if (!text.is_error) acknowledged_.push_back({key, content, json::parse(text.text)["node_ids"].dump()});
    return text;
  }

  // Every acknowledged ingest is still there: a retry under its key answers its node ids.
  void expect_all_kept(ServerProcess& server) {
    for (const auto& a : acknowledged_) {
      SCOPED_TRACE(a.key);
      const auto result = server.call_tool("orbelanth_ingest", {{"content", a.content}, {"idempotency_key", a.key}});
      ASSERT_TRUE(result);
      const ToolText text = tool_text(*result);
      ASSERT_FALSE(text.is_error) << text.text;
      EXPECT_EQ(json::parse(text.text)["node_ids"].dump(), a.node_ids_text);
    }
  }

  core::testing::TempDir scratch_;
  std::vector<Acknowledged> acknowledged_;
};

std::string document(int n) {
  std::string text = "Document " + std::to_string(n) + " tells how Mary Somerville explained the heavens.";
  for (int i = 0; i < 40; ++i) text += " Sentence " + std::to_string(i) + " of document " + std::to_string(n) + ".";
  return text;
}

TEST_F(FullDiskTest, IngestsFailWhileFullAndWorkAgainWhenSpaceReturns) {
  const auto mount_point = scratch_.path() / "small";
  SmallFileSystem fs(mount_point);
  if (!fs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << fs.error()
                 << "); the full-disk test needs root and the right to mount";
  }
  const auto data_dir = mount_point / "data";
  const auto filler = mount_point / "filler";
  ServerProcess server(data_dir, {{"ORBELANTH_MCP_TENANT", "disk"}}, scratch_.path() / "server.log");
  ASSERT_TRUE(server.initialize());
  for (int n = 0; n < 3; ++n) ASSERT_FALSE(ingest(server, "before-" + std::to_string(n), document(n)).is_error);

  // Full: each ingest fails with the tool's own text, and the server goes on answering.
  ASSERT_GT(fill(filler), 0u);
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE("full, ingest " + std::to_string(n));
    const ToolText refused = ingest(server, "full-" + std::to_string(n), document(100 + n));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "Ingestion failed or permission denied");
    const auto pong = server.request("ping", json::object());
    ASSERT_TRUE(pong) << server.diagnostics().substr(0, 4000);
    EXPECT_EQ((*pong)["result"], json::object());
  }
  // What was acknowledged before is still served while the disk is full, to retries and queries.
  expect_all_kept(server);
  {
    const auto queried = server.call_tool("orbelanth_query", {{"query", document(0)}});
    ASSERT_TRUE(queried);
    const ToolText text = tool_text(*queried);
    ASSERT_FALSE(text.is_error) << text.text;
    EXPECT_FALSE(json::parse(text.text)["evidence"]["nodes"].empty()) << text.text;
  }

  // Nearly full: a few pages free, so that a log frame or a job record may be written in part.
  // Each ingest either succeeds (and counts as acknowledged) or fails with the tool's text.
  for (const std::uintmax_t pages : {1u, 2u, 3u, 5u, 8u, 13u}) {
    SCOPED_TRACE("free pages " + std::to_string(pages));
    fill(filler);
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - pages * 4096);
    const ToolText answer = ingest(server, "tight-" + std::to_string(pages), document(300 + static_cast<int>(pages)));
    if (answer.is_error) {
      EXPECT_EQ(answer.text, "Ingestion failed or permission denied");
    }
    const auto pong = server.request("ping", json::object());
    ASSERT_TRUE(pong) << server.diagnostics().substr(0, 4000);
  }

  // Space returns: the same process ingests again, without a restart.
  std::filesystem::remove(filler);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("space back, ingest " + std::to_string(n));
    const ToolText accepted = ingest(server, "after-" + std::to_string(n), document(200 + n));
    EXPECT_FALSE(accepted.is_error) << accepted.text;
  }
  expect_all_kept(server);
  // The same process's extraction worker also works again: no job is left pending.
  EXPECT_TRUE(wait_for_no_pending_jobs(data_dir));
  EXPECT_EQ(server.finish(), 0) << server.diagnostics().substr(0, 4000);

  // Nothing acknowledged is lost across a restart, and the logs open cleanly.
  ServerProcess restarted(data_dir, {{"ORBELANTH_MCP_TENANT", "disk"}}, scratch_.path() / "restarted.log");
  ASSERT_TRUE(restarted.initialize()) << restarted.diagnostics();
  expect_all_kept(restarted);
  EXPECT_TRUE(wait_for_no_pending_jobs(data_dir));
  EXPECT_EQ(restarted.finish(), 0) << restarted.diagnostics().substr(0, 4000);
  EXPECT_GE(acknowledged_.size(), 6u);
}

// Under a file-size limit (RLIMIT_FSIZE, as a service manager sets it) the write that would grow a
// file past it is written in part and the next one fails (EFBIG), as on a disk that fills up: the
// ingest that would grow the graph log past the limit answers with the tool's error text, never
// ending the process by SIGXFSZ, and the server goes on answering and stops in order. A start
// without the limit finds every ingest acknowledged before. Under a limit of 0 no file can be
// written at all: the start answers, and its first ingest fails. A limit below what the runtime
// itself writes before main (a sanitizer's) is left out.
TEST_F(FullDiskTest, AWritePastTheFileSizeLimitFailsAsOnAFullDisk) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr int kMostIngests = 1000;
  const std::map<std::string, std::string> env{{"ORBELANTH_MCP_TENANT", "file-size"}};
  const auto ingest_past = [&](std::uint64_t limit) {
    const std::string name = "limit-" + std::to_string(limit / kKiB) + "k";
    acknowledged_.clear();
    const auto data_dir = scratch_.path() / name;
    {
      ServerProcess server(data_dir, env, scratch_.path() / (name + ".log"), {.file_size_bytes = limit});
      ASSERT_TRUE(server.initialize()) << "exit status " << server.wait_for_exit(std::chrono::seconds(10)).value_or(-1);
      ToolText answer{.is_error = false};
      for (int n = 0; n < kMostIngests && !answer.is_error; ++n) {
        answer = ingest(server, name + "-" + std::to_string(n), document(n));
      }
      ASSERT_TRUE(answer.is_error) << "no ingest reached the limit";
      EXPECT_EQ(answer.text, "Ingestion failed or permission denied")
          << "exit status " << server.wait_for_exit(std::chrono::seconds(10)).value_or(-1);
      ASSERT_TRUE(server.request("ping", json::object()));
      EXPECT_EQ(server.finish(), 0);
    }
    EXPECT_EQ(acknowledged_.empty(), limit == 0) << acknowledged_.size();
    ServerProcess restarted(data_dir, env, scratch_.path() / (name + "-restarted.log"));
    ASSERT_TRUE(restarted.initialize()) << restarted.diagnostics();
    expect_all_kept(restarted);
    EXPECT_EQ(restarted.finish(), 0) << restarted.diagnostics().substr(0, 4000);
  };
  for (const std::uint64_t limit : {std::uint64_t{0}, 64 * kKiB, 1024 * kKiB}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit / kKiB) + " KiB");
    if (limit < core::testing::kFileBytesWrittenBeforeMain) {
      std::cout << "file size limit " << limit / kKiB << " KiB left out: the runtime writes a larger file before main\n";
      continue;
    }
    ingest_past(limit);
  }
}

}  // namespace
}  // namespace mcp::reliability
