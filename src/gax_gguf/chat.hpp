// ChatML rendering of requests for local Qwen3 models, and reading tool calls back out of their
// text. A rendered prompt keeps apart the template's own text, whose control tokens the tokenizer
// recognises, and what users, tools and documents wrote, which is always tokenized as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/generate.hpp"
#include "gax_inference/messages.hpp"

namespace gax_gguf {

struct PromptPiece {
  std::string text;
  bool control = false;  // the template's text, or a prompt the caller wrote in ChatML itself
};

struct ChatPrompt {
  std::vector<PromptPiece> pieces;
  std::string text() const;
  void control(std::string_view s);
  void plain(std::string_view s);
};

// A prompt that already holds "<|im_start|>" is taken as the caller's own ChatML, unchanged.
ChatPrompt apply_chat_template(std::string_view prompt, const std::optional<std::string>& context,
                               gax_inference::ThinkingMode thinking);
// The whole conversation with its tools; a bare prompt goes through `apply_chat_template`.
ChatPrompt render_chat_prompt(const gax_inference::GenerateRequest& request);

struct ParsedToolCalls {
  std::string text;
  std::vector<gax_inference::ToolCall> calls;
};
ParsedToolCalls parse_tool_calls(std::string_view text);
std::string strip_leaked_reasoning(std::string_view text);

}  // namespace gax_gguf
