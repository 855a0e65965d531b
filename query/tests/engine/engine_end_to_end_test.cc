// The engine over a real repository: documents ingested through the ingestion processor, entities
// extracted by the worker's own job handler, then queries in every mode, live and pinned.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "ingestion/processor/ingestion_processor.h"
#include "jobs/job_queue.h"
#include "jobs/worker/durable_worker.h"
#include "query/engine/execution/retrieval_result.h"
#include "query/engine/planning/citations.h"
#include "runtime/community/community_provider.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"
#include "slm/lightweight/keyword_extractors.h"
#include "slm/registry/model_registry.h"
#include "storage/repo/repository.h"

namespace query::engine {
namespace {

// The default tenant of ingest and query; expect_consistent requires every evidence node's tenant
// property to equal it, so only responses read under this tenant may be checked.
constexpr std::string_view kTenant = "local";

// Keeps the jobs the processor enqueues, for the test to hand to the worker.
class CapturingQueue final : public jobs::JobQueue {
 public:
  // Stores each job and always succeeds, so jobs run only when ingest hands them to the worker.
  std::expected<void, core::error::OpaqueError> enqueue(jobs::durable::Job job) override {
    jobs.push_back(std::move(job));
    return {};
  }
  // For each requested node, scans every stored job; after ingest clears the list, every node
  // counts as without a job.
  std::vector<std::uint64_t> nodes_without_jobs(std::span<const std::uint64_t> node_ids) const override {
    std::vector<std::uint64_t> out;
    for (const std::uint64_t node : node_ids) {
      if (std::none_of(jobs.begin(), jobs.end(), [&](const auto& job) { return jobs::durable::node_of(job) == node; })) {
        out.push_back(node);
      }
    }
    return out;
  }
  // Public so ingest can walk and clear it directly.
  std::vector<jobs::durable::Job> jobs;
};

// Wall-clock milliseconds since the Unix epoch; used to place a time-travel instant between two
// ingests.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The RFC 3339 form of `ms` (UTC, millisecond fraction).
std::string rfc3339(std::int64_t ms) {
  const std::chrono::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(ms)};
  // Flooring to days splits the instant into a date and a time of day: ms = 1 gives 1970-01-01 and
  // 00:00:00.001.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  // The format writes 24 characters, such as "1970-01-01T00:00:00.001Z", so 40 bytes leaves room.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
  return buf;
}

class EngineEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker reads this registry when it processes extraction jobs, so the built-in models
    // must be registered first.
    ASSERT_TRUE(slm::lightweight::register_builtin_models(*registry_).has_value());
    // The WAL and snapshots live under a fresh temporary directory, so each test starts from an
    // empty graph.
    auto repo = storage::repo::Repository::open(storage::repo::RepositoryOptions::create(
        dir_.path() / "data" / "graph.wal", dir_.path() / "data" / "snapshots"));
    ASSERT_TRUE(repo.has_value());
    repository_ = std::move(*repo);
    // Jobs go to queue_ and are not run, which leaves ingest in charge of when extraction happens.
    processor_.emplace(ingestion::processor::IngestionProcessor::create(repository_).with_job_queue(queue_));
    // Held by shared_ptr so a test can replace *engine_ with a copy that carries a community
    // provider.
    engine_ = std::make_shared<QueryEngine>(QueryEngine::create(repository_));
  }

  // Ingests one text document under `tenant` with `metadata` beside its source, then runs every
  // job it made through the worker.
  std::vector<std::uint64_t> ingest(const std::string& source, const std::string& text,
                                    std::string_view tenant = kTenant, core::model::StringMap metadata = {}) {
    core::model::TextRequest request;
    request.content = text;
    request.metadata = std::move(metadata);
    // Set after the caller's metadata, so it overrides any "source" key given there.
    request.metadata["source"] = source;
    auto ids = processor_->ingest_document(core::model::IngestionRequest{std::move(request)}, std::string(tenant),
                                           std::nullopt, std::nullopt);
    EXPECT_TRUE(ids.has_value());
    // A new worker per call processes only the jobs captured for this one document.
    const jobs::worker::DurableWorker worker("divudov-uver@1.0.0", repository_, registry_);
    for (const auto& job : queue_->jobs) EXPECT_TRUE(worker.process_job(job).has_value());
    // Clearing keeps the next ingest from processing these jobs a second time.
    queue_->jobs.clear();
    // Flushing after the jobs ran ends each ingest at a settled position, which the snapshot and
    // id captures in the tests read.
    EXPECT_TRUE(repository_->flush().has_value());
    // A failed ingest has already been reported above; an empty id list lets the test go on.
    return ids.value_or(std::vector<std::uint64_t>{});
  }

  std::expected<language::QueryResponse, QueryError> query(language::QueryRequest r, std::string_view tenant = kTenant) {
    // An admin principal whose tenant matches the resource context, under the default policy.
    core::access::Principal principal = core::access::Principal("agent", std::string(tenant)).with_roles({"admin"});
    return engine_->execute_authorized(principal, core::access::AccessPolicy::default_policy(),
                                       core::access::ResourceContext{.tenant = std::string(tenant)}, std::move(r));
  }

  static language::QueryRequest ask(std::string text, language::SearchMode mode) {
    language::QueryRequest r;
    r.query = std::move(text);
    r.search_mode = mode;
    // A top_k of 6 bounds the evidence nodes, which expect_consistent checks, and the local
    // anchors.
    r.top_k = 6;
    return r;
  }

  // Checks the response against the graph it read: every evidence node is the node's text with its
  // provenance properties and a hop of at most the depth, every edge joins two evidence nodes,
  // citations, groundedness and the answer are what the evidence gives.
  void expect_consistent(const language::QueryResponse& response, const language::QueryRequest& request,
                         const std::set<std::uint64_t>& visible) {
    // Collects evidence ids and distinct sources to check edges and recompute groundedness.
    std::set<std::uint64_t> ids;
    std::set<std::string> sources;
    GroundednessInput grounding{.query = request.query};
    for (const auto& n : response.evidence.nodes) {
      SCOPED_TRACE(n.id);
      // visible holds the node ids of the position the query should have read, so a node from a
      // later commit fails here.
      EXPECT_TRUE(visible.contains(n.id)) << "a node of a later position or another tenant";
      ids.insert(n.id);
      // Read from the repository as it is now; these tests only add nodes, so ids from earlier
      // positions still resolve.
      const auto node = repository_->get_node(n.id);
      ASSERT_TRUE(node.has_value());
      EXPECT_EQ(n.data, node->text);
      const auto prop = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = node->properties.find(key);
        return it == node->properties.end() ? std::nullopt : std::optional<std::string>(it->second);
      };
      // Provenance must equal exactly these four node properties, each absent when the property is
      // missing.
      EXPECT_EQ(n.provenance, (language::Provenance{prop("source"), prop("extraction_model_id"), prop("snapshot_id"),
                                                    prop("ingested_at")}));
      EXPECT_EQ(prop("tenant"), std::string(kTenant));
      // Scores are gathered in response order, the same input groundedness_score receives from the
      // engine.
      grounding.scores.push_back(n.score);
      if (n.provenance.source) sources.insert(*n.provenance.source);
    }
    EXPECT_LE(response.evidence.nodes.size(), request.top_k);
    for (const auto& e : response.evidence.edges) {
      EXPECT_TRUE(ids.contains(e.source) && ids.contains(e.target));
      // An edge's confidence is expected to be its weight.
      EXPECT_EQ(e.confidence, e.weight);
    }
    // Citations must equal what the planner's own builder gives for the returned nodes.
    EXPECT_EQ(response.citations, planning::build_citations(response.evidence.nodes));
    grounding.evidence_nodes = response.evidence.nodes.size();
    grounding.distinct_sources = sources.size();
    grounding.has_edges = !response.evidence.edges.empty();
    // Recomputed from the same inputs with exact float equality, so any change to how the engine
    // feeds the score shows up.
    EXPECT_EQ(response.groundedness, groundedness_score(grounding));
    for (const auto& a : response.explain.anchors) EXPECT_TRUE(visible.contains(a.node_id));
    for (const auto& p : response.explain.expansion_paths) {
      // Every node along every expansion path must also be visible.
      for (const auto id : p.path) EXPECT_TRUE(visible.contains(id));
    }
    // Every mode is expected to report this embedding model id.
    EXPECT_EQ(response.model_id, "embedding-default-v1");
  }

  std::set<std::uint64_t> all_ids() const {
    // Copied into a set so expect_consistent can test membership.
    const auto ids = repository_->sorted_node_ids();
    return {ids.begin(), ids.end()};
  }

  core::testing::TempDir dir_;
  // Shared by SetUp's model registration and every worker that ingest creates.
  std::shared_ptr<slm::registry::ModelRegistry> registry_ = std::make_shared<slm::registry::ModelRegistry>();
  std::shared_ptr<storage::repo::Repository> repository_;
  std::shared_ptr<CapturingQueue> queue_ = std::make_shared<CapturingQueue>();
  // Optional because it can only be built in SetUp, once the repository exists.
  std::optional<ingestion::processor::IngestionProcessor> processor_;
  std::shared_ptr<QueryEngine> engine_;
};

