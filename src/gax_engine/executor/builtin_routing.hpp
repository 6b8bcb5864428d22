// Tool calls the runtime answers itself: inference tools (with an engine attached),
// "messaging.send", "memory.consolidate", and detached streaming or long-running invocations.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_engine/runtime.hpp"

namespace gax_engine::executor {

// True when dispatch hands a one-shot call of this tool name to route_builtin_tool: the inference
// names with an engine attached, "messaging.send" and "memory.consolidate" always.
bool is_runtime_builtin_tool(const Runtime& rt, std::string_view tool);

// Answers a one-shot call routed here (after the cache lookup and the rate-limit token).
Task<std::expected<gax_json::Value, gax_ir::ToolFailure>> route_builtin_tool(const Runtime& rt,
                                                                           const gax_ir::Action& action,
                                                                           gax_json::Value params);

// A streaming or long-running call: rate limit, the executor's stream, a tool handle and its
// drain; answers {"status": "running", "tool_handle": id}.
Task<std::expected<gax_json::Value, gax_ir::ToolFailure>> dispatch_detached(const Runtime& rt,
                                                                          const gax_ir::Action& action,
                                                                          gax_json::Value params);

}  // namespace gax_engine::executor
