/*
 * Tests read_resource, which answers resources/read, using the fixture's connection. value_of
 * unwraps a successful read: it checks that the envelope holds exactly one content whose uri
 * echoes the request and whose mimeType is JSON, and then parses that content's text. The tests
 * cover URI faults, session reads by raw id, owner checks, community summaries computed on each
 * read, and the order in which permission, audit and URI parsing happen.
 */
#include "mcp/tools/resources.h"

#include <string>

#include <gtest/gtest.h>

#include "mcp/tools/tool_executor.h"
#include "tools/tool_fixture.h"

namespace mcp::tools {
namespace {

using nlohmann::json;
using protocol::RpcErrc;

class ResourcesTest : public testing::ToolTest {
 protected:
  // The uri may be any JSON value, so callers can pass strings that are not valid URIs.
  std::expected<json, RpcErrc> read(const json& uri) { return read_resource(json{{"uri", uri}}, connection_); }
  // The resource value of a successful read, after checking the envelope around it.
  json value_of(const std::string& uri) {
    auto result = read(uri);
    EXPECT_TRUE(result.has_value()) << uri;
    // Returns null on failure, so the caller's own checks fail instead of indexing into an error.
    if (!result) return nullptr;
    EXPECT_EQ((*result)["contents"].size(), 1u);
    const json& content = (*result)["contents"][0];
    EXPECT_EQ(content["uri"], uri);
    EXPECT_EQ(content["mimeType"], "application/json");
    return json::parse(content["text"].get<std::string>());
  }
  // Writing through the session tool makes the connection's principal the session's owner, so
  // later reads pass the owner check.
  void write_session(const std::string& id, const std::string& content) {
    ASSERT_TRUE(dispatch_tool("orbelanth_session_write", connection_, json{{"session_id", id}, {"content", content}}));
  }
};

TEST_F(ResourcesTest, UriFaults) {
  struct Case {
    const char* name;
    json params;
    RpcErrc error;
  };
  // A missing or non-string uri, an unrecognised URI, a bad session id and an absent session each
  // get their own error. The communities URI must match exactly, so a trailing slash or a dropped
  // letter is unknown. Session ids must be 1 to 256 bytes.
  const Case cases[] = {
      {"no uri", json::object(), RpcErrc::ResourceUriRequired},
      {"uri number", json{{"uri", 5}}, RpcErrc::ResourceUriRequired},
      {"trailing slash", json{{"uri", "orbelanth://communities/"}}, RpcErrc::UnknownResource},
      {"last letter missing", json{{"uri", "orbelanth://communitie"}}, RpcErrc::UnknownResource},
      {"short", json{{"uri", "orbelanth://"}}, RpcErrc::UnknownResource},
      {"other scheme", json{{"uri", "file:///etc/passwd"}}, RpcErrc::UnknownResource},
      {"empty session id", json{{"uri", "orbelanth://sessions/"}}, RpcErrc::InvalidSessionUri},
      {"session id of 257 bytes", json{{"uri", "orbelanth://sessions/" + std::string(257, 's')}},
       RpcErrc::InvalidSessionUri},
      {"missing session", json{{"uri", "orbelanth://sessions/none"}}, RpcErrc::SessionUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_resource(c.params, connection_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ResourcesTest, ReadsTheCallersSessionByItsRawId) {
  const std::string long_id(256, 'L');
  // "a%20b" is returned unchanged, so the id after the prefix is not percent-decoded. 256 bytes is
  // the longest id accepted.
  for (const std::string& id : {std::string("ab"), std::string("a%20b"), long_id}) {
    SCOPED_TRACE(id.size());
    write_session(id, "remember " + id.substr(0, 8));
    const json value = value_of("orbelanth://sessions/" + id);
    EXPECT_EQ(value["session_id"], id);
    EXPECT_EQ(value["nodes"].size(), 1u);
  }
}

TEST_F(ResourcesTest, AnotherOwnersSessionIsUnavailable) {
  write_session("mine", "private note");
  // This caller has the same tenant and the admin role but a different subject. It gets the same
  // SessionUnavailable error that a missing session gives.
  connection_.principal = core::access::Principal("intruder", "acme").with_roles({"admin"});
  const auto result = read("orbelanth://sessions/mine");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RpcErrc::SessionUnavailable);
}

TEST_F(ResourcesTest, CommunitiesOfTheTenantAreComputedOnEveryRead) {
  // Before anything is committed the tenant has no communities, so summaries is an empty array.
  EXPECT_EQ(value_of("orbelanth://communities"), json::parse(R"({"summaries":[]})"));
  using storage::graph::GraphMutation;
  const auto node = [](std::uint64_t id, const char* text, const char* tenant) {
    return GraphMutation{storage::wal::PutNode{{.id = id, .embedding = {}, .text = text, .properties = {{"tenant", tenant}}}}};
  };
  const auto edge = [](std::uint64_t source, std::uint64_t target) {
    return GraphMutation{
        storage::wal::PutEdge{{.source = source, .target = target, .relation = "r", .weight = 1.0f, .properties = {}}}};
  };
  // Node 3 belongs to tenant zeta and is joined to node 2 by an edge. The acme summary still
  // counts only nodes 1 and 2, so another tenant's nodes are left out.
  const GraphMutation batch[] = {node(1, "alpha", "acme"), node(2, "beta", "acme"), node(3, "other", "zeta"),
                                 edge(1, 2), edge(2, 3)};
  ASSERT_TRUE(repo().commit(batch, {}).has_value());
  // The first read came before the commit and this read reflects it, so each read computes the
  // summaries afresh.
  EXPECT_EQ(value_of("orbelanth://communities").dump(),
            R"({"summaries":[{"id":0,"level":0,"text":"L0-C0: 2 nodes; alpha | beta","top_nodes":[2]}]})");
}

TEST_F(ResourcesTest, RefusalIsAuditedBeforeTheUriIsLookedAt) {
  drop_roles();
  auto result = read("not a resource");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RpcErrc::PermissionDenied);
  // "not a resource" would otherwise give UnknownResource, so the permission refusal is checked
  // and audited before the uri is parsed.
  ASSERT_EQ(mcp_audit->events().size(), 1u);
  EXPECT_EQ(mcp_audit->events()[0].metadata.at("endpoint"), "resources/read");

  // A failing sink cannot record the refusal, so the read reports AuditUnavailable instead of
  // PermissionDenied.
  mcp_audit->fail = true;
  result = read("orbelanth://communities");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RpcErrc::AuditUnavailable);

  // With no sink at all, the refusal is still returned but nothing is recorded.
  connection_.audit = nullptr;
  result = read("orbelanth://communities");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RpcErrc::PermissionDenied);
}

}  // namespace
}  // namespace mcp::tools