TEST_F(EngineEndToEndTest, QueriesInEveryModeLiveAndPinnedMatchTheGraph) {
  ingest("acquisition.md",
         "Acme Corporation acquired Widget Labs in March. The acquisition gave Acme Corporation the Widget "
         "platform. Widget Labs was founded in Berlin by Maria Schmidt.");
  ingest("rust.txt", "The Orbital Systems team chose Rust for the storage engine. Rust gave Orbital Systems memory "
                     "safety without a garbage collector.");
  // The snapshot and ids captured after two documents become the pinned view tested below.
  const std::string early_snapshot = repository_->current_snapshot_id();
  const std::set<std::uint64_t> early_ids = all_ids();
  const std::int64_t early_instant = now_ms();
  // Busy-waits until the clock passes early_instant, so the third ingest happens strictly later
  // and the instant falls between positions.
  while (now_ms() <= early_instant) {
  }
  ingest("later.txt", "Helios Energy opened a solar plant in Chile. Helios Energy plans three more plants.");
  const std::set<std::uint64_t> all = all_ids();
  ASSERT_GT(all.size(), early_ids.size());

  // Entities were extracted: some chunk has a "mentions" edge.
  bool mentions = false;
  for (const auto id : all) {
    // Scans the edges of every node for one extracted "mentions" relation.
    for (const auto& e : repository_->neighbors(id, nullptr)) mentions = mentions || e.relation == "mentions";
  }
  ASSERT_TRUE(mentions);

  const language::SearchMode modes[] = {language::SearchMode::Local, language::SearchMode::Global,
                                        language::SearchMode::Drift, language::SearchMode::Auto};
  // Auto runs the same checks; its mode-specific steps are not asserted.
  for (const auto mode : modes) {
    SCOPED_TRACE(language::name(mode));
    const auto r = ask("Which company acquired Widget Labs?", mode);
    const auto response = query(r);
    ASSERT_TRUE(response.has_value()) << message(response.error());
    expect_consistent(*response, r, all);
    // A live query reports the repository's current snapshot.
    EXPECT_EQ(response->snapshot_id, repository_->current_snapshot_id());
    EXPECT_EQ(response->time_travel, std::nullopt);
    EXPECT_FALSE(response->evidence.nodes.empty());
    // The walk follows the extracted "mentions" edges from the anchors to their entities.
    std::set<std::uint64_t> anchors;
    for (const auto& a : response->explain.anchors) anchors.insert(a.node_id);
    for (const auto& p : response->explain.expansion_paths) {
      EXPECT_TRUE(anchors.contains(p.anchor_id));
      // Each path starts at its anchor and ends at its target.
      EXPECT_EQ(p.path.front(), p.anchor_id);
      EXPECT_EQ(p.path.back(), p.target_id);
    }
    // Evidence edges in this graph are expected to be "mentions" edges only.
    for (const auto& e : response->evidence.edges) EXPECT_EQ(e.relation, "mentions");
    if (mode == language::SearchMode::Local) {
      EXPECT_EQ(response->explain.effective_search_mode, language::SearchMode::Local);
      EXPECT_EQ(response->explain.steps, (std::vector<std::string>{"vector_search", "graph_expansion", "context_pruning"}));
      EXPECT_LE(response->explain.anchors.size(), r.top_k);
      EXPECT_FALSE(response->evidence.edges.empty());
    }
    if (mode == language::SearchMode::Global) {
      // The tool's tenant without a community provider: the tenant-scoped fallback, answered
      // from the evidence.
      EXPECT_EQ(response->explain.steps,
                (std::vector<std::string>{"vector_search", "graph_expansion", "context_pruning",
                                          "global_fallback_tenant_scoped"}));
      EXPECT_EQ(response->explain.exclusions.back(),
                (language::Exclusion{std::nullopt, "global_summary_disabled_by_tenant_scope"}));
      EXPECT_EQ(response->answer, synthesize_answer(r.query, response->evidence.nodes));
    }
    if (mode == language::SearchMode::Drift) {
      EXPECT_EQ(response->explain.steps,
                (std::vector<std::string>{"vector_search", "drift_iterative_expansion", "graph_expansion",
                                          "context_pruning"}));
    }
    // Local and DRIFT answers are exactly the synthesized text of the returned evidence.
    if (mode == language::SearchMode::Local || mode == language::SearchMode::Drift) {
      EXPECT_EQ(response->answer, synthesize_answer(r.query, response->evidence.nodes));
    }
  }

  // Pinned by snapshot id: only what existed then, and the same answer twice (the second from the
  // shared view).
  auto pinned = ask("Which company acquired Widget Labs?", language::SearchMode::Local);
  // Pins the query to the snapshot taken before the third document.
  pinned.snapshot_id = early_snapshot;
  const auto first = query(pinned);
  ASSERT_TRUE(first.has_value());
  expect_consistent(*first, pinned, early_ids);
  EXPECT_EQ(first->snapshot_id, early_snapshot);
  const auto second = query(pinned);
  ASSERT_TRUE(second.has_value());
  // The repeated pinned query must return identical evidence.
  EXPECT_EQ(second->evidence, first->evidence);

  // Pinned by an instant between the second and third documents.
  auto travelled = ask("Which company acquired Widget Labs?", language::SearchMode::Local);
  // The instant lies after the second ingest and before the third, written in RFC 3339.
  travelled.time_travel = rfc3339(early_instant);
  const auto at_instant = query(travelled);
  ASSERT_TRUE(at_instant.has_value()) << message(at_instant.error());
  expect_consistent(*at_instant, travelled, early_ids);
  // The instant resolves to the snapshot current at that moment, the early one.
  EXPECT_EQ(at_instant->snapshot_id, early_snapshot);
  EXPECT_EQ(at_instant->time_travel, travelled.time_travel);
  // Pinning by instant and pinning by snapshot id must give the same evidence.
  EXPECT_EQ(at_instant->evidence, first->evidence);

  // With the runtime's community provider, global queries map-reduce the communities of the
  // position they read, live and pinned (the provider stamps each summary with that position).
  *engine_ = std::move(*engine_).with_community_provider(std::make_shared<runtime::community::RuntimeCommunityProvider>());
  const std::vector<std::string> map_reduce = {"vector_search", "community_map_reduce", "graph_expansion",
                                               "context_pruning"};
  for (const bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "pinned" : "live");
    auto global = ask("Which company acquired Widget Labs?", language::SearchMode::Global);
    if (pin) global.snapshot_id = early_snapshot;
    const auto response = query(global);
    ASSERT_TRUE(response.has_value()) << message(response.error());
    expect_consistent(*response, global, pin ? early_ids : all);
    EXPECT_EQ(response->explain.steps, map_reduce);
    // A summary counts as relevant unless the last exclusion says that no community summary was
    // relevant.
    const bool relevant = response->explain.exclusions.empty() ||
                          response->explain.exclusions.back().reason != "global_no_relevant_community_summary";
    if (relevant) {
      // rfind with position 0 only tests the prefix "Global synthesis from ".
      EXPECT_EQ(response->answer.value_or("").rfind("Global synthesis from ", 0), 0u) << response->answer.value_or("");
      EXPECT_NE(response->answer.value_or("").find("Widget"), std::string::npos);
    } else {
      EXPECT_EQ(response->answer, synthesize_answer(global.query, response->evidence.nodes));
    }
    if (pin) {
      // A pinned global answer must not mention the document ingested after the pin.
      EXPECT_EQ(response->answer->find("Helios"), std::string::npos) << "a document of a later position";
    }
  }
}

