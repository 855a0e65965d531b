#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/protocol/rpc_error.h"

namespace mcp::protocol {

// "Use orbelanth_query to investigate " + question + ". Cite returned evidence ...": the question
// is inserted unchanged.
[[nodiscard]] std::string reasoning_prompt_text(std::string_view question);

// The "prompts/list" result: {"prompts": [the orbelanth_reasoning descriptor]}.
[[nodiscard]] nlohmann::json prompt_list();

// The "prompts/get" result for its parameters object: "name" must be "orbelanth_reasoning" and
// "arguments" an object with a string "question", else InvalidPromptArguments. The result holds one
// user message whose text is the reasoning prompt for that question.
[[nodiscard]] std::expected<nlohmann::json, RpcErrc> get_prompt(const nlohmann::json& params);

}  // namespace mcp::protocol
