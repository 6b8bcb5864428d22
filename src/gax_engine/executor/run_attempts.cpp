// The attempts of one admitted action: attempt budget, capped exponential back-off, per-attempt
// time limit, failure classification, output validation, state effects and taint.
#include <fmt/format.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "gax_async/clock_sleep.hpp"
#include "gax_base/time.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/params_text.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/executor/internal/taint.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_state/state_store.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
                                                             std::uint32_t attempt, const std::string* params_json) {
  std::string what;
  try {
    co_return co_await rt.dispatch(action, session, scope, attempt, params_json);
  } catch (const boost::system::system_error& e) {
    // Cancellation of this operation from outside (a time limit, a dropped run) is not a failure
    // of the tool: let it reach whoever cancelled.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  const std::string subject = action.tool ? fmt::format("tool '{}'", *action.tool) : std::string("action");
  co_return std::unexpected(DispatchFailure{
      gax_ir::ToolFailure{fmt::format("{} failed with an exception: {}", subject, what), false}, false, std::nullopt});
}

// A dispatch under a time limit. A tool that cannot be cut short (a Python function) answers only
// once it returns: after the limit's cancellation reached this dispatch, or past the deadline
// before the timer had its turn (the tool ran on the thread that also runs the timer). `late`
// then tells the attempt loop to discard that answer and fail the attempt as timed out.
Task<std::expected<Value, DispatchFailure>> limited_dispatch(Runtime& rt, const gax_ir::Action& action,
                                                             const std::optional<std::string>& session,
                                                             const std::optional<RuntimeScope>& scope,
                                                             std::uint32_t attempt, const std::string* params_json,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             bool& late) {
  auto answer = co_await guarded_dispatch(rt, action, session, scope, attempt, params_json);
  auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
  late =
      cancel_state.cancelled() != boost::asio::cancellation_type::none || std::chrono::steady_clock::now() >= deadline;
  co_return answer;
}

bool stop_requested(const gax_async::CancellationToken* token) { return token != nullptr && token->cancelled(); }

// Event details and results of one attempt, built outside the coroutine: every local of a
// coroutine lives in its frame, which every action allocates, so the frame is kept small.

gax_eventlog::EventData executing_data(const gax_ir::Action& action, std::optional<gax_ir::ToolSourceKind> source,
                                       std::uint32_t attempt) {
  gax_eventlog::EventData d;
  d.reserve(action.tool ? 3 : 1);  // the log keeps the details as built: no room to spare
  d.emplace("attempt", attempt_value(attempt));
  insert_tool_event_provenance(d, action, source);
  return d;
}

gax_eventlog::EventData dispatch_failure_data(const gax_ir::Action& action,
                                              std::optional<gax_ir::ToolSourceKind> source, std::string_view digest,
                                              const DispatchFailure& f, std::string_view cls, std::uint32_t attempt) {
  gax_eventlog::EventData d;
  d.reserve(12);  // every entry below: filled with one allocation
  d.emplace("error", Value(f.failure.message));
  d.emplace("attempt", attempt_value(attempt));
  d.emplace("attempted", Value(true));
  d.emplace("stage", Value("dispatch"));
  insert_tool_event_provenance(d, action, source);
  insert_action_outcome_signal(d, action, digest, cls);
  if (action.tool) d.emplace("ok", Value(false));
  if (f.failure.terminal) d.emplace("terminal", Value(true));
  return d;
}

// The message of an output that has no canonical (I-JSON) form, or nothing when it has one.
std::optional<std::string> output_validation_failure(const Value& output) {
  // Walked first, without writing it: a tool's output is checked once per attempt.
  if (surely_canonical(output, CanonicalCheck::has_form)) return std::nullopt;
  auto canon = gax_proto::canonical::canonical_json(output);
  if (canon) return std::nullopt;
  return fmt::format(
      "tool output failed JCS/I-JSON validation after dispatch; external effect may have occurred and was not "
      "undone: {}",
      canon.error().message());
}

gax_eventlog::EventData output_failure_data(const gax_ir::Action& action, std::optional<gax_ir::ToolSourceKind> source,
                                            std::string_view digest, const std::string& message,
                                            std::uint32_t attempt) {
  auto d = action_outcome_data("output_validation", message, true, attempt);
  d.emplace("external_effect_status", Value("may_have_occurred_not_undone"));
  insert_tool_event_provenance(d, action, source);
  insert_action_outcome_signal(d, action, digest, std::string_view("validation"));
  if (action.tool) d.emplace("ok", Value(false));
  return d;
}

// The state mutations the action itself recorded since the attempt began.
gax_ir::ValueMap attempt_mutations(const gax_state::StateStore& state, std::size_t count_before,
                                   const std::string& action_id) {
  gax_ir::ValueMap mutations;
  for (auto& t : state.transitions_since(count_before)) {
    if (t.action_id != action_id) continue;
    auto m = t.new_value ? gax_ir::StateMutation::set(std::move(*t.new_value)) : gax_ir::StateMutation::remove();
    mutations.insert_or_assign(std::move(t.key), gax_ir::StateMutation::encode(std::move(m)));
  }
  return mutations;
}

gax_eventlog::EventData success_data(const gax_ir::Action& action, std::optional<gax_ir::ToolSourceKind> source,
                                     std::string_view digest, const Value& output, std::uint32_t attempt) {
  // Room for exactly the entries below and the duration added on append: one allocation, and the
  // log, which keeps the details as built for every action of the run, holds no spare entries.
  const bool counted = action.tool && output.is_array();
  gax_eventlog::EventData d;
  d.reserve(3 + (action.tool ? 2 : 0) + 2 + (action.tool ? 1 : 0) + (counted ? 1 : 0) + 1);
  d.emplace("attempt", attempt_value(attempt));
  d.emplace("attempted", Value(true));
  d.emplace("stage", Value("dispatch"));
  insert_tool_event_provenance(d, action, source);
  insert_action_outcome_signal(d, action, digest, std::nullopt);
  if (action.tool) {
    d.emplace("ok", Value(true));
    if (counted) d.emplace("result_count", Value(static_cast<std::uint64_t>(output.get_array().size())));
  }
  return d;
}

gax_eventlog::EventData state_changed_data(const gax_ir::Action& action, const gax_ir::ValueMap& mutations,
                                           std::uint32_t attempt) {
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
  return s;
}

gax_ir::ActionResult failed_result(const std::string& action_id, const std::string& message, bool terminal,
                                   double duration_ms, gax_base::Timestamp at) {
  gax_ir::ActionResult r;
  r.action_id = action_id;
  r.status = gax_ir::ActionStatus::failed;
  r.error = message;
  if (terminal) r.terminal = true;
  r.duration_ms = duration_ms;
  r.timestamp = at;
  return r;
}

gax_ir::ActionResult succeeded_result(const std::string& action_id, Value output, gax_ir::ValueMap mutations,
                                      double duration_ms, gax_base::Timestamp at) {
  gax_ir::ActionResult r;
  r.action_id = action_id;
  r.status = gax_ir::ActionStatus::succeeded;
  r.output = std::move(output);
  r.duration_ms = duration_ms;
  r.state_changes = std::move(mutations);
  r.timestamp = at;
  return r;
}

gax_ir::ActionResult exhausted_result(const std::string& action_id, const std::optional<std::string>& last_error,
                                      gax_base::Timestamp at) {
  gax_ir::ActionResult r;
  r.action_id = action_id;
  r.status = gax_ir::ActionStatus::failed;
  r.error = last_error;
  r.timestamp = at;
  return r;
}

// Tells the taint ledger, when there is one, which keys the action wrote from what it read.
Task<void> record_taint(Runtime& rt, const gax_ir::Action& action, const gax_ir::ValueMap& mutations,
                        const std::optional<RuntimeScope>& scope) {
  std::shared_ptr<TaintLedger> ledger;
  {
    GAX_READ_LOCK(g, rt.taint.lock);
    ledger = rt.taint.value;
  }
  if (!ledger) co_return;
  std::vector<std::string> written;
  written.reserve(mutations.size());
  for (const auto& [k, v] : mutations) written.push_back(k);
  const auto read = action.effective_read_set();
  std::optional<std::string> tenant = scope ? scope->tenant_id : std::nullopt;
  co_await ledger->record_result(action.tool, written, read, tenant);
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

Task<ActionOutcome> Runtime::run_attempts(const gax_ir::Action& action, const ActionContext& ctx) {
  using Clock = std::chrono::steady_clock;
  const std::string& proposal_id = ctx.proposal_id;
  const std::optional<std::string>& policy_session_id = ctx.policy_session_id;
  const std::optional<RuntimeScope>& scope = ctx.scope;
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
      refused =
          fmt::format("action '{}' max_retries {} exceeds the limit of {} retries", action.id, m, kMaxActionRetries);
    }
    if (refused) {
      {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_rejected, action.id, proposal_id,
                          action_outcome_data("retry_admission", *refused, false, std::nullopt));
      }
      co_return ActionOutcome{rejected_result(action.id, *refused, clock->utc_now()), 0, false, false};
    }
    attempts = m + 1;
  }
  // 3, 4. Provenance and parameter digest, once for all attempts. A tool call's parameters are
  // written once: the text the tool receives, and the digest's input when it is the same bytes.
  const auto source = co_await tool_source_for_action(action);
  const std::string params_json =
      action.type == gax_ir::ActionType::tool_call ? action_params_text(action) : std::string();
  const std::string digest =
      params_json.empty() ? action_params_digest(action) : action_params_digest_from_text(action, params_json);
  const std::string* const call_params = params_json.empty() ? nullptr : &params_json;

  std::optional<std::string> last_error;
  bool last_integrity = false;
  std::uint32_t retries = 0;

  // The caller's token stopped the action: no further call starts. `made` attempts ran before.
  auto canceled = [&](std::uint32_t made) {
    log->value.append(EventKind::action_skipped, action.id, proposal_id,
                      action_outcome_data("cancellation", "canceled: cancellation requested by caller", made > 0,
                                          made > 0 ? std::optional<std::uint32_t>(made) : std::nullopt));
    return ActionOutcome{canceled_result(action.id, "cancellation requested by caller", clock->utc_now()), retries,
                         false, true};
  };

  for (std::uint32_t k = 0; k < attempts; ++k) {
    const std::uint32_t attempt = k + 1;
    if (stop_requested(ctx.token)) {
      GAX_MUTEX_LOCK(g, log->lock);
      co_return canceled(k);
    }
    if (k >= 1) {
      const auto wait = std::chrono::milliseconds(retry_wait_ms(base_ms, k));
      // The wait, on the runtime's clock, ends early when the caller cancels.
      // A named local: GCC's coroutines mishandle a conditional's temporary inside the awaited call.
      const gax_async::CancellationToken cancel = ctx.token != nullptr ? *ctx.token : gax_async::CancellationToken{};
      (void)co_await gax_async::sleep_until(*clock, clock->monotonic_now() + wait, cancel);
      if (stop_requested(ctx.token)) {
        GAX_MUTEX_LOCK(g, log->lock);
        co_return canceled(k);
      }
      ++retries;
      GAX_MUTEX_LOCK(g, log->lock);
      gax_eventlog::EventData d;
      d.emplace("attempt", attempt_value(attempt));
      log->value.append(EventKind::action_retrying, action.id, proposal_id, std::move(d));
    }
    {
      GAX_MUTEX_LOCK(g, log->lock);
      log->value.append(EventKind::action_executing, action.id, proposal_id, executing_data(action, source, attempt));
    }
    const auto started = clock->monotonic_now();
    const std::size_t count_before = state->transition_count();

    std::expected<Value, DispatchFailure> answer = std::unexpected(DispatchFailure{});
    bool timed_out = false;
    // A limit too large to represent as a deadline means no limit.
    constexpr std::uint64_t kMaxRepresentableMs =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000) - 1;
    if (action.timeout_ms && *action.timeout_ms <= kMaxRepresentableMs) {
      bool late = false;
      // The deadline pairs with the runtime's timer below, which runs on the steady clock.
      const auto now = Clock::now();
      const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(*action.timeout_ms));
      // Near the largest limit the deadline would overflow: it is never reached then.
      const auto deadline = limit < Clock::time_point::max() - now ? now + limit : Clock::time_point::max();
      auto call = limited_dispatch(*this, action, policy_session_id, scope, attempt, call_params, deadline, late);
      auto limited = co_await gax_async::timeout(std::chrono::milliseconds(*action.timeout_ms), std::move(call));
      if (limited && !late) {
        answer = std::move(*limited);
      } else {
        timed_out = true;
        answer = std::unexpected(
            DispatchFailure{gax_ir::ToolFailure{fmt::format("action timed out after {}ms", *action.timeout_ms), false},
                            false, std::string("timeout")});
      }
    } else {
      answer = co_await guarded_dispatch(*this, action, policy_session_id, scope, attempt, call_params);
    }
    const double duration_ms = std::chrono::duration<double>(clock->monotonic_now() - started).count() * 1000.0;

    if (!answer) {
      DispatchFailure& f = answer.error();
      last_error = f.failure.message;
      const std::string error_class =
          f.error_class ? *f.error_class : std::string(action_error_class(action, f.failure.message, timed_out));
      last_integrity = f.integrity_failure;
      {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_failed, action.id, proposal_id,
                          dispatch_failure_data(action, source, digest, f, error_class, attempt));
      }
      if (f.failure.terminal) {
        co_return ActionOutcome{failed_result(action.id, f.failure.message, true, duration_ms, clock->utc_now()),
                                retries, f.integrity_failure, false};
      }
      continue;
    }

    // Output validation: the output must have a canonical (I-JSON) form.
    if (auto message = output_validation_failure(*answer)) {
      {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_failed, action.id, proposal_id,
                          output_failure_data(action, source, digest, *message, attempt));
      }
      co_return ActionOutcome{failed_result(action.id, *message, false, duration_ms, clock->utc_now()), retries, true,
                              false};
    }

    // Success: the state mutations this action recorded during the attempt.
    gax_ir::ValueMap mutations = attempt_mutations(*state, count_before, action.id);
    if (!mutations.empty()) co_await record_taint(*this, action, mutations, scope);
    {
      GAX_MUTEX_LOCK(g, log->lock);
      log->value.append_metered(EventKind::action_succeeded, action.id, proposal_id,
                                success_data(action, source, digest, *answer, attempt),
                                gax_eventlog::EventUsage{.duration_ms = duration_ms,
                                                         .tokens_in = std::nullopt,
                                                         .tokens_out = std::nullopt,
                                                         .cost_usd = std::nullopt});
      if (!action.expected_effects.empty() || !mutations.empty()) {
        log->value.append(EventKind::state_changed, action.id, proposal_id,
                          state_changed_data(action, mutations, attempt));
      }
    }
    co_return ActionOutcome{
        succeeded_result(action.id, std::move(*answer), std::move(mutations), duration_ms, clock->utc_now()), retries,
        false, false};
  }

  // Exhausted: every attempt failed and none was terminal.
  if (action.failure_behavior == gax_ir::FailureBehavior::skip) {
    const std::string reason = last_error ? *last_error : std::string("all attempts exhausted");
    {
      GAX_MUTEX_LOCK(g, log->lock);
      log->value.append(EventKind::action_skipped, action.id, proposal_id,
                        action_outcome_data("failure_behavior", reason, true, attempts));
    }
    co_return ActionOutcome{skipped_result(action.id, reason, clock->utc_now()), retries, false, false};
  }
  co_return ActionOutcome{exhausted_result(action.id, last_error, clock->utc_now()), retries, last_integrity, false};
}

}  // namespace gax_engine::executor

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
