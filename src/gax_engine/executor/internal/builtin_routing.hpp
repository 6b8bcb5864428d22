// Tool calls the runtime answers itself: inference tools (with an engine attached),
// "messaging.send", "memory.consolidate", and detached streaming or long-running invocations.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_engine/tools/internal/messaging.hpp"
#include "gax_eventlog/event.hpp"
#include "gax_memory/engine.hpp"

namespace gax_engine::executor {

inline constexpr std::string_view kMessagingSend = "messaging.send";
inline constexpr std::string_view kMemoryConsolidate = "memory.consolidate";
inline constexpr std::string_view kMessagingNotConfigured =
    "messaging.send: messaging is not configured on this runtime — attach a message sink via "
    "Runtime::with_message_sink";
inline constexpr std::string_view kConsolidateWithoutMemory =
    "memory.consolidate requires roderor (attach with with_learning)";

// "infer", "infer.grounded", "embed", "classify", "transcribe", "synthesize": the names answered by
// an attached inference engine. Without an engine they are ordinary tool names.
bool is_inference_tool(std::string_view tool);

// True when dispatch hands a one-shot call of this tool name to route_builtin_tool: the inference
// names with an engine attached, "messaging.send" and "memory.consolidate" always.
bool is_runtime_builtin_tool(const Runtime& rt, std::string_view tool);

// The answer of "messaging.send": "channel", "deduplicated" and "message_id" (null when the sink
// gave none), members in key order.
gax_json::Value receipt_value(const tools::MessageReceipt& receipt);
// The events of one consolidation pass, in order: consolidated (the report's counts and
// "domains_evolved"), then one candidate_promoted and one candidate_rejected per name.
std::vector<std::pair<gax_eventlog::EventKind, gax_eventlog::EventData>> consolidation_events(
    const gax_memory::ConsolidationReport& report);

// Answers a one-shot call routed here (after the cache lookup and the rate-limit token). Inference
// answers are stored in the result cache under `params` as given (the lookup's parameters), not
// under the copy that carries the memory context. Every failure here is non-terminal.
Task<std::expected<gax_json::Value, gax_ir::ToolFailure>> route_builtin_tool(const Runtime& rt,
                                                                             const gax_ir::Action& action,
                                                                             gax_json::Value params);

// A streaming or long-running call: rate limit, the executor's stream, a tool handle and its
// drain; answers {"status": "running", "tool_handle": id}.
Task<std::expected<gax_json::Value, gax_ir::ToolFailure>> dispatch_detached(const Runtime& rt,
                                                                            const gax_ir::Action& action,
                                                                            gax_json::Value params);

}  // namespace gax_engine::executor
