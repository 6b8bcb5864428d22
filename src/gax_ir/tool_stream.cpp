#include "gax_ir/tool_stream.hpp"

#include "gax_json/record.hpp"

namespace gax_ir {
inline namespace tool_stream {

std::string_view to_string(ToolInvocationMode mode) {
  switch (mode) {
    case ToolInvocationMode::one_shot: return "one_shot";
    case ToolInvocationMode::streaming: return "streaming";
    case ToolInvocationMode::long_running: return "long_running";
  }
  return {};
}

}  // namespace tool_stream
}  // namespace gax_ir

GAX_JSON_ENUM(gax_ir::ToolInvocationMode, "ToolInvocationMode", (gax_ir::ToolInvocationMode::one_shot, "one_shot"),
              (gax_ir::ToolInvocationMode::streaming, "streaming"),
              (gax_ir::ToolInvocationMode::long_running, "long_running"))
