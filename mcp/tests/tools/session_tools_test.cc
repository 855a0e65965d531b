/*
 * Tests the two working-memory tools. orbelanth_session_write validates a request, books its bytes
 * in the connection's budget and ingests it into a session owned by the caller.
 * orbelanth_session_read returns the caller's live session nodes and edges as JSON. The free
 * functions behind them are also tested directly: argument parsing, size and media-type
 * validation, the retention check, edge selection and the JSON writers. The helpers text and file
 * build IngestionRequest values, and entry fetches the budget entry keyed by tenant "acme",
 * subject "agent" and the session id, so it should be called only after a write that booked that
 * session.
 */
#include "mcp/tools/session_tools.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "budget/budget_test_peer.h"
#include "mcp/tools/tool_executor.h"
#include "tools/tool_fixture.h"

namespace mcp::tools {
namespace {

using core::model::Edge;
using core::model::IngestionRequest;
using core::model::Node;
using nlohmann::json;
using testing::ToolTest;

IngestionRequest text(std::string content, core::model::StringMap metadata = {}) {
  core::model::TextRequest t;
  t.content = std::move(content);
  t.metadata = std::move(metadata);
  return IngestionRequest{std::move(t)};
}

// The content is `bytes` copies of 'h' and the filename is fixed, so between cases only the mime
// type and the size vary.
IngestionRequest file(std::string mime_type, std::size_t bytes = 2) {
  core::model::FileRequest f;
  f.filename = "a.txt";
  f.content.assign(bytes, 'h');
  f.mime_type = std::move(mime_type);
  return IngestionRequest{std::move(f)};
}

json write_args(std::string session_id, std::string content) {
  return json{{"session_id", std::move(session_id)}, {"content", std::move(content)}};
}

class SessionToolsTest : public ToolTest {
 protected:
  ToolOutcome write(std::string session_id, std::string content = "remember this") {
    return dispatch_tool("orbelanth_session_write", connection_, write_args(std::move(session_id), std::move(content)));
  }
  ToolOutcome read(std::string session_id) {
    return dispatch_tool("orbelanth_session_read", connection_, json{{"session_id", std::move(session_id)}});
  }
  budget::WorkingMemoryEntry entry(const std::string& session_id) {
    // The key order is tenant, subject, session id, matching the fixture's principal.
    return connection_.budget->entries().at(budget::WorkingMemoryKey{"acme", "agent", session_id});
  }
};

TEST(SessionIdArgument, AcceptsOneTo256Bytes) {
  struct Case {
    const char* name;
    json arguments;
    bool ok;
  };
  // The limits are on bytes, 1 to 256. The id is not trimmed, so " S " comes back as given. Every
  // refusal, including a missing, null or numeric field, yields kInvalidSessionId.
  const Case kCases[] = {
      {"one byte", json{{"session_id", "s"}}, true},
      {"256 bytes", json{{"session_id", std::string(256, 'x')}}, true},
      {"kept as given", json{{"session_id", " S "}}, true},
      {"257 bytes", json{{"session_id", std::string(257, 'x')}}, false},
      {"empty", json{{"session_id", ""}}, false},
      {"number", json{{"session_id", 5}}, false},
      {"null", json{{"session_id", nullptr}}, false},
      {"missing", json::object(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto id = session_id_argument(c.arguments);
    EXPECT_EQ(id.has_value(), c.ok);
    if (id) {
      EXPECT_EQ(*id, c.arguments["session_id"].get<std::string>());
    }
    if (!id) {
      EXPECT_EQ(id.error(), kInvalidSessionId);
    }
  }
}

TEST(ValidateWorkingMemory, MediaTypesSizesAndBookedBytes) {
  struct Case {
    const char* name;
    IngestionRequest request;
    std::expected<std::uint64_t, std::string_view> expected;
  };
  const std::string_view refused = kDocumentsNotAccepted;
  // The booking is the length of the request's JSON text. "abc" books 132, so a text request with
  // empty metadata costs 129 bytes plus its content. Content of 65,536 bytes passes and 65,537
  // does not. Metadata {"k":"v…"} with 4,088 v's serializes to 8 + 4,088 = 4,096 bytes and passes,
  // while 4,089 v's fail. Its booking is the 130 of text("a") plus 4,096, minus the 2 bytes of the
  // empty "{}" that it replaces.
  const Case kCases[] = {
      {"abc books 132 bytes", text("abc"), 132},
      {"text content of 65,536 bytes", text(std::string(65'536, 'a')), 65'536 + 129},
      {"text content of 65,537 bytes", text(std::string(65'537, 'a')), std::unexpected(kWriteTooLarge)},
      {"metadata JSON of 4,096 bytes", text("a", {{"k", std::string(4'088, 'v')}}), 130 + 4'096 - 2},
      {"metadata JSON of 4,097 bytes", text("a", {{"k", std::string(4'089, 'v')}}), std::unexpected(kWriteTooLarge)},
      {"metadata not UTF-8", text("a", {{"k", "\xC3\x28"}}), std::unexpected(kInvalidMetadata)},
      {"content not UTF-8", text("ok \xC3\x28"), std::unexpected(kInvalidPayload)},
      {"text/plain mixed case with charset", file("Text/PLAIN; charset=utf-8"), 180 + 15},
      {"image/png in white space", file("  image/png\t"), 180 + 3},
      {"application/json with charset", file("application/json; charset=utf-8"), 180 + 21},
      {"audio", file("audio/ogg"), 179},
      {"text/plain with two bytes books 180", file("text/plain"), 180},
      {"file of 65,537 bytes", file("text/plain", 65'537), std::unexpected(kWriteTooLarge)},
      {"application/pdf", file("application/pdf"), std::unexpected(refused)},
      {"application/jsonl", file("application/jsonl"), std::unexpected(refused)},
      {"bare word text", file("text"), std::unexpected(refused)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = validate_working_memory(c.request);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
      // The file figures follow from the JSON length, because the mime type is kept as written.
      // "text/plain" with two content bytes books 180. "Text/PLAIN; charset=utf-8" is 15
      // characters longer and books 195. "  image/png\t" books 183 because the tab is escaped as
      // two characters. Matching ignores case, surrounding white space and parameters, while pdf,
      // jsonl and the bare "text" are refused as documents.
      EXPECT_EQ(*got, c.request.to_json_text().size());
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
  // The same two bookings are checked again outside the table, against plain integer literals.
  EXPECT_EQ(*validate_working_memory(text("abc")), 132u);
  EXPECT_EQ(*validate_working_memory(text(std::string(65'536, 'a'))), 65'536u + 129u);
}

TEST_F(SessionToolsTest, AWriteIngestsIntoTheCallersSessionAndBooksItUntilItsExpiry) {
  const ToolOutcome out = write("s1");
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ((*out)["node_ids"].size(), 1u);
  // Session writes bypass the write-ahead log, so the snapshot id stays at its initial value and
  // the repository graph stays empty.
  EXPECT_EQ((*out)["snapshot_id"], "wal-lsn-0") << "session writes are never logged";
  EXPECT_TRUE(repo().sorted_node_ids().empty());

  const storage::session::SessionOwner owner{"agent", "acme"};
  // The result is an expected holding an optional, and both layers must carry a value.
  const auto expiry = repo().session_expiry("s1", &owner);
  ASSERT_TRUE(expiry.has_value() && expiry->has_value());
  // After one write the entry records one write, nothing in flight, the validated byte count and
  // the session's expiry.
  budget::WorkingMemoryEntry e = entry("s1");
  EXPECT_EQ(e.writes, 1u);
  EXPECT_EQ(e.in_flight, 0u);
  EXPECT_EQ(e.bytes, validate_working_memory(text("remember this")).value());
  EXPECT_EQ(e.expires_at, **expiry);

  // The second write adds to the same entry but leaves the expiry unchanged.
  ASSERT_TRUE(write("s1", "a second note").has_value());
  e = entry("s1");
  EXPECT_EQ(e.writes, 2u);
  EXPECT_EQ(e.expires_at, **expiry) << "the session keeps the expiry of its creation";
}

TEST_F(SessionToolsTest, ATaggedFileWithMediaHintsIsWrittenAndBookedAtItsJsonLength) {
  // This uses the tagged {"File": …} form, with a byte-array content and a mime type in mixed case
  // with surrounding spaces.
  const json arguments = args(R"({"session_id":"media","request":{"File":{"filename":"shot.png","content":[137,80],
      "mime_type":" Image/PNG ","metadata":{"caption":"A whiteboard with the plan"}}}})");
  const ToolOutcome out = dispatch_tool("orbelanth_session_write", connection_, arguments);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ((*out)["node_ids"].size(), 1u);
  const auto request = core::model::IngestionRequest::from_json_value(arguments["request"]);
  ASSERT_TRUE(request.has_value());
  // The booking is measured on the parsed request's JSON text, not on the argument text as sent.
  EXPECT_EQ(entry("media").bytes, request->to_json_text().size());
  const ToolOutcome back = read("media");
  ASSERT_TRUE(back.has_value()) << back.error();
  // The media node is read back with its caption metadata as its data.
  EXPECT_EQ((*back)["nodes"][0]["data"], "A whiteboard with the plan");
}

TEST_F(SessionToolsTest, WriteRefusalsGiveTheirFixedTextsAndBookNothing) {
  struct Case {
    const char* name;
    json arguments;
    const char* error;
  };
  // An empty session id with no content gets "Content required", so content is checked before the
  // id. A pdf file request is sent to ingest instead, and 65,537 bytes of content is over the
  // limit.
  const Case kCases[] = {
      {"document first", json{{"session_id", ""}}, "Content required"},
      {"bad session id", json{{"content", "x"}, {"session_id", std::string(257, 's')}}, "Invalid session_id"},
      {"missing session id", json{{"content", "x"}}, "Invalid session_id"},
      {"pdf", json{{"session_id", "s"}, {"request", {{"File", {{"filename", "a.pdf"}, {"content", json::array()}, {"mime_type", "application/pdf"}, {"metadata", json::object()}}}}}},
       "Use orbelanth_ingest for documents; working memory requires text or media hints"},
      {"too large", write_args("s", std::string(65'537, 'a')), "Working memory write exceeds size limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolOutcome out = dispatch_tool("orbelanth_session_write", connection_, c.arguments);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
  // None of these refusals leaves an entry in the budget.
  EXPECT_TRUE(connection_.budget->entries().empty());
}

TEST_F(SessionToolsTest, QuotaAndPoisonedBudgetRefuseBeforeAnythingIsIngested) {
  // This budget allows at most one entry, so a second session id is over quota.
  connection_.budget = budget::WorkingMemoryBudget::create({.max_entries = 1});
  ASSERT_TRUE(write("first").has_value());
  const ToolOutcome refused = write("second");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Working memory quota exceeded");
  const storage::session::SessionOwner owner{"agent", "acme"};
  // The refused write created no session: read_session succeeds but holds no session.
  EXPECT_FALSE(repo().read_session("second", &owner)->has_value());

  // Once the budget is poisoned, even the session that is already booked reports the budget as
  // unavailable.
  budget::WorkingMemoryBudgetTestPeer::poison(*connection_.budget);
  const ToolOutcome unavailable = write("first");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), "Working memory unavailable");
}

TEST_F(SessionToolsTest, AFailedIngestKeepsABookingOnlyInTheCallersExistingSession) {
  ASSERT_TRUE(write("mine").has_value());
  drop_roles();
  // With no roles the ingest fails, and the booking made for a session that did not exist yet is
  // removed.
  const ToolOutcome into_new = write("new-id");
  ASSERT_FALSE(into_new.has_value());
  EXPECT_EQ(into_new.error(), kIngestionFailed);
  EXPECT_FALSE(connection_.budget->entries().contains(budget::WorkingMemoryKey{"acme", "agent", "new-id"}));

  const ToolOutcome into_mine = write("mine", "refused");
  ASSERT_FALSE(into_mine.has_value());
  EXPECT_EQ(into_mine.error(), kIngestionFailed);
  // In the caller's existing session the failed write stays booked, counting as a second write
  // along with its bytes.
  const budget::WorkingMemoryEntry e = entry("mine");
  EXPECT_EQ(e.writes, 2u);
  EXPECT_EQ(e.bytes, validate_working_memory(text("remember this")).value() +
                         validate_working_memory(text("refused")).value());
}

TEST_F(SessionToolsTest, AWriteIntoAnotherOwnersSessionFailsAndReturnsItsBooking) {
  repo().session_put_node("theirs", Node{.id = 1, .embedding = {}, .text = "x", .properties = {}});
  // "owned" belongs to subject "someone" in the same tenant. Writing to it fails, and its booking
  // is returned, leaving the budget empty.
  ASSERT_TRUE(repo().session_put_node_as("owned", {"someone", "acme"}, Node{.id = 2, .embedding = {}, .text = "y", .properties = {}}).has_value());
  const ToolOutcome out = write("owned");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kIngestionFailed);
  EXPECT_TRUE(connection_.budget->entries().empty());
}

TEST_F(SessionToolsTest, ReadReturnsTheCallersSessionSortedById) {
  ASSERT_TRUE(write("s", "first note").has_value());
  ASSERT_TRUE(write("s", "second note").has_value());
  const ToolOutcome out = read("s");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)["session_id"], "s");
  EXPECT_TRUE((*out)["edges"].empty());
  const json& nodes = (*out)["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  // Nodes come back in ascending id order.
  EXPECT_LT(nodes[0]["id"].get<std::uint64_t>(), nodes[1]["id"].get<std::uint64_t>());
  // The embedding is left out, and the metadata carries the tenant property added at ingest.
  EXPECT_FALSE(nodes[0].contains("embedding"));
  EXPECT_EQ(nodes[0]["metadata"]["tenant"], "acme");
  // nlohmann::json sorts object keys, so edges precede nodes and data leads each node.
  EXPECT_EQ(out->dump().rfind("{\"edges\":[],\"nodes\":[{\"data\":", 0), 0u) << out->dump().substr(0, 80);
}

TEST_F(SessionToolsTest, ReadRefusalsGiveTheThreeDistinctTextsAndAuditTheDenials) {
  repo().session_put_node("ownerless", Node{.id = 1, .embedding = {}, .text = "x", .properties = {}});
  ASSERT_TRUE(repo().session_put_node_as("other-subject", {"someone", "acme"}, Node{.id = 2, .embedding = {}, .text = "y", .properties = {}}).has_value());
  ASSERT_TRUE(repo().session_put_node_as("other-tenant", {"agent", "elsewhere"}, Node{.id = 3, .embedding = {}, .text = "z", .properties = {}}).has_value());
  struct Case {
    const char* name;
    const char* session_id;
    const char* error;
    bool audited;
  };
  // Sessions with no owner, another subject or another tenant all get the same denial and one
  // Denied audit event. An id with no session gets a different text and no event.
  const Case kCases[] = {
      {"ownerless", "ownerless", "Session access denied", true},
      {"other subject", "other-subject", "Session access denied", true},
      {"other tenant", "other-tenant", "Session access denied", true},
      {"never written", "nothing-here", "Session not found or expired", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = mcp_audit->events().size();
    const ToolOutcome out = read(c.session_id);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
    const auto events = mcp_audit->events();
    ASSERT_EQ(events.size(), before + (c.audited ? 1 : 0));
    if (c.audited) {
      EXPECT_EQ(events.back().operation, core::audit::AuditOperation::Query);
      EXPECT_EQ(events.back().outcome, core::audit::AuditOutcome::Denied);
      EXPECT_EQ(events.back().actor, "agent");
      EXPECT_EQ(events.back().tenant, "acme");
      EXPECT_EQ(events.back().metadata, (core::model::StringMap{{"endpoint", "orbelanth_session_read"}}));
      EXPECT_FALSE(events.back().model_id.has_value());
    }
  }

  // A failing sink turns the denial into kAuditUnavailable, and with no sink the denial is
  // returned unrecorded.
  mcp_audit->fail = true;
  EXPECT_EQ(read("other-subject").error(), kAuditUnavailable);
  connection_.audit = nullptr;
  EXPECT_EQ(read("other-subject").error(), kSessionAccessDenied) << "without a sink nothing is recorded";
}

TEST_F(SessionToolsTest, AReadWithoutTheRightToQueryIsDeniedBeforeTheIdIsLookedAt) {
  drop_roles();
  // Even empty arguments give kPermissionDenied rather than the invalid-id text, so the permission
  // check and its audit come before argument parsing.
  const ToolOutcome out = dispatch_tool("orbelanth_session_read", connection_, json::object());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kPermissionDenied);
  ASSERT_EQ(mcp_audit->events().size(), 1u);
  EXPECT_EQ(mcp_audit->events()[0].metadata.at("endpoint"), "orbelanth_session_read");
  mcp_audit->fail = true;
  EXPECT_EQ(read("s").error(), kAuditUnavailable);
}

TEST(RetentionLive, KeepsUnreadableValuesAndDropsDueOnes) {
  struct Case {
    const char* name;
    const char* value;  // null: no property
    bool live;
  };
  // With now = 100, the values 100, 5 and "+100" are due, so those nodes are dropped, while 101
  // keeps its node. Values that cannot be read (empty, a sign alone, a negative number,
  // non-digits, or a 20-digit number) keep the node live.
  const Case kCases[] = {
      {"missing", nullptr, true}, {"equal to now", "100", false}, {"a second later", "101", true},
      {"earlier", "5", false},    {"plus sign", "+100", false},   {"negative", "-1", true},
      {"empty", "", true},        {"sign alone", "+", true},      {"not a number", "x1", true},
      {"too large", "99999999999999999999", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Node node{.id = 1, .embedding = {}, .text = "t", .properties = {}};
    if (c.value) node.properties.emplace("retention_until_unix", c.value);
    EXPECT_EQ(retention_live(100, node), c.live);
  }
}

TEST(SessionJson, EdgesBetweenKeptNodesInOrderWithWeightsWrittenExactly) {
  storage::session::Session session;
  session.id = "s";
  session.nodes.emplace(3, Node{.id = 3, .embedding = {1.0f}, .text = "c", .properties = {}});
  session.nodes.emplace(1, Node{.id = 1, .embedding = {}, .text = "a", .properties = {{"k", "v"}}});
  // Nodes are inserted out of id order, and node 2 is already due at now = 100.
  session.nodes.emplace(2, Node{.id = 2, .embedding = {}, .text = "gone", .properties = {{"retention_until_unix", "100"}}});
  auto edge = [](std::uint64_t s, std::uint64_t t, std::string rel, float w, std::string mark = "") {
    return Edge{.source = s, .target = t, .relation = std::move(rel), .weight = w,
                .properties = mark.empty() ? core::model::StringMap{} : core::model::StringMap{{"mark", mark}}};
  };
  // One edge points to the due node. Two 1→3 "rel" edges differ only by mark, a 1→3 "re" edge has
  // a NaN weight, and one edge runs from 3 to 1.
  session.edges = {edge(3, 1, "b", 0.5f), edge(1, 3, "rel", 0.1f, "first"), edge(1, 2, "to-gone", 1.0f),
                   edge(1, 3, "re", std::numeric_limits<float>::quiet_NaN()), edge(1, 3, "rel", 2.0f, "second")};

  // Node 2 is dropped and the remaining nodes come back in id order.
  const auto nodes = live_session_items(session, 100);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 1u);
  EXPECT_EQ(nodes[1].id, 3u);
  const auto edges = edges_within(session, nodes);
  // Only edges with both ends kept survive, so the edge to "gone" is dropped. The 3→1 edge sorts
  // last by source. Among the 1→3 edges, "re" precedes "rel", and the two equal "rel" edges keep
  // their stored order, so the sort is stable.
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0].relation, "re") << "a proper prefix first";
  EXPECT_EQ(edges[1].properties.at("mark"), "first") << "equal edges keep their stored order";
  EXPECT_EQ(edges[2].properties.at("mark"), "second");
  EXPECT_EQ(edges[3].source, 3u);

  // The float 0.1 is written as its exact double value, a NaN weight becomes null, 2.0f is written
  // as "2.0", and node JSON omits the embedding.
  EXPECT_EQ(session_edge_json(edges[1]).dump(),
            R"({"metadata":{"mark":"first"},"relation":"rel","source":1,"target":3,"weight":0.10000000149011612})");
  EXPECT_EQ(session_edge_json(edges[3]).dump(), R"({"metadata":{},"relation":"b","source":3,"target":1,"weight":0.5})");
  EXPECT_EQ(session_edge_json(edges[0])["weight"], nullptr);
  EXPECT_EQ(session_edge_json(edges[2])["weight"].dump(), "2.0");
  EXPECT_EQ(session_node_json(nodes[1]).dump(), R"({"data":"c","id":3,"metadata":{}})");
}

}  // namespace
}  // namespace mcp::tools
