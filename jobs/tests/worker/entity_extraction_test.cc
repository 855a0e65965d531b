/*
 * Tests how an extraction job turns a chunk node into entity nodes and "mentions" edges in the
 * graph repository. The free tests pin the entity id hash and the retention parser. The fixture
 * tests commit chunks, run a fresh worker's process_job on one job at a time, then read back
 * nodes, edges and edge properties. They cover the written properties, stable ids that make
 * re-runs land on the same nodes, retention merging, model fallback, failures that leave the
 * snapshot id unchanged, and items sharing one text.
 */
#include "jobs/worker/entity_extraction.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "worker/worker_fixture.h"

namespace jobs::worker::testing {
namespace {

TEST(EntityNodeIdTest, KnownAnswersAndTenantDomains) {
  // SHA-256("company") begins f1 68 cc dd 91 54 8c 5a.
  EXPECT_EQ(entity_node_id(std::nullopt, "company"), 0x5A8C5491DDCC68F1u);
  // The hex constant above is the eight digest bytes read little-endian, first byte lowest; this
  // line checks the same call against a decimal literal.
  EXPECT_EQ(entity_node_id(std::nullopt, "company"), 6524682945621158129u);
  const std::uint64_t acme = entity_node_id("acme", "company");
  const std::uint64_t empty_tenant = entity_node_id("", "company");
  // A named tenant, an empty tenant, no tenant and a different tenant each give their own id,
  // while the same tenant and text give the same id every time.
  EXPECT_NE(acme, entity_node_id(std::nullopt, "company"));
  EXPECT_NE(empty_tenant, entity_node_id(std::nullopt, "company")) << "an empty tenant is still a tenant";
  EXPECT_NE(acme, entity_node_id("acme2", "company"));
  // The tenant's length is hashed, so moving bytes between tenant and text changes the id.
  EXPECT_NE(entity_node_id("acme", "xcompany"), entity_node_id("acmex", "company"));
  EXPECT_EQ(acme, entity_node_id("acme", "company"));
}

TEST(ParseRetentionTest, AcceptsOnlyPlainUnsignedDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // Only an optional single leading '+' followed by decimal digits passes, with leading zeros
  // allowed. The u64 maximum parses but one more overflows to nullopt; empty text, a lone sign, a
  // minus, a second plus, trailing letters and a leading space are all rejected.
  const Case cases[] = {
      {"2000", 2000},
      {"+0100", 100},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_retention(c.text), c.expected);
  }
}

class EntityExtractionTest : public WorkerFixture {
 protected:
  // Each call builds a new worker over the fixture's repository and registry with the given
  // default model and calls process_job directly, so no queue or retry is involved.
  std::expected<void, JobError> run(const durable::Job& j, std::string_view default_model = kDefaultModel) {
    return make_worker(default_model).process_job(j);
  }
  void run_ok(const durable::Job& j) {
    auto done = run(j);
    ASSERT_TRUE(done.has_value()) << message(done.error());
  }
};

TEST_F(EntityExtractionTest, WritesOneEntityNodeAndOneMentionsEdgePerItem) {
  put_chunk(7, "chunk", {{"tenant", "acme"}});
  run_ok(job(7, "The Company rewrote its tools in Rust", kDefaultModel, "wal-lsn-3"));

  const std::uint64_t company = entity_node_id("acme", "company");
  const std::uint64_t rust = entity_node_id("acme", "rust");
  const auto entities = entity_nodes();
  ASSERT_EQ(entities.size(), 2u);
  const auto by_id = [&](std::uint64_t id) {
    return *std::find_if(entities.begin(), entities.end(), [id](const auto& n) { return n.id == id; });
  };
  const core::model::Node node = by_id(company);
  EXPECT_EQ(node.text, "company");
  EXPECT_TRUE(node.embedding.empty());
  // The entity node carries its type, the extractor's label, the resolved model id with its
  // version, the job's snapshot id and the chunk's tenant, and has no embedding.
  EXPECT_EQ(node.properties, (core::model::StringMap{{"type", "entity"},
                                                     {"label", "EntityHint"},
                                                     {"extraction_model_id", "divudov-uver@1.0.0"},
                                                     {"snapshot_id", "wal-lsn-3"},
                                                     {"tenant", "acme"}}));
  EXPECT_EQ(by_id(rust).properties.at("label"), "TechnicalTopic");

  const auto edges = mentions_of(7);
  ASSERT_EQ(edges.size(), 2u);
  for (const auto& e : edges) {
    // The two edges differ only in weight; their properties hold the model, snapshot and tenant
    // but not the node's type or label.
    EXPECT_FLOAT_EQ(e.weight, e.target == company ? 0.82f : 0.8f);
    EXPECT_EQ(edge_properties(7, e.target), (core::model::StringMap{{"extraction_model_id", "divudov-uver@1.0.0"},
                                                                    {"snapshot_id", "wal-lsn-3"},
                                                                    {"tenant", "acme"}}));
  }
}

TEST_F(EntityExtractionTest, RunningAgainOrFromAnotherChunkLandsOnTheSameNodes) {
  put_chunk(1, "a", {{"tenant", "acme"}});
  put_chunk(2, "b", {{"tenant", "acme"}});
  put_chunk(3, "c");
  // Ids depend only on tenant and text, so chunk 2's "rust" reuses chunk 1's acme node, while
  // chunk 3, with no tenant, gets a node of its own. Running job 1 twice still leaves it two
  // edges.
  run_ok(job(1, "a startup in rust"));
  run_ok(job(1, "a startup in rust"));
  run_ok(job(2, "rust again"));
  run_ok(job(3, "rust without a tenant"));

  // "startup" and "rust" of acme, and "rust" without a tenant.
  EXPECT_EQ(entity_nodes().size(), 3u);
  EXPECT_EQ(mentions_of(1).size(), 2u) << "a re-run replaces its edges";
  ASSERT_EQ(mentions_of(2).size(), 1u);
  EXPECT_EQ(mentions_of(2)[0].target, entity_node_id("acme", "rust"));
  ASSERT_EQ(mentions_of(3).size(), 1u);
  EXPECT_EQ(mentions_of(3)[0].target, entity_node_id(std::nullopt, "rust"));
}

TEST_F(EntityExtractionTest, RetentionIsTheEarlierOfChunkAndStoredEntity) {
  struct Case {
    const char* name;
    std::optional<std::string> chunk;
    std::optional<std::string> stored;
    std::optional<std::string> entity;  // expected on the entity node
  };
  // Parsable retention values are compared and the smaller is kept, while an unparsable one is
  // ignored. The entity stores the parsed number, so "+0100" becomes "100"; for example, chunk
  // 2000 against stored 1500 keeps 1500.
  const Case cases[] = {
      {"both parse: the smaller wins", "2000", "1500", "1500"},
      {"stored later than chunk", "1000", "1500", "1000"},
      {"plus and leading zeros", "+0100", std::nullopt, "100"},
      {"unparsable chunk", "abc", "1500", "1500"},
      {"unparsable stored", "900", "-1", "900"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  std::uint64_t chunk_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant per case gives each case its own entity id, and a fresh chunk id counting up from
    // 101 keeps their edges apart.
    const std::string tenant = std::string("t-") + c.name;
    const std::uint64_t entity = entity_node_id(tenant, "company");
    ++chunk_id;
    core::model::StringMap chunk_properties{{"tenant", tenant}};
    if (c.chunk) chunk_properties.emplace("retention_until_unix", *c.chunk);
    put_chunk(chunk_id, "chunk", chunk_properties);
    if (c.stored) {
      core::model::Node stored{.id = entity, .embedding = {}, .text = "old", .properties = {{"retention_until_unix", *c.stored}, {"stale", "x"}}};
      const std::vector<GraphMutation> put{{storage::wal::PutNode{stored}}};
      ASSERT_TRUE(repo().commit(put, {}).has_value());
    }
    run_ok(job(chunk_id, "company"));

    const auto node = repo().get_node(entity);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->text, "company");
    EXPECT_FALSE(node->properties.contains("stale")) << "the stored node is replaced whole";
    const auto it = node->properties.find("retention_until_unix");
    EXPECT_EQ(it == node->properties.end() ? std::nullopt : std::optional(it->second), c.entity);
    const auto edge = edge_properties(chunk_id, entity);
    const auto eit = edge.find("retention_until_unix");
    EXPECT_EQ(eit == edge.end() ? std::nullopt : std::optional(eit->second), c.chunk) << "copied as stored";
  }
}

TEST_F(EntityExtractionTest, AnUnknownModelFallsBackToTheDefault) {
  put_chunk(1, "chunk");
  // The job names an unknown model, so the default "glm-4-flash-lite" is used, and it resolves to
  // version 1.0.0 on each entity node.
  ASSERT_TRUE(run(job(1, "a graph database", "no-such-model@9"), "glm-4-flash-lite").has_value());
  const auto entities = entity_nodes();
  ASSERT_EQ(entities.size(), 2u);
  for (const auto& e : entities) EXPECT_EQ(e.properties.at("extraction_model_id"), "glm-4-flash-lite@1.0.0");
}

TEST_F(EntityExtractionTest, FailuresReturnTheFailingOperationsTextAndWriteNothing) {
  put_chunk(1, "chunk");
  scripted_->mode = ScriptedExtractor::Mode::Fail;
  struct Case {
    const char* name;
    durable::Job job;
    std::string default_model;
    std::string text;
  };
  // The unknown model "nope" falls back to the default, so the default's own failures surface: a
  // version that does not exist, or a model that is not registered. Only the scripted case reaches
  // Fail mode.
  const Case cases[] = {
      {"missing chunk", job(99, "company"), std::string(kDefaultModel), "Not found"},
      {"no version resolves", job(1, "company", "nope"), "divudov-uver@9", "version not found for model divudov-uver: 9"},
      {"unknown default", job(1, "company", "nope"), "missing", "model not found: missing"},
      {"extractor error", job(1, "company", kScriptedModel), std::string(kDefaultModel), "extractor broke"},
  };
  // All four failures are checked against this one snapshot id, so none of them may commit.
  const std::string before = repo().current_snapshot_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(c.job, c.default_model);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(message(done.error()), c.text);
    EXPECT_EQ(done.error().code, JobErrc::Failed);
  }
  EXPECT_EQ(repo().current_snapshot_id(), before) << "nothing logged";
  EXPECT_TRUE(entity_nodes().empty());
}

