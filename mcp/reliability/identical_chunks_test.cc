// A document that repeats one text thousands of times (a log, a form letter) gives the vector index
// thousands of identical vectors. Short notes ingested around such a document, and another tenant's
// notes in the same data directory, are still each found by their own text: live in every search
// mode, pinned at a snapshot id, after every restart, and with the index file removed, both while
// the index is built again in the background and once the rebuilt index has taken over.
//
// A note is found when a query of its exact text with top_k 1 answers with the note's node as its
// first (and only) evidence node: the exact text is both the nearest vector and the whole lexical
// match, so no other node can score above it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "ingest_calls.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

constexpr const char* kTenantA = "tenant-alpha";
constexpr const char* kTenantB = "tenant-beta";
constexpr int kNotesEachSide = 15;
// One sentence 45,000 times, about 2 MB: the chunker cuts it into some 2,000 chunks of the same
// text, which the embedder turns into the same vector bit for bit.
constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog. ";
constexpr int kRepeats = 45'000;
// Fewer copies in the index than this would no longer show how copies trap its searches.
constexpr std::size_t kMinCopies = 1'000;
constexpr int kOtherDocuments = 3'000;
constexpr auto kIndexBuildTimeout = std::chrono::seconds(120);

struct Note {
  std::string text;
  std::uint64_t node_id = 0;
};

// Note `i` of `owner`: a sentence whose words no other note or document holds all of.
std::string note_text(const std::string& owner, int i) {
  constexpr std::array kBirds = {"heron", "kestrel", "plover", "wren", "curlew", "osprey", "dipper", "linnet"};
  constexpr std::array kPlaces = {"mill pond", "salt marsh", "quarry lake", "beech wood", "river bend", "reed bed"};
  return owner + " field note " + std::to_string(i) + ": a " + kBirds[i % kBirds.size()] + " seen at the " +
         kPlaces[i % kPlaces.size()] + " before dawn.";
}

// Short document `i` of the store's bulk.
std::string other_document(int i) {
  return "Ledger entry " + std::to_string(i) + ": " + std::to_string(i % 97) + " crates of tin cleared at dock " +
         std::to_string(i % 13) + ".";
}

std::string repeated_document() {
  std::string text;
  for (int i = 0; i < kRepeats; ++i) text += kSentence;
  return text;
}

struct Ingested {
  std::vector<std::uint64_t> node_ids;  // empty when the ingest failed
  std::string snapshot_id;
};

// Reads an ingest's answer; fails the calling test on a tool error.
Ingested read_ingested(const json& result) {
  const ToolText text = tool_text(result);
  if (text.is_error) {
    ADD_FAILURE() << "ingest failed: " << text.text;
    return {};
  }
  const json answer = json::parse(text.text);
  return {answer["node_ids"].get<std::vector<std::uint64_t>>(), answer["snapshot_id"].get<std::string>()};
}

Ingested ingest(ServerProcess& server, const std::string& text) {
  const auto result = server.call_tool("orbelanth_ingest", {{"content", text}});
  if (!result) return {};
  return read_ingested(*result);
}

// Ingests kNotesEachSide notes of `owner`, runs `between`, and ingests as many more: every note,
// in order (a note that is not stored as one chunk fails the test), and the snapshot id of the last.
struct IngestedNotes {
  std::vector<Note> notes;
  std::string last_snapshot;
};
IngestedNotes ingest_notes_around(ServerProcess& server, const std::string& owner,
                                  const std::function<void()>& between) {
  IngestedNotes out;
  for (int i = 0; i < 2 * kNotesEachSide; ++i) {
    if (i == kNotesEachSide) between();
    Note note{note_text(owner, i)};
    const Ingested ingested = ingest(server, note.text);
    if (ingested.node_ids.size() != 1) {
      ADD_FAILURE() << "a note is one chunk: " << note.text;
      continue;
    }
    note.node_id = ingested.node_ids.front();
    out.notes.push_back(std::move(note));
    out.last_snapshot = ingested.snapshot_id;
  }
  return out;
}

// Whether a query of the note's text with top_k 1, and `options`, answers with the note's node.
bool found(ServerProcess& server, const Note& note, const json& options) {
  json arguments = options;
  arguments["query"] = note.text;
  arguments["top_k"] = 1;
  const auto result = server.call_tool("orbelanth_query", arguments);
  if (!result) return false;
  const ToolText text = tool_text(*result);
  if (text.is_error) {
    ADD_FAILURE() << "query failed: " << text.text;
    return false;
  }
  const json nodes = json::parse(text.text)["evidence"]["nodes"];
  return !nodes.empty() && nodes[0]["id"] == note.node_id;
}

// Fails, saying how many were found, unless every note is.
void expect_all_found(ServerProcess& server, const std::vector<Note>& notes, const std::string& what,
                      const json& options = json::object()) {
  std::size_t hits = 0;
  std::string missed;
  for (const Note& note : notes) {
    if (found(server, note, options)) {
      ++hits;
    } else {
      missed += "\n  " + note.text;
    }
  }
  EXPECT_EQ(hits, notes.size()) << what << ": found " << hits << " of " << notes.size() << "; missed:" << missed;
}

class IdenticalChunksTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return scratch_.path() / "data"; }

  // The server for `tenant`, initialized, writing standard error to a file of this start's own;
  // null (and a failure of the test) when it does not answer.
  std::unique_ptr<ServerProcess> start(const char* tenant) {
    return start_initialized(data_dir(), {{"ORBELANTH_MCP_TENANT", tenant}},
                             scratch_.path() / ("start-" + std::to_string(++starts_) + ".log"));
  }

  // Ingests the repeated document and checks that it was cut into at least kMinCopies chunks.
  void ingest_repeated_document(ServerProcess& server) {
    const Ingested ingested = ingest(server, repeated_document());
    ASSERT_GE(ingested.node_ids.size(), kMinCopies);
    copies_.insert(ingested.node_ids.begin(), ingested.node_ids.end());
  }

  // Opens the stopped server's store and checks that the repeated document's chunks are stored and
  // that at least kMinCopies of them hold one text, so that the index holds as many copies of its
  // vector.
  void expect_copies_stored() {
    auto store = open_store(data_dir());
    ASSERT_TRUE(store);
    std::map<std::string, std::size_t> chunks_of_text;
    for (const std::uint64_t id : copies_) {
      const auto node = store->get_node(id);
      ASSERT_TRUE(node) << "chunk " << id << " is not stored";
      ++chunks_of_text[node->text];
    }
    std::size_t most = 0;
    for (const auto& [text, chunks] : chunks_of_text) most = std::max(most, chunks);
    EXPECT_GE(most, kMinCopies);
  }

  // Stops the server, removes the index file and starts `tenant` again: every note is found right
  // after the start, while the index is built from the log in the background and the searches
  // compare exactly (over thousands of distinct vectors the build outlasts these queries; over
  // fewer it may not, and they then search the built index), once the built index has taken over
  // and written its file, and after one more restart, which loads that file.
  void expect_found_through_rebuilt_index(std::unique_ptr<ServerProcess>& server, const char* tenant,
                                          const std::vector<Note>& notes) {
    stop_orderly(server);
    ASSERT_TRUE(std::filesystem::remove(data_dir() / "graph.hnsw"));
    server = start(tenant);
    ASSERT_TRUE(server);
    expect_all_found(*server, notes, "index file removed, right after the start");
    ASSERT_TRUE(server->wait_for_diagnostic("vector index file written", kIndexBuildTimeout)) << server->diagnostics();
    EXPECT_NE(server->diagnostics().find("vector index built from the log"), std::string::npos);
    expect_all_found(*server, notes, "through the index built from the log");
    stop_orderly(server);
    ASSERT_TRUE(std::filesystem::exists(data_dir() / "graph.hnsw"));
    server = start(tenant);
    ASSERT_TRUE(server);
    expect_all_found(*server, notes, "after a restart on the file of the built index");
  }

  core::testing::TempDir scratch_;
  int starts_ = 0;
  std::set<std::uint64_t> copies_;  // the repeated document's chunks
};

TEST_F(IdenticalChunksTest, NotesAroundARepeatedDocumentAreFoundByTheirText) {
  auto server = start(kTenantA);
  ASSERT_TRUE(server);
  const auto [notes, last_snapshot] = ingest_notes_around(*server, kTenantA, [&] { ingest_repeated_document(*server); });
  ASSERT_EQ(notes.size(), 2u * kNotesEachSide);

  for (const char* mode : {"local", "global", "drift", "auto"}) {
    expect_all_found(*server, notes, std::string("live, mode ") + mode, {{"search_mode", mode}});
  }
  expect_all_found(*server, notes, "pinned at " + last_snapshot, {{"snapshot_id", last_snapshot}});
  stop_orderly(server);
  expect_copies_stored();

  server = start(kTenantA);
  ASSERT_TRUE(server);
  expect_all_found(*server, notes, "after a restart");
  expect_found_through_rebuilt_index(server, kTenantA, notes);
  stop_orderly(server);
}

TEST_F(IdenticalChunksTest, AnotherTenantsRepeatedDocumentLeavesEveryNoteFound) {
  auto b = start(kTenantB);
  ASSERT_TRUE(b);
  std::vector<std::string> documents;
  for (int i = 0; i < kOtherDocuments; ++i) documents.push_back(other_document(i));
  const std::vector<Note> notes = ingest_notes_around(*b, kTenantB, [&] { ingest_pipelined(*b, documents); }).notes;
  ASSERT_EQ(notes.size(), 2u * kNotesEachSide);
  expect_all_found(*b, notes, "before the other tenant's document");
  stop_orderly(b);

  auto a = start(kTenantA);
  ASSERT_TRUE(a);
  ingest_repeated_document(*a);
  stop_orderly(a);
  expect_copies_stored();

  b = start(kTenantB);
  ASSERT_TRUE(b);
  expect_all_found(*b, notes, "after a restart");
  expect_found_through_rebuilt_index(b, kTenantB, notes);
  stop_orderly(b);
}

}  // namespace
}  // namespace mcp::reliability
