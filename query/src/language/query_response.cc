/*
 * Turns a query response into an nlohmann::json value. to_json_value builds the evidence nodes,
 * edges and citations as arrays through the helpers, adds the explain plan, and then puts the
 * object together. Every float goes through float_value, so a non-finite value comes out as null.
 * Absent optional texts become explicit nulls, provenance keeps only the keys that are set, and
 * time_travel and error_code appear only when present. name maps error codes to upper-case strings
 * and falls back to "INTERNAL".
 */
#include "query/language/query_response.h"

#include <cmath>

namespace query::language {

namespace {

using Json = nlohmann::json;

// The double of exactly the float's value; NaN and infinities have no JSON number.
Json float_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  // Widening float to double is exact, so the JSON carries the float's own binary value: 0.1f is
  // written as 0.100000001490116..., not 0.1.
  return static_cast<double>(f);
}

// An unset optional becomes JSON null rather than a missing key, so the key always appears in the
// output.
Json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Unlike optional_text, this drops unset fields entirely, so a Provenance with nothing set is
// written as {}.
Json provenance_value(const Provenance& p) {
  Json out = Json::object();
  if (p.source) out["source"] = *p.source;
  if (p.extraction_model_id) out["extraction_model_id"] = *p.extraction_model_id;
  if (p.snapshot_id) out["snapshot_id"] = *p.snapshot_id;
  if (p.ingested_at) out["ingested_at"] = *p.ingested_at;
  return out;
}

// All six keys are always written; only score and confidence can be null, and only when they are
// non-finite.
Json node_value(const EvidenceNode& n) {
  return Json{{"id", n.id},
              {"data", n.data},
              {"score", float_value(n.score)},
              {"hop", n.hop},
              {"provenance", provenance_value(n.provenance)},
              {"confidence", float_value(n.confidence)}};
}

Json edge_value(const EvidenceEdge& e) {
  return Json{{"source", e.source},
              {"target", e.target},
              {"relation", e.relation},
              {"weight", float_value(e.weight)},
              {"provenance", provenance_value(e.provenance)},
              {"confidence", float_value(e.confidence)}};
}

Json explain_value(const ExplainPlan& plan) {
  Json anchors = Json::array();
  // Anchors are written in plan order as {node_id, score}.
  for (const Anchor& a : plan.anchors) anchors.push_back(Json{{"node_id", a.node_id}, {"score", float_value(a.score)}});
  Json paths = Json::array();
  for (const ExpansionPath& p : plan.expansion_paths) {
    paths.push_back(Json{{"anchor_id", p.anchor_id}, {"target_id", p.target_id}, {"path", p.path}});
  }
  Json exclusions = Json::array();
  for (const Exclusion& x : plan.exclusions) {
    // An exclusion without a node id is a plan-level note, written with node_id null so the key is
    // still present.
    exclusions.push_back(Json{{"node_id", x.node_id ? Json(*x.node_id) : Json(nullptr)}, {"reason", x.reason}});
  }
  // The search mode is written as its name string, not as an enum number.
  return Json{{"steps", plan.steps},
              {"effective_search_mode", name(plan.effective_search_mode)},
              {"anchors", std::move(anchors)},
              {"expansion_paths", std::move(paths)},
              {"exclusions", std::move(exclusions)}};
}

}  // namespace

std::string_view name(QueryErrorCode code) noexcept {
  switch (code) {
    case QueryErrorCode::InvalidArgument: return "INVALID_ARGUMENT";
    case QueryErrorCode::NotFound: return "NOT_FOUND";
    case QueryErrorCode::PermissionDenied: return "PERMISSION_DENIED";
    case QueryErrorCode::Unauthenticated: return "UNAUTHENTICATED";
    case QueryErrorCode::ResourceExhausted: return "RESOURCE_EXHAUSTED";
    case QueryErrorCode::Internal: return "INTERNAL";
  }
  // A value outside the listed enumerators, such as one cast from an integer, falls through the
  // switch and is reported as INTERNAL.
  return "INTERNAL";
}

Json QueryResponse::to_json_value() const {
  Json nodes = Json::array();
  for (const EvidenceNode& n : evidence.nodes) nodes.push_back(node_value(n));
  Json edges = Json::array();
  for (const EvidenceEdge& e : evidence.edges) edges.push_back(edge_value(e));
  Json cites = Json::array();
  for (const Citation& c : citations) {
    // The span pair becomes a two-element array, so a span (3, 7) is written as [3, 7].
    cites.push_back(Json{{"source", c.source},
                         {"span", Json::array({c.span.first, c.span.second})},
                         {"node_id", c.node_id},
                         {"confidence", float_value(c.confidence)}});
  }
  Json out = Json::object();
  // answer, model_id and snapshot_id are always present (null when unset), while time_travel and
  // error_code are left out when unset.
  out["answer"] = optional_text(answer);
  out["evidence"] = Json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
  out["citations"] = std::move(cites);
  out["groundedness"] = float_value(groundedness);
  out["explain"] = explain_value(explain);
  out["model_id"] = optional_text(model_id);
  out["snapshot_id"] = optional_text(snapshot_id);
  if (time_travel) out["time_travel"] = *time_travel;
  // latency_ms is written as-is, with no null case.
  out["latency_ms"] = latency_ms;
  if (error_code) out["error_code"] = name(*error_code);
  return out;
}

}  // namespace query::language