TEST_F(EntityExtractionTest, NoEntitiesIsASuccessThatWritesNothing) {
  put_chunk(1, "chunk");
  // An unchanged snapshot id shows that an empty result commits nothing at all.
  const std::string before = repo().current_snapshot_id();
  run_ok(job(1, "nothing to see here"));
  EXPECT_EQ(repo().current_snapshot_id(), before);
}

TEST_F(EntityExtractionTest, RepeatedTextInOneResultMergesEachAgainstTheStoredNode) {
  // Both items share the text "Ada" and so one id. The node keeps the second label and the chunk's
  // retention, and a single edge carries the second item's weight of 0.9.
  scripted_->entities = {{"Ada", "Person", 0.5f}, {"Ada", "Mathematician", 0.9f}};
  put_chunk(1, "chunk", {{"retention_until_unix", "50"}});
  run_ok(job(1, "anything", kScriptedModel));
  const auto node = repo().get_node(entity_node_id(std::nullopt, "Ada"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->properties.at("label"), "Mathematician") << "the later put wins";
  EXPECT_EQ(node->properties.at("retention_until_unix"), "50");
  ASSERT_EQ(mentions_of(1).size(), 1u);
  EXPECT_FLOAT_EQ(mentions_of(1)[0].weight, 0.9f);
}

}  // namespace
}  // namespace jobs::worker::testing
