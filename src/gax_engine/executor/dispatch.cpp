// One attempt of one action: state operations in-process, tool calls through the result cache,
// the rate limiter, the runtime's own tools, the host's executor and the built-in agent tools.
#include <fmt/format.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>

#include "gax_base/unicode.hpp"
#include "gax_engine/cache.hpp"
#include "gax_engine/executor/internal/builtin_routing.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/internal/capabilities.hpp"
#include "gax_engine/internal/rate_limit.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_engine/tools/internal/agent_basics.hpp"
#include "gax_engine/tools/internal/read_ledger.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {
namespace detail {

gax_json::Value params_object(const gax_ir::Action& action) {
  gax_json::Object o;
  o.reserve(action.parameters.size());
  for (const auto& [k, v] : action.parameters) o.emplace(k, v);
  return gax_json::Value(std::move(o));
}

}  // namespace detail

namespace {

using gax_base::debug_quoted;
using gax_json::debug_string;

DispatchFailure dispatch_failure(std::string message, std::optional<std::string> error_class = std::nullopt) {
  return DispatchFailure{gax_ir::ToolFailure{std::move(message), false}, false, std::move(error_class)};
}

// A refusal that another attempt would meet again (the same reported keys, the same capability
// set, the same non-canonical value): terminal, so the host tool is not run again for nothing.
DispatchFailure dispatch_refusal(std::string message, std::string error_class) {
  return DispatchFailure{gax_ir::ToolFailure{std::move(message), true}, false, std::move(error_class)};
}

std::string debug_key_set(const std::set<std::string>& keys) {
  std::string out = "{";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(k);
  }
  return out + "}";
}

const std::string* string_key(const gax_ir::Action& action) {
  auto it = action.parameters.find("key");
  if (it == action.parameters.end() || !it->second.is_string()) return nullptr;
  // boost::json::string is not std::string; keep a thread-local copy for the caller's use.
  thread_local std::string key;
  key.assign(it->second.get_string().data(), it->second.get_string().size());
  return &key;
}

std::optional<std::string> tenant_of(const std::optional<RuntimeScope>& scope) {
  if (scope && scope->tenant_id && !scope->tenant_id->empty()) return scope->tenant_id;
  return std::nullopt;
}

// A state operation or assertion: runs in-process without waiting. Kept out of the coroutine so
// that its locals do not enlarge the frame every tool call allocates.
std::expected<Value, DispatchFailure> dispatch_state_operation(const std::shared_ptr<gax_state::StateStore>& state,
                                                               const gax_ir::Action& action,
                                                               const std::optional<RuntimeScope>& scope) {
  using gax_ir::ActionType;
  const char* op = action.type == ActionType::state_write  ? "state_write"
                   : action.type == ActionType::state_read ? "state_read"
                                                           : "assertion";
  const std::string* key_ptr = string_key(action);
  if (!key_ptr) return std::unexpected(dispatch_failure(fmt::format("{} requires 'key' parameter", op)));
  const std::string key = *key_ptr;
  auto view = gax_state::ScopedStateView::create(state, tenant_of(scope));
  if (!view) return std::unexpected(dispatch_failure(fmt::format("{} failed: {}", op, view.error().message)));
  if (action.type == ActionType::state_write) {
    auto it = action.parameters.find("value");
    gax_json::Value value = it == action.parameters.end() ? gax_json::Value(nullptr) : it->second;
    auto written = view->set(key, std::move(value), action.id);
    if (!written)
      return std::unexpected(dispatch_failure(fmt::format("state_write failed: {}", written.error().message)));
    return gax_json::Value("written: " + key);
  }
  auto actual = view->get(key);
  if (action.type == ActionType::state_read) return actual ? std::move(*actual) : gax_json::Value(nullptr);
  auto eit = action.parameters.find("expected");
  gax_json::Value expected = eit == action.parameters.end() ? gax_json::Value(nullptr) : eit->second;
  gax_json::Value actual_v = actual ? std::move(*actual) : gax_json::Value(nullptr);
  if (!gax_json::equal(actual_v, expected)) {  // an integer never equals a float
    return std::unexpected(dispatch_failure(fmt::format("assertion failed: state['{}'] = {}, expected {}", key,
                                                        debug_string(actual_v), debug_string(expected))));
  }
  gax_json::Object out;
  out.emplace("asserted", key);
  out.emplace("value", std::move(actual_v));
  return gax_json::Value(std::move(out));
}

