// Tool calls a model wrote into its reply text (local models, and streams whose provider sent no
// structured calls), and the cleaning of reasoning markup that leaked into a reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/messages.hpp"

namespace gax_inference {

struct TextToolCalls {
  std::string text;  // the reply without its tool-call blocks, cleaned
  std::vector<ToolCall> tool_calls;
};

// Reads the "<tool_call>{...}</tool_call>" blocks of a reply (a JSON object with "name" and
// "arguments") as tool calls numbered "call_0", "call_1", ... and removes them; the rest is trimmed.
// Complete "<think>...</think>" sections and everything up to a stray closing "</think>" are
// removed either way. Never fails: a block that is not such an object is dropped without a call.
TextToolCalls parse_tool_calls(std::string_view text);

}  // namespace gax_inference
