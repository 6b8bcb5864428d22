// The attempts of one admitted action: attempt budget, capped exponential back-off, per-attempt
// time limit, failure classification, output validation, state effects and taint.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "gax_base/time.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal.hpp"
#include "gax_engine/executor/results.hpp"
#include "gax_engine/executor/taint.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventKind;
using gax_json::Value;

constexpr std::uint64_t kDefaultBackoffMs = 100;

Value attempt_value(std::uint32_t attempt) { return Value(static_cast<std::uint64_t>(attempt)); }

// One dispatch in which an exception thrown by a tool or a stage becomes an ordinary, retryable
// failure of the attempt.
Task<std::expected<Value, DispatchFailure>> guarded_dispatch(Runtime& rt, const gax_ir::Action& action,
                                                             const std::optional<std::string>& session,
                                                             const std::optional<RuntimeScope>& scope,
                                                             std::uint32_t attempt) {
  std::string what;
  try {
    co_return co_await rt.dispatch(action, session, scope, attempt);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  const std::string subject = action.tool ? fmt::format("tool '{}'", *action.tool) : std::string("action");
  co_return std::unexpected(DispatchFailure{
      gax_ir::ToolFailure{fmt::format("{} failed with an exception: {}", subject, what), false}, false, std::nullopt});
}

}  // namespace

std::uint64_t retry_wait_ms(std::uint64_t base_ms, std::uint32_t k) {
  // base x 2^(k-1), saturating instead of wrapping, then capped.
  if (k == 0) return 0;
  std::uint64_t wait = base_ms;
  for (std::uint32_t i = 1; i < k && wait < kMaxRetryWaitMs; ++i) {
    wait = wait > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : wait * 2;
  }
  return std::min(wait, kMaxRetryWaitMs);
}

Task<std::optional<gax_ir::ToolSourceKind>> Runtime::tool_source_for_action(const gax_ir::Action& action) {
  if (!action.tool) co_return std::nullopt;
  {
    GAX_READ_LOCK(g, registry->lock);
    auto it = registry->value.find(*action.tool);
    if (it != registry->value.end()) co_return it->second.source;
  }
  {
    GAX_READ_LOCK(g, tool_schemas->lock);
    auto it = tool_schemas->value.find(*action.tool);
    if (it != tool_schemas->value.end()) co_return it->second.source;
  }
  co_return gax_ir::ToolSourceKind::user_defined;
}

