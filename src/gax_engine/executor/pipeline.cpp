// The pipeline of one action: its span, the capability, validation, policy and idempotency-cache
// gates, its attempts, and the store of a successful idempotent result.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gax_base/time.hpp"
#include "gax_engine/internal/capabilities.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_policy/policy.hpp"
#include "gax_memory/log.hpp"
#include "gax_state/state_store.hpp"
#include "gax_validator/validator.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventKind;
using gax_json::Value;

std::optional<gax_eventlog::SpanStatus> span_status(gax_ir::ActionStatus s) {
  switch (s) {
    case gax_ir::ActionStatus::succeeded: return gax_eventlog::SpanStatus::ok;
    case gax_ir::ActionStatus::rejected:
    case gax_ir::ActionStatus::failed: return gax_eventlog::SpanStatus::error;
    default: return std::nullopt;
  }
}

// The capability, validation and policy gates of one action: the rejected outcome (its event
// recorded), or nothing when the action passes. A coroutine of its own, so that the gates' locals
// stay out of the frame of every action's pipeline.
Task<std::optional<ActionOutcome>> action_gates(Runtime& rt, const gax_ir::Action& action,
                                                const std::string& proposal_id,
                                                const std::optional<std::string>& policy_session_id) {
  // Records a rejection at one of the first three stages.
  auto reject = [&](EventKind kind, std::string_view stage, const std::string& message) {
    rt.log->value.append(kind, action.id, proposal_id, action_outcome_data(stage, message, false, std::nullopt));
    return ActionOutcome{rejected_result(action.id, message), 0, false, std::nullopt};
  };

  // 1. Capability set (held until its rejection is recorded).
  {
    GAX_READ_LOCK(caps_guard, rt.capabilities.lock);
    if (const auto& caps = rt.capabilities.value) {
      auto denied = capabilities::action_denial(*caps, action);
      if (denied) {
        GAX_MUTEX_LOCK(g, rt.log->lock);
        co_return reject(EventKind::action_rejected, "capability", *denied);
      }
    }
  }

  // 2. Validation.
  {
    gax_validator::ValidationResult v;
    {
      GAX_READ_LOCK(g, rt.tool_schemas->lock);
      v = gax_validator::validate_action(action, *rt.state, rt.tool_schemas->value);
    }
    if (!v.errors.empty()) {
      std::string message;
      for (std::size_t i = 0; i < v.errors.size(); ++i) {
        if (i) message += "; ";
        message += v.errors[i].message;
      }
      GAX_MUTEX_LOCK(g, rt.log->lock);
      co_return reject(EventKind::action_rejected, "validation", message);
    }
  }

  // 3. Policy: the default engine, then the session's.
  {
    std::vector<gax_policy::PolicyViolation> violations;
    {
      GAX_READ_LOCK(g, rt.policies->lock);
      violations = rt.policies->value.check(action, *rt.state);
    }
    std::optional<std::string> message;
    if (policy_session_id) {
      SharedPolicyEngine engine;
      {
        GAX_READ_LOCK(g, rt.session_policies->lock);
        auto it = rt.session_policies->value.find(*policy_session_id);
        if (it != rt.session_policies->value.end()) engine = it->second;
      }
      if (!engine) {
        message = fmt::format(
            "unknown session id '{}' — open one via Runtime::open_session before executing under a session",
            *policy_session_id);
      } else {
        GAX_READ_LOCK(g, engine->lock);
        auto more = engine->value.check(action, *rt.state);
        violations.insert(violations.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    }
    if (!message && !violations.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i) joined += "; ";
        joined += fmt::format("policy '{}': {}", violations[i].rule, violations[i].message);
      }
      message = std::move(joined);
    }
    if (message) {
      GAX_MUTEX_LOCK(g, rt.log->lock);
      co_return reject(EventKind::policy_violation, "policy", *message);
    }
  }

  co_return std::nullopt;
}

