/*
 * Describes the single prompt the server offers and builds its text. prompt_list announces it with
 * one required argument named question. get_prompt checks that the request names that prompt and
 * supplies the question as a string. It then returns one user message whose text is the fixed
 * head, the question and the fixed tail joined.
 */
#include "mcp/protocol/prompts.h"

#include <utility>

namespace mcp::protocol {

namespace {
constexpr std::string_view kPromptName = "orbelanth_reasoning";
constexpr std::string_view kPromptHead = "Use orbelanth_query to investigate ";
constexpr std::string_view kPromptTail =
    ". Cite returned evidence and provenance, identify missing support, and use session working memory for "
    "intermediate reasoning.";
}  // namespace

std::string reasoning_prompt_text(std::string_view question) {
  std::string text;
  // Reserving the sum of the three sizes lets the appends below allocate only once.
  text.reserve(kPromptHead.size() + question.size() + kPromptTail.size());
  text.append(kPromptHead).append(question).append(kPromptTail);
  return text;
}

nlohmann::json prompt_list() {
  nlohmann::json argument{{"name", "question"}, {"required", true}};
  nlohmann::json prompt{{"name", kPromptName},
                        {"description", "Ground reasoning in GraphRAG evidence"},
                        {"arguments", nlohmann::json::array({std::move(argument)})}};
  return nlohmann::json{{"prompts", nlohmann::json::array({std::move(prompt)})}};
}

std::expected<nlohmann::json, RpcErrc> get_prompt(const nlohmann::json& params) {
  const auto name = params.find("name");
  // A missing or unknown prompt name gets the same error as a bad argument; there is no separate
  // not-found error.
  if (name == params.end() || *name != kPromptName) return std::unexpected(RpcErrc::InvalidPromptArguments);
  const auto arguments = params.find("arguments");
  if (arguments == params.end() || !arguments->is_object()) return std::unexpected(RpcErrc::InvalidPromptArguments);
  const auto question = arguments->find("question");
  if (question == arguments->end() || !question->is_string()) {
    return std::unexpected(RpcErrc::InvalidPromptArguments);
  }
  // The question is inserted as given, untrimmed and unescaped, so an empty string yields the head
  // and tail joined directly.
  nlohmann::json content{{"type", "text"}, {"text", reasoning_prompt_text(question->get_ref<const std::string&>())}};
  nlohmann::json message{{"role", "user"}, {"content", std::move(content)}};
  return nlohmann::json{{"description", "Evidence-backed reasoning"},
                        {"messages", nlohmann::json::array({std::move(message)})}};
}

}  // namespace mcp::protocol
