// Running one admitted proposal level by level: the proposal span and event, the capability limit,
// the pre-proposal snapshot, concurrent or sequential levels, skips after an abort, a cost-budget
// overrun or a cancellation, commit or rollback, ordering and counting of the results.
#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <unordered_map>

#include "gax_base/id.hpp"
#include "gax_engine/internal/capabilities.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/proposal_checks.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/executor/internal/learning.hpp"
#include "gax_engine/executor/internal/rollback.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_ir/dag.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {

using gax_eventlog::EventKind;
using gax_json::Value;

std::map<std::string, Value> snapshot_relevant_keys(const gax_state::StateStore& store, const gax_ir::Action& action) {
  std::set<std::string> keys(action.state_dependencies.begin(), action.state_dependencies.end());
  for (const auto& [k, v] : action.expected_effects) keys.insert(k);
  if (action.type == gax_ir::ActionType::state_write) {
    auto it = action.parameters.find("key");
    if (it != action.parameters.end() && it->second.is_string()) keys.emplace(it->second.get_string());
  }
  std::map<std::string, Value> out;
  for (const auto& k : keys) {
    if (auto v = store.get(k)) out.emplace(k, std::move(*v));
  }
  return out;
}

namespace {

// Turns an exception escaping one action's pipeline into that action's failed result, so one
// faulty stage never takes the run down.
Task<ActionOutcome> guarded_process(Runtime& rt, const gax_ir::Action& action, const ActionContext& ctx) {
  std::string error;
  try {
    co_return co_await rt.run_action(action, ctx);
  } catch (const boost::system::system_error& e) {
    // Cancellation of this operation from outside (a time limit, a dropped run) is not a failure
    // of the tool: let it reach whoever cancelled.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    error = fmt::format("internal error while running action '{}': {}", action.id, e.what());
  } catch (const std::exception& e) {
    error = fmt::format("internal error while running action '{}': {}", action.id, e.what());
  } catch (...) {
    error = fmt::format("internal error while running action '{}'", action.id);
  }
  gax_ir::ActionResult r;
  r.action_id = action.id;
  r.status = gax_ir::ActionStatus::failed;
  r.error = std::move(error);
  r.timestamp = gax_base::now_utc();
  co_return ActionOutcome{std::move(r), 0, false, false};
}

struct RunCounters {
  std::uint32_t tool_calls = 0;
  std::uint32_t actions_executed = 0;
  std::uint32_t retries = 0;
  double total_duration_ms = 0.0;

  void account(const gax_ir::Action& action, const ActionOutcome& o) {
    retries += o.retries;
    if (o.result.status != gax_ir::ActionStatus::skipped) {
      ++actions_executed;
      if (o.result.status == gax_ir::ActionStatus::succeeded && action.type == gax_ir::ActionType::tool_call) {
        ++tool_calls;
      }
    }
    if (o.result.duration_ms) total_duration_ms += *o.result.duration_ms;
  }
};

}  // namespace