// The state changes a host tool reported: checked against the declared effects, the capability
// set and the canonical form, then written in one batch. Nothing is written unless every check
// passes. Kept out of the coroutine so that its locals do not enlarge every tool call's frame.
std::optional<DispatchFailure> apply_host_state_changes(const std::shared_ptr<gax_state::StateStore>& state,
                                                        const capabilities::CapabilitySet* caps,
                                                        const gax_ir::Action& action, const std::string& tool,
                                                        const ToolExecution& execution,
                                                        const std::optional<RuntimeScope>& scope) {
  std::set<std::string> declared;
  for (const auto& [k, v] : action.expected_effects) declared.insert(k);
  std::set<std::string> changed;
  for (const auto& [k, v] : execution.state_changes) changed.insert(k);
  if (declared != changed) {
    return dispatch_refusal(
        fmt::format("tool '{}' callback state_changes keys do not match action '{}': expected {}, got {}", tool,
                    action.id, debug_key_set(declared), debug_key_set(changed)),
        "validation");
  }
  // A host tool writes only keys the capability set allows, checked for every key before
  // anything is written.
  if (caps) {
    if (auto denied = capabilities::state_changes_denial(*caps, execution.state_changes)) {
      return dispatch_refusal(fmt::format("tool '{}' callback state_changes: {}", tool, *denied), "rejected_by_policy");
    }
  }
  auto canon = gax_proto::canonical::canonical_json(execution.output);
  if (!canon) {
    auto f =
        dispatch_refusal(fmt::format("tool output failed JCS/I-JSON validation after dispatch; external effect may "
                                     "have occurred and was not undone: {}",
                                     canon.error().message()),
                         "validation");
    f.integrity_failure = true;
    return f;
  }
  gax_json::Object changes_obj;
  for (const auto& [k, v] : execution.state_changes) changes_obj.emplace(k, v);
  auto canon_changes = gax_proto::canonical::canonical_json(changes_obj);
  if (!canon_changes) {
    return dispatch_refusal(fmt::format("tool '{}' callback state_changes failed JCS/I-JSON validation: {}", tool,
                                        canon_changes.error().message()),
                            "validation");
  }
  auto view = gax_state::ScopedStateView::create(state, tenant_of(scope));
  if (!view) return dispatch_failure(fmt::format("tool '{}' state write failed: {}", tool, view.error().message));
  std::vector<std::pair<std::string, gax_json::Value>> pairs(execution.state_changes.begin(),
                                                             execution.state_changes.end());
  // The map is already in ascending byte order of its keys.
  auto written = view->set_batch(std::move(pairs), action.id);
  if (!written) {
    return dispatch_failure(fmt::format("tool '{}' state write failed: {}", tool, written.error().message));
  }
  return std::nullopt;
}

