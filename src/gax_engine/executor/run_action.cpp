// run_action: the pipeline of one action. Its event-log and diagnostic spans, the capability,
// validation and policy gates, the idempotency cache, its attempts (run_attempts), and the store
// of a successful idempotent result.
#include <fmt/format.h>

#include "gax_base/time.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/diagnostics.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/internal/capabilities.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_policy/policy.hpp"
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
    return ActionOutcome{rejected_result(action.id, message, rt.clock->utc_now()), 0, false, false};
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
        message =
            fmt::format("unknown session id '{}' — open one via Runtime::open_session before executing under a session",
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
gax_ir::ActionResult cached_result(const gax_ir::Action& action, const gax_ir::ActionResult& stored,
                                   gax_base::Timestamp at) {
  gax_ir::ActionResult r;
  r.action_id = action.id;
  r.status = stored.status;
  r.output = stored.output;
  r.error = stored.error;
  r.terminal = stored.terminal;
  r.duration_ms = 0.0;
  r.timestamp = at;
  return r;
}

// The idempotency cache: the earlier result of the same call (its action_deduplicated event
// recorded), or nothing.
Task<std::optional<ActionOutcome>> cached_outcome(Runtime& rt, const gax_ir::Action& action, const ActionContext& ctx) {
  const std::string key = idempotency_key(action, ctx.scope);
  GAX_MUTEX_LOCK(map_guard, rt.idempotency_map.lock);
  const gax_ir::ActionResult* stored = rt.idempotency_map.value.find(key);
  if (stored == nullptr) co_return std::nullopt;
  GAX_MUTEX_LOCK(g, rt.log->lock);
  gax_eventlog::EventData d;
  d.emplace("cached_action_id", Value(stored->action_id));
  d.emplace("attempted", Value(false));
  d.emplace("stage", Value("idempotency_cache"));
  rt.log->value.append(EventKind::action_deduplicated, action.id, ctx.proposal_id, std::move(d));
  co_return ActionOutcome{cached_result(action, *stored, rt.clock->utc_now()), 0, false, false};
}

// The result store: a successful idempotent result answers later identical calls, in memory and
// in the journal.
Task<void> store_result(Runtime& rt, const gax_ir::Action& action, const ActionContext& ctx,
                        const gax_ir::ActionResult& result) {
  std::string key = idempotency_key(action, ctx.scope);
  {
    GAX_MUTEX_LOCK(g, rt.idempotency_map.lock);
    rt.idempotency_map.value.insert_or_assign(key, result);
  }
  co_await journal_idempotency(rt, std::move(key), result);
}

// The diagnostic span of one action, inside the run's.
LogSpan action_log_span(const gax_ir::Action& action, const ActionContext& ctx) {
  if (!diagnostics::info_enabled()) return LogSpan{};
  return diagnostics::open_span(
      &ctx.log_span, "action.process",
      fmt::format("action_id={} action_type={} tool={}", diagnostics::field(action.id), gax_ir::debug_name(action.type),
                  action.tool ? diagnostics::field(*action.tool) : "none"));
}

void record_completion(const LogSpan& span, const gax_ir::ActionResult& result) {
  if (!span.active()) return;
  diagnostics::record(span,
                      fmt::format("action completed status={} duration_ms={}", gax_ir::debug_name(result.status),
                                  result.duration_ms ? fmt::format("{}", *result.duration_ms) : std::string("none")));
}

// Gates, cache, attempts and result store, in that order; the first stage that answers ends it.
Task<ActionOutcome> run_stages(Runtime& rt, const gax_ir::Action& action, const ActionContext& ctx,
                               const LogSpan& span) {
  // 1-3. Capability set, validation, policy.
  {
    auto rejected = co_await action_gates(rt, action, ctx.proposal_id, ctx.policy_session_id);
    if (rejected) co_return std::move(*rejected);
  }
  // 4. Idempotency cache.
  const bool cacheable = action.idempotent && action.invocation_mode == gax_ir::ToolInvocationMode::one_shot;
  if (cacheable) {
    auto cached = co_await cached_outcome(rt, action, ctx);
    if (cached) co_return std::move(*cached);
  }
  // 5. Admitted.
  {
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::action_validated, action.id, ctx.proposal_id, {});
  }
  // 6. Attempts.
  ActionOutcome out = co_await rt.run_attempts(action, ctx);
  // 7. Result store.
  if (cacheable && out.result.status == gax_ir::ActionStatus::succeeded) {
    co_await store_result(rt, action, ctx, out.result);
  }
  record_completion(span, out.result);
  co_return out;
}

}  // namespace

Task<ActionOutcome> Runtime::run_action(const gax_ir::Action& action, const ActionContext& ctx) {
  // The log keeps a span's attributes as given, for the whole run: no room to spare.
  gax_eventlog::EventData attrs;
  attrs.reserve(action.tool ? 2 : 1);
  attrs.emplace("action_id", Value(action.id));
  if (action.tool) attrs.emplace("tool", Value(*action.tool));
  std::string span_id;
  {
    GAX_MUTEX_LOCK(g, log->lock);
    span_id = log->value.begin_span(std::string("action.") + std::string(gax_ir::to_string(action.type)), ctx.trace_id,
                                    ctx.parent_span_id, std::move(attrs));
  }
  const LogSpan span = action_log_span(action, ctx);
  ActionOutcome out = co_await run_stages(*this, action, ctx, span);
  {
    GAX_MUTEX_LOCK(g, log->lock);
    log->value.end_span(span_id, span_status(out.result.status));
  }
  co_return out;
}

}  // namespace gax_engine::executor