Task<LevelRunOutput> Runtime::run_levels(const gax_ir::ActionProposal& proposal,
                                                        std::optional<std::string> policy_session_id,
                                                        std::optional<RuntimeScope> scope,
                                                        std::optional<gax_async::CancellationToken> token,
                                                        ProposalIdentity* identity, const LogSpan* log_span) {
  namespace asio = boost::asio;
  using gax_ir::ActionStatus;
  LevelRunOutput out;
  const auto& actions = proposal.actions;

  // 1. Journal identity, reused when the caller already computed it.
  std::optional<ProposalIdentity> own_identity;
  if (!identity) {
    auto id = proposal_journal_identity(proposal);
    if (!id) {
      std::vector<gax_ir::ActionResult> results;
      for (const auto& a : actions) results.push_back(rejected_result(a.id, id.error()));
      {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::state_rollback, std::nullopt, proposal.id,
                          proposal_rejection_boundary_data(proposal, std::nullopt, id.error()));
      }
      out.result = gax_ir::ProposalResult::for_proposal(proposal, std::move(results), {});
      co_return out;
    }
    own_identity = std::move(*id);
    identity = &*own_identity;
  }

  // 2. The abort rule's view of rejections.
  bool replan_on_rejected = false;
  {
    GAX_READ_LOCK(g, replan_config.lock);
    replan_on_rejected = replan_config.value.replan_on_rejected;
  }
  (void)replan_on_rejected;  // a rejected abort action aborts whatever this says

  // 3, 4. Span and proposal_received.
  const std::string trace_id = gax_base::uuid_v4();
  std::optional<std::string> span_id;
  {
    gax_eventlog::EventData attrs;
    attrs.emplace("proposal_id", Value(proposal.id));
    gax_eventlog::EventData d;
    d.emplace("source", Value(proposal.source));
    d.emplace("action_count", Value(static_cast<std::uint64_t>(actions.size())));
    d.emplace("proposal", std::move(identity->json));
    d.emplace("proposal_digest", Value(identity->digest));
    GAX_MUTEX_LOCK(g, log->lock);
    span_id = log->value.begin_span("proposal.execute", trace_id, std::nullopt, std::move(attrs));
    log->value.append(EventKind::proposal_received, std::nullopt, proposal.id, std::move(d));
  }

  // Refuses the whole proposal before anything ran; the caller holds the event log.
  auto refuse_all = [&](const std::string& message, bool per_action_events) {
    std::vector<gax_ir::ActionResult> results;
    for (const auto& a : actions) {
      if (per_action_events) {
        log->value.append(EventKind::action_rejected, a.id, proposal.id,
                          action_outcome_data("proposal_capability", message, false, std::nullopt));
      }
      results.push_back(rejected_result(a.id, message));
    }
    log->value.append(EventKind::state_rollback, std::nullopt, proposal.id,
                      // The JSON went into proposal_received; it is built again, the same bytes.
                      proposal_rejection_boundary_data(proposal, identity->digest, message, nullptr));
    log->value.end_span(*span_id, gax_eventlog::SpanStatus::error);
    return gax_ir::ProposalResult::for_proposal(proposal, std::move(results), {});
  };

  // 5. Capability limit on the number of actions.
  {
    GAX_READ_LOCK(caps_guard, capabilities.lock);
    if (capabilities.value) {
      if (auto message = capabilities::proposal_size_denial(*capabilities.value, actions.size())) {
        GAX_MUTEX_LOCK(g, log->lock);
        out.result = refuse_all(*message, true);
        co_return out;
      }
    }
  }

  // 6. Pre-proposal snapshot.
  const std::optional<std::string> tenant =
      scope && scope->tenant_id && !scope->tenant_id->empty() ? scope->tenant_id : std::nullopt;
  gax_state::StateMap snapshot;
  if (tenant) {
    auto scoped = state->snapshot_scoped(tenant);
    if (!scoped) {
      GAX_MUTEX_LOCK(g, log->lock);
      out.result = refuse_all(fmt::format("invalid tenant: {}", scoped.error().message), false);
      co_return out;
    }
    snapshot = std::move(*scoped);
  } else {
    snapshot = state->snapshot();
  }
  const std::size_t transition_count = state->transition_count();

  // 7. Cost budget.
  std::optional<CostBudget> budget;
  {
    GAX_READ_LOCK(g, cost_budget.lock);
    budget = cost_budget.value;
  }

  // 8. Levels.
  const auto levels = gax_ir::build_dag(std::span<const gax_ir::Action>(actions));

  std::vector<gax_ir::ActionResult> results;
  results.reserve(actions.size());
  bool aborted = false;
  bool over_budget = false;
  bool canceled = false;
  RunCounters counters;

  auto skip = [&](const gax_ir::Action& a, std::string_view stage, std::string_view reason) {
    log->value.append(EventKind::action_skipped, a.id, proposal.id, action_outcome_data(stage, reason, false, std::nullopt));
    results.push_back(skipped_result(a.id, reason));
  };
  auto note_outcome = [&](ActionOutcome& o) {
    if (o.canceled) canceled = true;
    results.push_back(std::move(o.result));
  };
  const LogSpan no_span;
  const ActionContext ctx{proposal.id, trace_id, span_id, policy_session_id, scope, token ? &*token : nullptr,
                          log_span != nullptr ? *log_span : no_span};

  for (const auto& level : levels) {
    // 9.1 Cancellation, observed between levels only.
    if (!canceled && token && token->cancelled()) canceled = true;
    if (canceled) {
      GAX_MUTEX_LOCK(g, log->lock);
      for (auto i : level) {
        const auto& a = actions[i];
        log->value.append(EventKind::action_skipped, a.id, proposal.id,
                          action_outcome_data("cancellation", "canceled: cancellation requested by caller", false,
                                              std::nullopt));
        results.push_back(canceled_result(a.id, "cancellation requested by caller"));
      }
      continue;
    }
    // 9.2 Earlier abort or budget.
    if (aborted || over_budget) {
      GAX_MUTEX_LOCK(g, log->lock);
      for (auto i : level) {
        if (over_budget) {
          skip(actions[i], "cost_budget", "cost budget exceeded");
        } else {
          skip(actions[i], "dependency_abort", "skipped due to earlier abort");
        }
      }
      continue;
    }
    // 9.3 Mode.
    bool any_abort = false;
    for (auto i : level) any_abort = any_abort || actions[i].failure_behavior == gax_ir::FailureBehavior::abort;
    if (level.size() >= 2 && !any_abort) {
      // 10. Concurrent level: every pipeline on this task's executor, outputs in level order.
      for (auto i : level) out.state_before[actions[i].id] = snapshot_relevant_keys(*state, actions[i]);
      auto ex = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(ex, std::declval<Task<ActionOutcome>>(), asio::deferred));
      std::vector<Op> ops;
      ops.reserve(level.size());
      for (auto i : level) {
        ops.push_back(asio::co_spawn(
            ex, guarded_process(*this, actions[i], ctx), asio::deferred));
      }
      auto group = asio::experimental::make_parallel_group(std::move(ops));
      auto [order, errors, outcomes] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
      (void)order;
      for (std::size_t j = 0; j < level.size(); ++j) {
        const auto& a = actions[level[j]];
        ActionOutcome& o = outcomes[j];
        if (errors[j]) {
          o = ActionOutcome{};
          o.result.action_id = a.id;
          o.result.status = ActionStatus::failed;
          o.result.error = fmt::format("internal error while running action '{}'", a.id);
          o.result.timestamp = gax_base::now_utc();
        }
        counters.account(a, o);
        if (o.result.terminal || o.integrity_failure) aborted = true;
        note_outcome(o);
      }
      continue;
    }
    // 12. Sequential level.
    for (auto i : level) {
      const auto& a = actions[i];
      // Cancellation, observed again before each action: no new action starts.
      if (!canceled && token && token->cancelled()) canceled = true;
      if (canceled) {
        GAX_MUTEX_LOCK(g, log->lock);
        log->value.append(EventKind::action_skipped, a.id, proposal.id,
                          action_outcome_data("cancellation", "canceled: cancellation requested by caller", false,
                                              std::nullopt));
        results.push_back(canceled_result(a.id, "cancellation requested by caller"));
        continue;
      }
      if (aborted) {
        GAX_MUTEX_LOCK(g, log->lock);
        if (over_budget) {
          skip(a, "cost_budget", "cost budget exceeded");
        } else {
          skip(a, "dependency_abort", "skipped due to abort");
        }
        continue;
      }
      if (over_budget) {
        GAX_MUTEX_LOCK(g, log->lock);
        skip(a, "cost_budget", "cost budget exceeded");
        continue;
      }
      if (budget) {
        const bool exceeded =
            (budget->max_actions && counters.actions_executed >= *budget->max_actions) ||
            (budget->max_tool_calls && a.type == gax_ir::ActionType::tool_call &&
             counters.tool_calls >= *budget->max_tool_calls) ||
            (budget->max_duration_ms && counters.total_duration_ms >= *budget->max_duration_ms);
        if (exceeded) {
          over_budget = true;
          GAX_MUTEX_LOCK(g, log->lock);
          skip(a, "cost_budget", "cost budget exceeded");
          continue;
        }
      }
      out.state_before[a.id] = snapshot_relevant_keys(*state, a);
      ActionOutcome o = co_await guarded_process(*this, a, ctx);
      counters.account(a, o);
      // A rejected or failed action that must abort does so whatever the replan settings say, and
      // nothing that depends on it runs.
      const bool abort_behavior = a.failure_behavior == gax_ir::FailureBehavior::abort &&
                                  (o.result.status == ActionStatus::failed || o.result.status == ActionStatus::rejected);
      if (o.result.terminal || o.integrity_failure || abort_behavior) aborted = true;
      note_outcome(o);
    }
  }

  // 13. Commit or roll back.
  LevelsEnd end{proposal, results, snapshot, transition_count, aborted, scope, identity->digest};
  out.durability = co_await finish_levels(*this, end);

  // 14. Proposal order.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) position.insert_or_assign(actions[i].id, i);
  std::unordered_map<std::string_view, const gax_ir::Action*> by_id;
  by_id.reserve(actions.size());
  for (const auto& a : actions) by_id.insert_or_assign(a.id, &a);
  {
    // Sort positions, not the results themselves: a result is a large record.
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (proposal position, index in results)
    order.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto it = position.find(results[i].action_id);
      order.emplace_back(it == position.end() ? actions.size() : it->second, i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<gax_ir::ActionResult> sorted;
    sorted.reserve(results.size());
    for (const auto& [pos, i] : order) sorted.push_back(std::move(results[i]));
    results = std::move(sorted);
  }

  // 15. Cost summary.
  gax_ir::CostSummary cost;
  for (const auto& r : results) {
    switch (r.status) {
      case ActionStatus::rejected: ++cost.actions_rejected; break;
      case ActionStatus::succeeded: {
        ++cost.actions_executed;
        auto it = by_id.find(r.action_id);
        if (it != by_id.end() && it->second->type == gax_ir::ActionType::tool_call) ++cost.tool_calls;
        break;
      }
      case ActionStatus::failed: ++cost.actions_executed; break;
      case ActionStatus::skipped: ++cost.actions_skipped; break;
      default: break;
    }
    if (r.duration_ms) cost.total_duration_ms += *r.duration_ms;
  }
  cost.retries = counters.retries;

  // 16. Close the span.
  {
    GAX_MUTEX_LOCK(g, log->lock);
    log->value.end_span(*span_id, aborted ? gax_eventlog::SpanStatus::error : gax_eventlog::SpanStatus::ok);
  }

  // 17, 18. Result, then learning (which only reads it).
  out.result = gax_ir::ProposalResult::for_proposal(proposal, std::move(results), cost);
  out.aborted = aborted;
  out.canceled = canceled;
  co_await learn_after_run(*this, out.result, proposal, scope);
  co_return out;
}

}  // namespace gax_engine::executor
