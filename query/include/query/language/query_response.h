#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/language/query_request.h"

// The answer to one query: records and their JSON form. Plain data; the semantic cache keeps
// whole copies.
namespace query::language {

// Where a node's or edge's content came from; each field is copied from the node property of the
// same name when the node has it.
struct Provenance {
  std::optional<std::string> source;
  std::optional<std::string> extraction_model_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> ingested_at;

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct EvidenceNode {
  std::uint64_t id = 0;
  std::string data;    // the node's text
  float score = 0.0f;  // evidence score
  std::uint8_t hop = 0;  // the expansion hop at which the node was reached
  Provenance provenance;
  float confidence = 0.0f;

  friend bool operator==(const EvidenceNode&, const EvidenceNode&) = default;
};

struct EvidenceEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string relation;
  float weight = 0.0f;
  Provenance provenance;
  float confidence = 0.0f;

  friend bool operator==(const EvidenceEdge&, const EvidenceEdge&) = default;
};

struct EvidenceSubgraph {
  std::vector<EvidenceNode> nodes;
  std::vector<EvidenceEdge> edges;

  friend bool operator==(const EvidenceSubgraph&, const EvidenceSubgraph&) = default;
};

struct Citation {
  std::string source;
  std::pair<std::uint64_t, std::uint64_t> span;
  std::uint64_t node_id = 0;
  float confidence = 0.0f;

  friend bool operator==(const Citation&, const Citation&) = default;
};

struct Anchor {
  std::uint64_t node_id = 0;
  float score = 0.0f;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

struct ExpansionPath {
  std::uint64_t anchor_id = 0;
  std::uint64_t target_id = 0;
  std::vector<std::uint64_t> path;

  friend bool operator==(const ExpansionPath&, const ExpansionPath&) = default;
};

// A node left out of the evidence and why; without a node id, a note about the plan as a whole.
struct Exclusion {
  std::optional<std::uint64_t> node_id;
  std::string reason;

  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

struct ExplainPlan {
  std::vector<std::string> steps;
  SearchMode effective_search_mode = SearchMode::Local;  // the mode that ran
  std::vector<Anchor> anchors;
  std::vector<ExpansionPath> expansion_paths;
  std::vector<Exclusion> exclusions;

  friend bool operator==(const ExplainPlan&, const ExplainPlan&) = default;
};

// An error classification; the engine never sets one. Names as written: "INVALID_ARGUMENT",
// "NOT_FOUND", "PERMISSION_DENIED", "UNAUTHENTICATED", "RESOURCE_EXHAUSTED", "INTERNAL".
enum class QueryErrorCode : std::uint8_t {
  InvalidArgument = 0,
  NotFound,
  PermissionDenied,
  Unauthenticated,
  ResourceExhausted,
  Internal,
};

std::string_view name(QueryErrorCode code) noexcept;

struct QueryResponse {
  std::optional<std::string> answer;  // absent in evidence mode
  EvidenceSubgraph evidence;
  std::vector<Citation> citations;
  float groundedness = 0.0f;  // 0 to 1
  ExplainPlan explain;
  std::optional<std::string> model_id;     // the embedding model the query used
  std::optional<std::string> snapshot_id;  // the snapshot the query read
  std::optional<std::string> time_travel;  // the time-travel text of the query's snapshot context
  std::uint64_t latency_ms = 0;
  std::optional<QueryErrorCode> error_code;

  // The JSON form: one object per record with the field names as keys (byte order at every
  // level, as nlohmann::json keeps them); "answer", "model_id", "snapshot_id" and an exclusion's
  // "node_id" are null when absent, while "time_travel", "error_code" and the four provenance
  // fields are left out when absent; lists are arrays even when empty; "span" is [first, second];
  // a float becomes the double of the same value (NaN and infinities null), which
  // core::json::write_compact prints in its shortest form; modes and codes are their names.
  // Cannot fail.
  [[nodiscard]] nlohmann::json to_json_value() const;

  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

}  // namespace query::language
