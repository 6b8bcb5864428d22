#include "gax_inference/internal/tool_call_text.hpp"

#include <gtest/gtest.h>

namespace gax_inference {
namespace {

TEST(ParseToolCalls, BlocksBecomeNumberedCallsAndLeaveTheText) {
  auto r = parse_tool_calls(
      "<think>plan</think>  Checking.\n<tool_call>{\"name\":\"a\",\"arguments\":{\"x\":1}}</tool_call>\n"
      "<tool_call>not json</tool_call><tool_call>{\"name\":\"b\",\"arguments\":\"{\\\"y\\\":2}\"}</tool_call>  ");
  EXPECT_EQ(r.text, "Checking.");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "call_0");
  EXPECT_EQ(r.tool_calls[0].name, "a");
  EXPECT_EQ(r.tool_calls[0].arguments.at("x"), gax_json::Value(1u));
  EXPECT_EQ(r.tool_calls[1].id, "call_1");
  EXPECT_EQ(r.tool_calls[1].arguments.at("y"), gax_json::Value(2u));
}

TEST(ParseToolCalls, ReasoningMarkupIsCleanedWithoutTrimming) {
  struct Case {
    std::string in, text;
  };
  for (const auto& c : {Case{" plain reply ", " plain reply "}, Case{"<think>a</think>b<think>c</think>d", "bd"},
                        Case{"leaked reasoning</think>Answer", "Answer"}, Case{"Answer<think>unfinished", "Answer"}}) {
    auto r = parse_tool_calls(c.in);
    EXPECT_EQ(r.text, c.text) << c.in;
    EXPECT_TRUE(r.tool_calls.empty());
  }
}

}  // namespace
}  // namespace gax_inference
