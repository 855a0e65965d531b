/*
 * Checks that tool_result writes a value as text with the shortest round-trip doubles, 1.0 kept
 * for whole numbers, exponent form for very small or large values, invalid UTF-8 replaced, and
 * isError false.
 */
#include "mcp/tools/call_tool.h"

#include <limits>

#include <gtest/gtest.h>

namespace mcp::tools {
namespace {

TEST(ToolResult, WritesTheValueWithShortestFloats) {
  // 0.6f widened to double is not 0.6, so its shortest form shows the float rounding.
  const nlohmann::json value = {{"groundedness", static_cast<double>(0.6f)},
                                {"small", static_cast<double>(1e-7)},
                                {"large", static_cast<double>(std::numeric_limits<float>::max())},
                                {"whole", 1.0},
                                {"name", "x\xFFy"}};
  const nlohmann::json result = tool_result(ToolOutcome(value));
  EXPECT_EQ(result["content"][0]["text"],
            "{\"groundedness\":0.6000000238418579,\"large\":3.4028234663852886e38,\"name\":\"x\xEF\xBF\xBDy\","
            "\"small\":1e-7,\"whole\":1.0}");
  EXPECT_EQ(result["isError"], false);
}

}  // namespace
}  // namespace mcp::tools
