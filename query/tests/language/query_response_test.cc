/*
 * Checks that a QueryResponse becomes one compact JSON line with exact bytes. An empty response
 * still writes every non-optional field: empty arrays, a null answer and a groundedness of 0.0. A
 * full response shows object keys in byte order at every level, and error_code and time_travel
 * appear only once they are set. Each test fills the fields, converts them with to_json_value and
 * writes them with write_compact. A last test checks the text names of search modes and error
 * codes.
 */
#include "query/language/query_response.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json_text.h"

namespace query::language {
namespace {

// The expected strings are compared byte for byte, so any change in key order, spacing or number
// format fails these tests.
std::string line(const QueryResponse& r) { return core::json::write_compact(r.to_json_value()); }

TEST(QueryResponse, EmptyEvidenceModeResponse) {
  QueryResponse r;
  r.explain.steps = {"vector_search", "graph_expansion", "context_pruning"};
  r.explain.effective_search_mode = SearchMode::Local;
  r.model_id = "embedding-default-v1";
  r.snapshot_id = "wal-lsn-0";
  r.latency_ms = 3;
  // answer, groundedness and every array are left unset, yet each is written (null, 0.0, []);
  // error_code and time_travel are unset and so are left out.
  EXPECT_EQ(line(r),
            R"({"answer":null,"citations":[],"evidence":{"edges":[],"nodes":[]},"explain":{"anchors":[],)"
            R"("effective_search_mode":"local","exclusions":[],"expansion_paths":[],"steps":["vector_search",)"
            R"("graph_expansion","context_pruning"]},"groundedness":0.0,"latency_ms":3,)"
            R"("model_id":"embedding-default-v1","snapshot_id":"wal-lsn-0"})");
}

TEST(QueryResponse, FullResponseKeysInByteOrderAtEveryLevel) {
  QueryResponse r;
  r.answer = "Graphs connect.";
  // Floats are written at double precision: 0.65f prints as 0.6499999761581421, 0.6f as
  // 0.6000000238418579 and 0.8f as 0.800000011920929, while 0.5f and 1.0f print exactly.
  r.evidence.nodes.push_back({.id = 7,
                              .data = "graph",
                              .score = 0.65f,
                              .hop = 1,
                              .provenance = {.source = "doc.txt"},
                              .confidence = 1.0f});
  // A NaN score is written as null, and this node's provenance writes all four of its fields in
  // byte order.
  r.evidence.nodes.push_back({.id = 9,
                              .data = "none",
                              .score = std::numeric_limits<float>::quiet_NaN(),
                              .hop = 0,
                              .provenance = {.source = "s",
                                             .extraction_model_id = "m@1",
                                             .snapshot_id = "wal-lsn-2",
                                             .ingested_at = "2024-01-01"},
                              .confidence = 0.8f});
  // An empty provenance is written as {}; node 7's provenance writes only the source that was set.
  r.evidence.edges.push_back(
      {.source = 7, .target = 9, .relation = "mentions", .weight = 0.5f, .provenance = {}, .confidence = 0.6f});
  // The span is written as the two-element array [0,42].
  r.citations.push_back({.source = "doc.txt", .span = {0, 42}, .node_id = 7, .confidence = 1.0f});
  r.groundedness = 1.0f;
  r.explain.steps = {"global_search"};
  r.explain.effective_search_mode = SearchMode::Drift;
  r.explain.anchors = {{7, 0.6f}};
  r.explain.expansion_paths = {{.anchor_id = 7, .target_id = 9, .path = {7, 9}}};
  // An exclusion without a node id is written with "node_id":null rather than leaving the key out.
  r.explain.exclusions = {{std::nullopt, "fallback"}, {9, "tenant"}};
  r.model_id = "m";
  r.snapshot_id = "wal-lsn-2";
  r.time_travel = "2024-05-01";
  r.latency_ms = 12;
  r.error_code = QueryErrorCode::ResourceExhausted;
  EXPECT_EQ(line(r),
            R"({"answer":"Graphs connect.","citations":[{"confidence":1.0,"node_id":7,"source":"doc.txt",)"
            R"("span":[0,42]}],"error_code":"RESOURCE_EXHAUSTED","evidence":{"edges":[{"confidence":)"
            R"(0.6000000238418579,"provenance":{},"relation":"mentions","source":7,"target":9,"weight":0.5}],)"
            R"("nodes":[{"confidence":1.0,"data":"graph","hop":1,"id":7,"provenance":{"source":"doc.txt"},)"
            R"("score":0.6499999761581421},{"confidence":0.800000011920929,"data":"none","hop":0,"id":9,)"
            R"("provenance":{"extraction_model_id":"m@1","ingested_at":"2024-01-01","snapshot_id":"wal-lsn-2",)"
            R"("source":"s"},"score":null}]},"explain":{"anchors":[{"node_id":7,"score":0.6000000238418579}],)"
            R"("effective_search_mode":"drift","exclusions":[{"node_id":null,"reason":"fallback"},)"
            R"({"node_id":9,"reason":"tenant"}],"expansion_paths":[{"anchor_id":7,"path":[7,9],"target_id":9}],)"
            R"("steps":["global_search"]},"groundedness":1.0,"latency_ms":12,"model_id":"m",)"
            R"("snapshot_id":"wal-lsn-2","time_travel":"2024-05-01"})");
}

TEST(QueryResponse, ModeAndCodeNames) {
  EXPECT_EQ(name(SearchMode::Auto), "auto");
  EXPECT_EQ(name(SearchMode::Global), "global");
  // Covers the six error codes, whose names are upper case with underscores; modes are lower case.
  const std::pair<QueryErrorCode, std::string_view> kNames[] = {
      {QueryErrorCode::InvalidArgument, "INVALID_ARGUMENT"}, {QueryErrorCode::NotFound, "NOT_FOUND"},
      {QueryErrorCode::PermissionDenied, "PERMISSION_DENIED"}, {QueryErrorCode::Unauthenticated, "UNAUTHENTICATED"},
      {QueryErrorCode::ResourceExhausted, "RESOURCE_EXHAUSTED"}, {QueryErrorCode::Internal, "INTERNAL"},
  };
  for (const auto& [code, text] : kNames) EXPECT_EQ(name(code), text);
}

}  // namespace
}  // namespace query::language