// The host's executor, called in a coroutine of its own so that its locals stay out of the frame
// of every dispatch. Nothing when the host answers that it has no such tool.
//
// `params` is handed to the host; the caller keeps its own copy only when it still needs it: when
// the result cache keeps this tool's answers (`cached_params`, the parameters the call was looked
// up with), or to try the built-in tools after the host answered that it has no such tool (rebuilt
// from the action then).
Task<std::optional<std::expected<Value, DispatchFailure>>> call_host_tool(
    Runtime& rt, const std::shared_ptr<ToolExecutor>& exec, const gax_ir::Action& action, Value params,
    const Value* cached_params, const std::optional<std::string>& policy_session_id,
    const std::optional<RuntimeScope>& scope, std::uint32_t attempt, const std::string* params_json) {
  const std::string& tool = *action.tool;
  ToolCallContext ctx;
  ctx.action_id = action.id;
  ctx.timeout_ms = action.timeout_ms;
  ctx.session_id = policy_session_id;
  ctx.attempt = attempt;
  ctx.expected_effects = action.expected_effects;
  if (params_json != nullptr) ctx.params_json = *params_json;
  {
    GAX_READ_LOCK(g, rt.tool_schemas->lock);
    auto it = rt.tool_schemas->value.find(tool);
    if (it != rt.tool_schemas->value.end() && it->second.returns) ctx.returns = *it->second.returns;
  }
  std::string tool_name = tool;
  auto answer = co_await exec->execute_classified(std::move(tool_name), std::move(params), std::move(ctx));
  std::shared_ptr<const capabilities::CapabilitySet> caps;
  if (answer && !answer->state_changes.empty()) {
    GAX_READ_LOCK(g, rt.capabilities.lock);
    caps = rt.capabilities.value;
  }
  // A host that ignores cancellation answers after the attempt's time limit (or the run) gave up
  // on it: nothing of that answer is written or cached; the attempt loop reports the time-out.
  {
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
      co_return std::unexpected(dispatch_failure(fmt::format("tool '{}' answered after its call was cancelled", tool)));
    }
  }
  if (!answer) {
    const auto& f = answer.error();
    const bool unknown = !f.terminal && f.message.starts_with("unknown tool");
    if (unknown) co_return std::nullopt;
    co_return std::unexpected(DispatchFailure{f, false, std::nullopt});
  }
  ToolExecution& execution = *answer;
  if (!execution.state_changes.empty()) {
    if (auto refused = apply_host_state_changes(rt.state, caps.get(), action, tool, execution, scope)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  if (cached_params != nullptr) rt.result_cache->store(tool, *cached_params, execution.output);
  co_return std::move(execution.output);
}

// The built-in agent tools on the substrate, for a tool the host does not have.
Task<std::expected<Value, DispatchFailure>> call_agent_tool(Runtime& rt, const gax_ir::Action& action,
                                                            const Value& params,
                                                            const std::optional<std::string>& policy_session_id) {
  const std::string& tool = *action.tool;
  std::shared_ptr<substrate::Substrate> sub;
  {
    GAX_READ_LOCK(g, rt.substrate.lock);
    sub = rt.substrate.value;
  }
  auto ledger = rt.read_ledgers->ledger_for(policy_session_id ? std::optional<std::string_view>(*policy_session_id)
                                                              : std::nullopt);
  std::string tool_name = tool;
  gax_json::Value call_params = params;
  auto outcome =
      co_await tools::execute_inner(std::move(sub), std::move(tool_name), std::move(call_params), std::move(ledger));
  if (!outcome) co_return std::unexpected(dispatch_failure(fmt::format("no handler for tool '{}'", tool)));
  if (!*outcome) co_return std::unexpected(dispatch_failure(std::move(outcome->error())));
  rt.result_cache->store(tool, params, **outcome);
  co_return std::move(**outcome);
}

}  // namespace

Task<std::expected<Value, DispatchFailure>> Runtime::dispatch(const gax_ir::Action& action,
                                                              const std::optional<std::string>& policy_session_id,
                                                              const std::optional<RuntimeScope>& scope,
                                                              std::uint32_t attempt, const std::string* params_json) {
  using gax_ir::ActionType;
  if (action.type != ActionType::tool_call) co_return dispatch_state_operation(state, action, scope);

  // ---- tool_call ----
  if (!action.tool) co_return std::unexpected(dispatch_failure("tool_call has no tool"));
  const std::string& tool = *action.tool;
  gax_json::Value params = detail::params_object(action);

  if (action.invocation_mode != gax_ir::ToolInvocationMode::one_shot) {
    auto r = co_await dispatch_detached(*this, action, std::move(params));
    if (!r) co_return std::unexpected(DispatchFailure{std::move(r.error()), false, std::nullopt});
    co_return std::move(*r);
  }

  // The cache and the limiter answer without waiting in the common case.
  const bool caching = result_cache->lifetime(tool).has_value();
  if (caching) {
    if (auto cached = result_cache->lookup(tool, params)) co_return std::move(*cached);
  }

  if (!rate_limiter->try_acquire_now(tool)) co_await rate_limiter->acquire(tool);

  if (is_runtime_builtin_tool(*this, tool)) {
    auto r = co_await route_builtin_tool(*this, action, std::move(params));
    if (!r) co_return std::unexpected(DispatchFailure{std::move(r.error()), false, std::nullopt});
    co_return std::move(*r);
  }

  std::shared_ptr<ToolExecutor> exec;
  {
    GAX_MUTEX_LOCK(g, executor.lock);
    exec = executor.value;
  }
  if (exec) {
    // Without a cache entry to store, the host gets the parameters themselves, not a copy.
    std::optional<gax_json::Value> host_params;
    if (caching) host_params = params;
    auto call = call_host_tool(*this, exec, action, host_params ? std::move(*host_params) : std::move(params),
                               caching ? &params : nullptr, policy_session_id, scope, attempt, params_json);
    auto answer = co_await std::move(call);
    if (answer) co_return std::move(*answer);
    // The host has no such tool: try the built-in agent tools.
    if (!caching) params = detail::params_object(action);
  }
  co_return co_await call_agent_tool(*this, action, params, policy_session_id);
}

}  // namespace gax_engine::executor
