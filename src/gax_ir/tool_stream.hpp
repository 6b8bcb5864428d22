// How a tool is invoked, and the chunks a streaming or long-running tool sends back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gax_json/value.hpp"

namespace gax_ir {
inline namespace tool_stream {

enum class ToolInvocationMode { one_shot, streaming, long_running };

// "one_shot", "streaming", "long_running".
std::string_view to_string(ToolInvocationMode mode);

// One piece of a streaming tool's output. The kind codes are fixed: 0 text, 1 JSON value,
// 2 progress (a number with an optional text), 3 the final result, 4 the error. Kinds 3 and 4
// end the stream.
struct ToolStreamChunk {
  struct Text {
    std::string text;
  };
  struct Json {
    gax_json::Value value;
  };
  struct Progress {
    double value = 0.0;
    std::optional<std::string> message;
  };
  struct Result {
    gax_json::Value value;
  };
  struct Error {
    std::string message;
  };
  std::variant<Text, Json, Progress, Result, Error> data;

  int kind() const { return static_cast<int>(data.index()); }
  bool is_terminal() const { return kind() >= 3; }
};

// What the tool-handle registry broadcasts for every stored chunk.
struct ToolStreamEvent {
  std::string handle_id;
  ToolStreamChunk chunk;
};

}  // namespace tool_stream
}  // namespace gax_ir

GAX_JSON_DECLARE(gax_ir::ToolInvocationMode)
