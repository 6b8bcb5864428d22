#include "gax_ir/tool_stream.hpp"

#include <gtest/gtest.h>

#include "gax_ir/internal/test_util.hpp"

namespace gax_ir {
namespace {

TEST(ToolStreamChunk, KindCodesAndTerminalChunks) {
  struct Case {
    ToolStreamChunk chunk;
    int kind;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {{ToolStreamChunk::Text{"partial"}}, 0, false},
      {{ToolStreamChunk::Json{gax_json::Object{{"line", 1}}}}, 1, false},
      {{ToolStreamChunk::Progress{0.5, "half"}}, 2, false},
      {{ToolStreamChunk::Result{gax_json::Value(42)}}, 3, true},
      {{ToolStreamChunk::Error{"boom"}}, 4, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chunk.kind(), c.kind);
    EXPECT_EQ(c.chunk.is_terminal(), c.terminal) << c.kind;
  }
  const ToolStreamEvent event{"h1", cases[4].chunk};
  EXPECT_EQ(std::get<ToolStreamChunk::Error>(event.chunk.data).message, "boom");
}

TEST(ToolInvocationMode, JsonNames) {
  EXPECT_EQ(gax_json::to_string(ToolInvocationMode::streaming), R"("streaming")");
  EXPECT_EQ(testing::read_ok<ToolInvocationMode>(R"("long_running")"), ToolInvocationMode::long_running);
  EXPECT_EQ(testing::read_ok<ToolInvocationMode>(R"({"one_shot":null})"), ToolInvocationMode::one_shot);
  EXPECT_EQ(testing::read_error<ToolInvocationMode>(R"("oneshot")"),
            "unknown variant `oneshot`, expected one of `one_shot`, `streaming`, `long_running`");
  EXPECT_EQ(to_string(ToolInvocationMode::one_shot), "one_shot");
}

}  // namespace
}  // namespace gax_ir
