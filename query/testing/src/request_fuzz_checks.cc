/*
 * Runs arbitrary bytes through each stage in turn: JSON parsing, request decoding, validation,
 * planning, cache-key building and lexical features, then a response round-trip. A stage that
 * rightly rejects the input ends the check with true. A stage that breaks an expected rule ends it
 * with false.
 */
#include "query/testing/request_fuzz_checks.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json_text.h"
#include "query/engine/lexical_features.h"
#include "query/engine/planning/query_plan.h"
#include "query/engine/semantic_cache.h"
#include "query/language/query_request.h"
#include "query/language/query_response.h"

namespace query::testing {

bool request_handling_holds(std::span<const std::byte> bytes) {
  // The bytes are viewed as characters without copying; they need not be UTF-8 or null-terminated.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // This is the non-throwing overload: malformed text gives a discarded value instead of an
  // exception.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Input that is not JSON is an acceptable rejection, not a broken rule.
  if (value.is_discarded()) return true;
  auto request = language::QueryRequest::from_json_value(std::move(value));
  // A decoding rejection holds only when its message text is non-empty; the same goes for a
  // validation rejection below.
  if (!request) return !language::message(request.error()).empty();
  if (const auto invalid = request->validate()) return !language::message(*invalid).empty();
  if (request->top_k < 1 || request->top_k > language::kMaxTopK) return false;
  if (request->traversal.depth < 1 || request->traversal.depth > language::kMaxDepth) return false;

  const engine::planning::QueryPlan plan = engine::planning::plan_query(*request);
  if (plan.search_mode == language::SearchMode::Auto || plan.depth > language::kMaxDepth) return false;
  // The fixed position string "wal-lsn-0" only fills the argument; key building is exercised, not
  // compared across positions.
  const auto key = engine::SemanticCacheKey::create(*request, request->embedding_model_id(), "wal-lsn-0",
                                                    plan.search_mode);
  // Checks that the key's operator== is reflexive on the key just built.
  if (!(key == key)) return false;
  const std::string normalized = engine::normalize_query(request->query);
  (void)engine::lexical_features(normalized);

  language::QueryResponse response;
  response.answer = request->query;
  response.model_id = request->model_id;
  response.time_travel = request->time_travel;
  // The normalized query becomes a plan-level note, so the response carries a null node_id and
  // input-derived text.
  response.explain.exclusions.push_back({std::nullopt, normalized});
  const std::string written = core::json::write_compact(response.to_json_value());
  // Texts taken from the input (query, model id, time travel) must still give JSON that parses
  // back.
  return !nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false).is_discarded();
}

}  // namespace query::testing