TEST_F(EngineEndToEndTest, AnotherTenantsRetentionDataLeavesAGlobalAnswerUnchanged) {
  *engine_ = std::move(*engine_).with_community_provider(std::make_shared<runtime::community::RuntimeCommunityProvider>());
  // Both documents belong to tenant-b, whose global answer serves as the baseline.
  ingest("company.md", "Acme Corporation builds industrial robots in Lyon. Acme Corporation sells robots to car makers.",
         "tenant-b");
  ingest("startup.md", "Widget Labs is a startup that Acme Corporation acquired. Widget Labs makes robot grippers.",
         "tenant-b");
  const auto r = ask("Which company acquired the startup Widget Labs?", language::SearchMode::Global);
  const auto before = query(r, "tenant-b");
  ASSERT_TRUE(before.has_value()) << message(before.error());
  const std::vector<std::string> map_reduce = {"vector_search", "community_map_reduce", "graph_expansion",
                                               "context_pruning"};
  ASSERT_EQ(before->explain.steps, map_reduce);

  // A tenant-a note with a retention limit, committed after the baseline query.
  ingest("note.txt", "A note kept for a long time.", "tenant-a", {{"retention_until_unix", "99999999999"}});
  const auto after = query(r, "tenant-b");
  ASSERT_TRUE(after.has_value()) << message(after.error());
  // The new commit moves the snapshot, yet tenant-b's steps, answer and evidence must stay
  // unchanged.
  EXPECT_NE(after->snapshot_id, before->snapshot_id);
  EXPECT_EQ(after->explain.steps, map_reduce);
  EXPECT_EQ(after->answer, before->answer);
  EXPECT_EQ(after->evidence, before->evidence);

  // The note's own tenant reads its retention data: summaries are off for it.
  const auto owner = query(r, "tenant-a");
  ASSERT_TRUE(owner.has_value()) << message(owner.error());
  // For tenant-a, which owns the retention data, the last step is the summary-constraints
  // fallback.
  EXPECT_EQ(owner->explain.steps.back(), "global_fallback_summary_constraints");
}

}  // namespace
}  // namespace query::engine
