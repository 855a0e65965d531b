/*
 * Checks that the reasoning prompt is its two fixed pieces joined around the question, untrimmed
 * when the question is empty, and that get_prompt puts exactly that text in its first message.
 */
#include "mcp/protocol/prompts.h"

#include <gtest/gtest.h>

namespace mcp::protocol {
namespace {

TEST(Prompts, EmptyQuestionJoinsTheTwoFixedPieces) {
  EXPECT_EQ(reasoning_prompt_text(""),
            "Use orbelanth_query to investigate . Cite returned evidence and provenance, identify missing support, "
            "and use session working memory for intermediate reasoning.");
  const auto result = get_prompt(nlohmann::json::parse(R"({"name":"orbelanth_reasoning","arguments":{"question":""}})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["messages"][0]["content"]["text"], reasoning_prompt_text(""));
}

}  // namespace
}  // namespace mcp::protocol
