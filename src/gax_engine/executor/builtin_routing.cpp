#include "gax_engine/executor/internal/builtin_routing.hpp"

#include <array>
#include <utility>

#include "gax_engine/cache.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/internal/rate_limit.hpp"
#include "gax_engine/tools/internal/messaging.hpp"
#include "gax_engine/tools/internal/tool_handles.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_memory/engine.hpp"

namespace gax_engine::executor {
namespace {

using gax_ir::ToolFailure;

constexpr std::array<std::string_view, 6> kInferenceTools = {"infer",    "infer.grounded", "embed",
                                                             "classify", "transcribe",     "synthesize"};

ToolFailure tool_failure(std::string message) { return ToolFailure{std::move(message), false}; }

}  // namespace

bool is_inference_tool(std::string_view tool) {
  for (auto name : kInferenceTools) {
    if (name == tool) return true;
  }
  return false;
}

bool is_runtime_builtin_tool(const Runtime& rt, std::string_view tool) {
  if (tool == kMessagingSend || tool == kMemoryConsolidate) return true;
  return rt.inference != nullptr && is_inference_tool(tool);
}

gax_json::Value receipt_value(const tools::MessageReceipt& receipt) {
  gax_json::Value v = receipt.to_json();
  // The answer always names the message id, null when the sink gave none.
  if (v.is_object() && !v.as_object().contains("message_id")) v.as_object()["message_id"] = nullptr;
  return gax_json::sorted(v);
}

std::vector<std::pair<gax_eventlog::EventKind, gax_eventlog::EventData>> consolidation_events(
    const gax_memory::ConsolidationReport& report) {
  std::vector<std::pair<gax_eventlog::EventKind, gax_eventlog::EventData>> events;
  gax_eventlog::EventData data;
  data["expired_pruned"] = report.expired_pruned;
  data["superseded_gc"] = report.superseded_gc;
  data["stale_embeddings_removed"] = report.stale_embeddings_removed;
  data["nodes_embedded"] = report.nodes_embedded;
  data["total_nodes"] = report.total_nodes;
  data["total_edges"] = report.total_edges;
  gax_json::Array domains;
  for (const auto& d : report.domains_evolved) domains.emplace_back(d);
  data["domains_evolved"] = std::move(domains);
  events.emplace_back(gax_eventlog::EventKind::consolidated, std::move(data));
  auto candidate = [](const std::string& name) {
    gax_eventlog::EventData d;
    d["candidate"] = gax_json::Value(name);
    return d;
  };
  for (const auto& name : report.candidates_promoted) {
    events.emplace_back(gax_eventlog::EventKind::candidate_promoted, candidate(name));
  }
  for (const auto& name : report.candidates_rejected) {
    events.emplace_back(gax_eventlog::EventKind::candidate_rejected, candidate(name));
  }
  return events;
}

namespace {

Task<std::expected<gax_json::Value, ToolFailure>> route_inference(const Runtime& rt, const std::string& tool,
                                                                  gax_json::Value params) {
  gax_json::Value effective = params;
  if ((tool == "infer" || tool == "infer.grounded") && rt.roderor && params.is_object()) {
    const auto* prompt = params.as_object().if_contains("prompt");
    if (prompt != nullptr && prompt->is_string()) {
      std::string context;
      {
        GAX_MUTEX_LOCK(g, rt.roderor->lock);
        if (rt.roderor->value) {
          auto build = rt.roderor->value->build_context(std::string(prompt->get_string()));
          context = co_await std::move(build);
        }
      }
      if (!context.empty()) effective.as_object()["context"] = gax_json::Value(context);
    }
  }
  const std::string engine_tool = tool == "infer.grounded" ? "infer" : tool;
  auto call = rt.inference->execute_tool(engine_tool, effective);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(tool_failure(answer.error().message()));
  // Stored under the parameters dispatch looked the call up with, so the entry can answer it.
  rt.result_cache->store(tool, params, *answer);
  co_return std::move(*answer);
}

Task<std::expected<gax_json::Value, ToolFailure>> route_messaging(const Runtime& rt, const gax_json::Value& params) {
  if (!rt.message_sink) co_return std::unexpected(tool_failure(std::string(kMessagingNotConfigured)));
  auto message = tools::OutboundMessage::from_tool_params(params);
  if (!message) co_return std::unexpected(tool_failure(std::move(message.error())));
  auto send = rt.message_sink->send(std::move(*message));
  auto receipt = co_await std::move(send);
  if (!receipt) co_return std::unexpected(tool_failure(std::move(receipt.error())));
  co_return receipt_value(*receipt);
}

Task<std::expected<gax_json::Value, ToolFailure>> route_consolidation(const Runtime& rt) {
  if (!rt.roderor) co_return std::unexpected(tool_failure(std::string(kConsolidateWithoutMemory)));
  gax_memory::ConsolidationReport report;
  {
    GAX_MUTEX_LOCK(g, rt.roderor->lock);
    if (!rt.roderor->value) co_return std::unexpected(tool_failure(std::string(kConsolidateWithoutMemory)));
    auto pass = rt.roderor->value->consolidate();
    report = co_await std::move(pass);
  }
  // The memory engine is released before the event log is taken.
  auto events = consolidation_events(report);
  {
    GAX_MUTEX_LOCK(g, rt.log->lock);
    for (auto& [kind, data] : events) rt.log->value.append(kind, std::nullopt, std::nullopt, std::move(data));
  }
  co_return report.to_value();
}

}  // namespace

Task<std::expected<gax_json::Value, ToolFailure>> route_builtin_tool(const Runtime& rt, const gax_ir::Action& action,
                                                                     gax_json::Value params) {
  const std::string tool = action.tool.value_or("");
  if (tool == kMessagingSend) {
    auto r = route_messaging(rt, params);
    co_return co_await std::move(r);
  }
  if (tool == kMemoryConsolidate) {
    auto r = route_consolidation(rt);
    co_return co_await std::move(r);
  }
  if (rt.inference && is_inference_tool(tool)) {
    auto r = route_inference(rt, tool, std::move(params));
    co_return co_await std::move(r);
  }
  co_return std::unexpected(tool_failure("no handler for tool '" + tool + "'"));
}

Task<std::expected<gax_json::Value, ToolFailure>> dispatch_detached(const Runtime& rt, const gax_ir::Action& action,
                                                                    gax_json::Value params) {
  const std::string tool = action.tool.value_or("");
  auto token = rt.rate_limiter->acquire(tool);
  co_await std::move(token);
  std::shared_ptr<ToolExecutor> exec;
  {
    GAX_MUTEX_LOCK(g, rt.executor.lock);
    exec = rt.executor.value;
  }
  if (!exec)
    co_return std::unexpected(tool_failure("tool '" + tool + "': detached invocation requires a tool executor"));
  auto start = exec->execute_stream(tool, std::move(params), action.id);
  auto receiver = co_await std::move(start);
  if (!receiver) co_return std::unexpected(tool_failure(std::move(receiver.error())));
  // Registration reaps handles that finished long enough ago, then adds this one.
  auto reg = rt.tool_handles->register_handle(tool, action.id);
  auto [handle_id, cancel] = co_await std::move(reg);
  tools::spawn_drain(rt.tool_handles, handle_id, std::move(*receiver), cancel);
  gax_json::Object answer;
  answer["status"] = "running";
  answer["tool_handle"] = gax_json::Value(handle_id);
  co_return gax_json::Value(std::move(answer));
}

}  // namespace gax_engine::executor
