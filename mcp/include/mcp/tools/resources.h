#pragma once

#include <nlohmann/json.hpp>

#include "storage/community/community_summary.h"

namespace mcp::tools {

// The "resources/list" result: {"resources": [the "orbelanth://communities" descriptor]}.
[[nodiscard]] nlohmann::json resource_list();

// The "resources/templates/list" result: {"resourceTemplates": [the session graph template]}.
[[nodiscard]] nlohmann::json resource_template_list();

// One community summary as the communities resource writes it: {"id", "level", "text",
// "top_nodes"}; its log range is left out.
[[nodiscard]] nlohmann::json community_summary_json(const storage::community::CommunitySummary& summary);

}  // namespace mcp::tools
