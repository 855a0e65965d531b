#pragma once

#include <vector>

#include "query/language/query_response.h"

namespace query::engine::planning {

// One citation per distinct provenance source, from the first evidence node carrying it, in
// evidence order: source, span (0, byte length of the node's data), node id and the node's
// confidence. Nodes without a source are skipped.
std::vector<language::Citation> build_citations(const std::vector<language::EvidenceNode>& nodes);

}  // namespace query::engine::planning