Task<ActionOutcome> Runtime::execute_with_retry(const gax_ir::Action& action, const std::string& proposal_id,
                                                const std::optional<std::string>& policy_session_id,
                                                const std::optional<RuntimeScope>& scope) {
  using Clock = std::chrono::steady_clock;
  // 1. Harness.
  std::uint32_t ceiling = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t base_ms = kDefaultBackoffMs;
  {
    GAX_READ_LOCK(g, harness.lock);
    if (harness.value) {
      ceiling = harness.value->max_retries;
      if (harness.value->retry_backoff_ms != 0) base_ms = harness.value->retry_backoff_ms;
    }
  }
  // 2. Attempt budget.
  std::uint32_t attempts = 1;
  if (action.failure_behavior == gax_ir::FailureBehavior::retry) {
    const std::uint32_t m = std::min(action.max_retries, ceiling);
    std::optional<std::string> refused;
    if (m == std::numeric_limits<std::uint32_t>::max()) {
      refused = fmt::format("action '{}' retry attempt count overflows u32", action.id);
    } else if (m > kMaxActionRetries) {
      // Bounded so that one proposal cannot hold the store's execution lock for an unbounded time.
      refused = fmt::format("action '{}' max_retries {} exceeds the limit of {} retries", action.id, m,
                            kMaxActionRetries);
    }
    if (refused) {
      {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_rejected, action.id, proposal_id,
                          action_outcome_data("retry_admission", *refused, false, std::nullopt));
      }
      co_return ActionOutcome{rejected_result(action.id, *refused), 0, false, std::nullopt};
    }
    attempts = m + 1;
  }
  // 3, 4. Provenance and parameter digest, once for all attempts.
  const auto source = co_await tool_source_for_action(action);
  const std::string digest = action_params_digest(action);

  std::optional<std::string> last_error;
  std::optional<std::string> last_class;
  bool last_integrity = false;
  std::uint32_t retries = 0;

  for (std::uint32_t k = 0; k < attempts; ++k) {
    const std::uint32_t attempt = k + 1;
    if (k >= 1) {
      ++retries;
      const auto wait = std::chrono::milliseconds(retry_wait_ms(base_ms, k));
      if (retry_sleeper) {
        co_await retry_sleeper->sleep(wait);
      } else {
        co_await gax_async::sleep_for(wait);
      }
      GAX_MUTEX_LOCK(g, log->lock);
      gax_eventlog::EventData d;
      d.emplace("attempt", attempt_value(attempt));
      log->value.append(EventKind::action_retrying, action.id, proposal_id, std::move(d));
    }
    {
      gax_eventlog::EventData d;
      d.emplace("attempt", attempt_value(attempt));
      insert_tool_event_provenance(d, action, source);
      GAX_MUTEX_LOCK(g, log->lock);
      log->value.append(EventKind::action_executing, action.id, proposal_id, std::move(d));
    }
    const auto started = Clock::now();
    const std::size_t count_before = state->transition_count();

    std::expected<Value, DispatchFailure> answer = std::unexpected(DispatchFailure{});
    bool timed_out = false;
    // A limit too large to represent as a deadline means no limit.
    constexpr std::uint64_t kMaxRepresentableMs =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000) - 1;
    if (action.timeout_ms && *action.timeout_ms <= kMaxRepresentableMs) {
      auto call = guarded_dispatch(*this, action, policy_session_id, scope, attempt);
      auto limited = co_await gax_async::timeout(std::chrono::milliseconds(*action.timeout_ms), std::move(call));
      if (limited) {
        answer = std::move(*limited);
      } else {
        timed_out = true;
        answer = std::unexpected(DispatchFailure{
            gax_ir::ToolFailure{fmt::format("action timed out after {}ms", *action.timeout_ms), false}, false,
            std::string("timeout")});
      }
    } else {
      answer = co_await guarded_dispatch(*this, action, policy_session_id, scope, attempt);
    }
    const double duration_ms = std::chrono::duration<double>(Clock::now() - started).count() * 1000.0;

    if (!answer) {
      DispatchFailure& f = answer.error();
      last_error = f.failure.message;
      const std::string cls = f.error_class ? *f.error_class
                                            : std::string(action_error_class(action, f.failure.message, timed_out));
      last_class = cls;
      last_integrity = f.integrity_failure;
      {
        gax_eventlog::EventData d;
        d.emplace("error", Value(f.failure.message));
        d.emplace("attempt", attempt_value(attempt));
        d.emplace("attempted", Value(true));
        d.emplace("stage", Value("dispatch"));
        insert_tool_event_provenance(d, action, source);
        insert_action_outcome_signal(d, action, digest, cls);
        if (action.tool) d.emplace("ok", Value(false));
        if (f.failure.terminal) d.emplace("terminal", Value(true));
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_failed, action.id, proposal_id, std::move(d));
      }
      if (f.failure.terminal) {
        gax_ir::ActionResult r;
        r.action_id = action.id;
        r.status = gax_ir::ActionStatus::failed;
        r.error = f.failure.message;
        r.terminal = true;
        r.duration_ms = duration_ms;
        r.timestamp = gax_base::now_utc();
        co_return ActionOutcome{std::move(r), retries, f.integrity_failure, cls};
      }
      continue;
    }

    // Output validation: the output must have a canonical (I-JSON) form.
    Value& output = *answer;
    auto canon = gax_proto::canonical::canonical_json(output);
    if (!canon) {
      const std::string message = fmt::format(
          "tool output failed JCS/I-JSON validation after dispatch; external effect may have occurred and was not "
          "undone: {}",
          canon.error().message());
      auto d = action_outcome_data("output_validation", message, true, attempt);
      d.emplace("external_effect_status", Value("may_have_occurred_not_undone"));
      insert_tool_event_provenance(d, action, source);
      insert_action_outcome_signal(d, action, digest, std::string_view("validation"));
      if (action.tool) d.emplace("ok", Value(false));
      {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_failed, action.id, proposal_id, std::move(d));
      }
      gax_ir::ActionResult r;
      r.action_id = action.id;
      r.status = gax_ir::ActionStatus::failed;
      r.error = message;
      r.duration_ms = duration_ms;
      r.timestamp = gax_base::now_utc();
      co_return ActionOutcome{std::move(r), retries, true, std::string("validation")};
    }

    // Success: the state mutations this action recorded during the attempt.
    gax_ir::ValueMap mutations;
    for (auto& t : state->transitions_since(count_before)) {
      if (t.action_id != action.id) continue;
      auto m = t.new_value ? gax_ir::StateMutation::set(std::move(*t.new_value)) : gax_ir::StateMutation::remove();
      mutations.insert_or_assign(std::move(t.key), gax_ir::StateMutation::encode(std::move(m)));
    }
    {
      std::shared_ptr<TaintLedger> ledger;
      {
        GAX_READ_LOCK(g, taint.lock);
        ledger = taint.value;
      }
      if (ledger && !mutations.empty()) {
        std::vector<std::string> written;
        written.reserve(mutations.size());
        for (const auto& [k, v] : mutations) written.push_back(k);
        const auto read = action.effective_read_set();
        std::optional<std::string> tenant = scope ? scope->tenant_id : std::nullopt;
        co_await ledger->record_result(action.tool, written, read, tenant);
      }
    }
    {
      gax_eventlog::EventData d;
      d.emplace("attempt", attempt_value(attempt));
      d.emplace("attempted", Value(true));
      d.emplace("stage", Value("dispatch"));
      insert_tool_event_provenance(d, action, source);
      insert_action_outcome_signal(d, action, digest, std::nullopt);
      if (action.tool) {
        d.emplace("ok", Value(true));
        if (output.is_array()) d.emplace("result_count", Value(static_cast<std::uint64_t>(output.get_array().size())));
      }
      gax_eventlog::EventUsage usage;
      usage.duration_ms = duration_ms;
      GAX_MUTEX_LOCK(g, log->lock);
      log->value.append_metered(EventKind::action_succeeded, action.id, proposal_id, std::move(d), usage);
      if (!action.expected_effects.empty() || !mutations.empty()) {
        gax_json::Object declared;
        for (const auto& [k, v] : action.expected_effects) declared.emplace(k, v);
        gax_json::Object runtime_mutations;
        for (const auto& [k, v] : mutations) runtime_mutations.emplace(k, v);
        gax_eventlog::EventData s;
        s.emplace("declared_expected_effects", Value(std::move(declared)));
        s.emplace("runtime_state_mutations", Value(runtime_mutations));
        s.emplace("changes", Value(std::move(runtime_mutations)));
        s.emplace("changes_semantics", Value("provisional_state_mutations"));
        s.emplace("attempt", attempt_value(attempt));
        s.emplace("attempted", Value(true));
        s.emplace("stage", Value("state_effect"));
        log->value.append(EventKind::state_changed, action.id, proposal_id, std::move(s));
      }
    }
    gax_ir::ActionResult r;
    r.action_id = action.id;
    r.status = gax_ir::ActionStatus::succeeded;
    r.output = std::move(output);
    r.duration_ms = duration_ms;
    r.state_changes = std::move(mutations);
    r.timestamp = gax_base::now_utc();
    co_return ActionOutcome{std::move(r), retries, false, std::nullopt};
  }

  // Exhausted: every attempt failed and none was terminal.
  if (action.failure_behavior == gax_ir::FailureBehavior::skip) {
    const std::string reason = last_error ? *last_error : std::string("all attempts exhausted");
    {
      GAX_MUTEX_LOCK(g, log->lock);
      log->value.append(EventKind::action_skipped, action.id, proposal_id,
                        action_outcome_data("failure_behavior", reason, true, attempts));
    }
    co_return ActionOutcome{skipped_result(action.id, reason), retries, false, std::nullopt};
  }
  gax_ir::ActionResult r;
  r.action_id = action.id;
  r.status = gax_ir::ActionStatus::failed;
  r.error = last_error;
  r.timestamp = gax_base::now_utc();
  co_return ActionOutcome{std::move(r), retries, last_integrity, last_class};
}

}  // namespace gax_engine::executor
