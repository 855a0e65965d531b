#include "mcp/tools/resources.h"

namespace mcp::tools {

using nlohmann::json;

json resource_list() {
  json communities{{"uri", "orbelanth://communities"},
                   {"name", "Tenant community summaries"},
                   {"mimeType", "application/json"}};
  return json{{"resources", json::array({std::move(communities)})}};
}

json resource_template_list() {
  json sessions{{"uriTemplate", "orbelanth://sessions/{session_id}"},
                {"name", "Owned session graph"},
                {"mimeType", "application/json"}};
  return json{{"resourceTemplates", json::array({std::move(sessions)})}};
}

json community_summary_json(const storage::community::CommunitySummary& summary) {
  json out = json::object();
  out["id"] = summary.id;
  out["level"] = summary.level;
  out["top_nodes"] = summary.top_nodes;
  out["text"] = summary.text;
  return out;
}

}  // namespace mcp::tools