// The result of an action answered from the idempotency cache.
gax_ir::ActionResult cached_result(const gax_ir::Action& action, const gax_ir::ActionResult& stored) {
  gax_ir::ActionResult r;
  r.action_id = action.id;
  r.status = stored.status;
  r.output = stored.output;
  r.error = stored.error;
  r.terminal = stored.terminal;
  r.duration_ms = 0.0;
  r.timestamp = gax_base::now_utc();
  return r;
}

}  // namespace

Task<ActionOutcome> Runtime::process_action(const gax_ir::Action& action, const std::string& proposal_id,
                                            const std::string& trace_id,
                                            const std::optional<std::string>& parent_span_id,
                                            const std::optional<std::string>& policy_session_id,
                                            const std::optional<RuntimeScope>& scope) {
  gax_eventlog::EventData attrs;
  attrs.emplace("action_id", Value(action.id));
  if (action.tool) attrs.emplace("tool", Value(*action.tool));
  std::string span_id;
  {
    GAX_MUTEX_LOCK(g, log->lock);
    span_id = log->value.begin_span(std::string("action.") + std::string(gax_ir::to_string(action.type)), trace_id,
                                    parent_span_id, std::move(attrs));
  }
  static const auto logger = gax_memory::logger(gax_base::log_target::engine_executor);
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("action.process action_id={} action_type={} tool={}", action.id, gax_ir::debug_name(action.type),
                  action.tool ? *action.tool : std::string("none"));
  }
  ActionOutcome out = co_await process_action_inner(action, proposal_id, policy_session_id, scope);
  {
    GAX_MUTEX_LOCK(g, log->lock);
    log->value.end_span(span_id, span_status(out.result.status));
  }
  co_return out;
}

Task<ActionOutcome> Runtime::process_action_inner(const gax_ir::Action& action, const std::string& proposal_id,
                                                  const std::optional<std::string>& policy_session_id,
                                                  const std::optional<RuntimeScope>& scope) {
  // 1-3. Capability set, validation, policy.
  {
    auto rejected = co_await action_gates(*this, action, proposal_id, policy_session_id);
    if (rejected) co_return std::move(*rejected);
  }

  // 4. Idempotency cache.
  const bool cacheable = action.idempotent && action.invocation_mode == gax_ir::ToolInvocationMode::one_shot;
  if (cacheable) {
    const std::string key = idempotency_key(action, scope);
    GAX_MUTEX_LOCK(map_guard, idempotency_map.lock);
    auto it = idempotency_map.value.find(key);
    if (it != idempotency_map.value.end()) {
      const gax_ir::ActionResult& stored = it->second;
      GAX_MUTEX_LOCK(g, log->lock);
      gax_eventlog::EventData d;
      d.emplace("cached_action_id", Value(stored.action_id));
      d.emplace("attempted", Value(false));
      d.emplace("stage", Value("idempotency_cache"));
      log->value.append(EventKind::action_deduplicated, action.id, proposal_id, std::move(d));
      co_return ActionOutcome{cached_result(action, stored), 0, false, std::nullopt};
    }
  }

  // 5. Admitted.
  {
    GAX_MUTEX_LOCK(g, log->lock);
    log->value.append(EventKind::action_validated, action.id, proposal_id, {});
  }

  // 6. Attempts.
  ActionOutcome out = co_await execute_with_retry(action, proposal_id, policy_session_id, scope);

  // 7. Result store.
  if (cacheable && out.result.status == gax_ir::ActionStatus::succeeded) {
    std::string key = idempotency_key(action, scope);
    {
      GAX_MUTEX_LOCK(g, idempotency_map.lock);
      idempotency_map.value.insert_or_assign(key, out.result);
    }
    co_await journal_idempotency(*this, std::move(key), out.result);
  }

  static const auto logger = gax_memory::logger(gax_base::log_target::engine_executor);
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("action completed status={} duration_ms={}", gax_ir::debug_name(out.result.status),
                  out.result.duration_ms ? fmt::format("{}", *out.result.duration_ms) : std::string("none"));
  }
  co_return out;
}

}  // namespace gax_engine::executor
