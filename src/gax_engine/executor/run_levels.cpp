// run_levels: one admitted proposal level by level. The proposal span and event, the capability
// limit, the pre-proposal snapshot, concurrent or sequential levels, skips after an abort, a
// cost-budget overrun or a cancellation, commit or rollback (finish_levels), ordering and counting
// of the results, and learning after the run.
#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <unordered_map>

#include "gax_base/id.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/learning.hpp"
#include "gax_engine/executor/internal/proposal_checks.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/executor/internal/rollback.hpp"
#include "gax_engine/internal/capabilities.hpp"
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
  r.timestamp = rt.clock->utc_now();
  co_return ActionOutcome{std::move(r), 0, false, false};
}

struct RunCounters {
  std::uint32_t tool_calls = 0;
  std::uint32_t actions_executed = 0;
  std::uint32_t retries = 0;
  double total_duration_ms = 0.0;

  void account(const gax_ir::Action& action, const gax_ir::ActionResult& r, std::uint32_t retry_count) {
    retries += retry_count;
    if (r.status != gax_ir::ActionStatus::skipped) {
      ++actions_executed;
      if (r.status == gax_ir::ActionStatus::succeeded && action.type == gax_ir::ActionType::tool_call) {
        ++tool_calls;
      }
    }
    if (r.duration_ms) total_duration_ms += *r.duration_ms;
  }
};

constexpr std::string_view kCanceledReason = "cancellation requested by caller";

// One level run: its state and its steps, in the order run() takes them.
class LevelRun {
 public:
  LevelRun(Runtime& rt, const gax_ir::ActionProposal& proposal, const std::optional<std::string>& session,
           const std::optional<RuntimeScope>& scope, const std::optional<gax_async::CancellationToken>& token,
           const LogSpan* log_span)
      : rt_(rt),
        proposal_(proposal),
        actions_(proposal.actions),
        session_(session),
        scope_(scope),
        token_(token),
        log_span_(log_span != nullptr ? *log_span : no_span_) {}

  Task<LevelRunOutput> run(ProposalIdentity* identity);

 private:
  Task<bool> open(ProposalIdentity* identity);
  Task<bool> within_capabilities();
  Task<bool> take_snapshot();
  gax_ir::ProposalResult refuse_all(const std::string& message, bool per_action_events);
  Task<void> run_level(const std::vector<std::size_t>& level);
  Task<void> skip_level(const std::vector<std::size_t>& level);
  Task<void> run_concurrent(const std::vector<std::size_t>& level);
  Task<bool> host_calls_on_caller_thread();
  Task<void> run_sequential(const std::vector<std::size_t>& level);
  bool budget_exceeded_by(const gax_ir::Action& a) const;
  bool observe_cancellation();
  void skip(const gax_ir::Action& a, std::string_view stage, std::string_view reason);
  void cancel(const gax_ir::Action& a);
  void note(ActionOutcome& o);
  Task<void> finish();
  gax_ir::CostSummary order_and_count();

  Runtime& rt_;
  const gax_ir::ActionProposal& proposal_;
  const std::vector<gax_ir::Action>& actions_;
  const std::optional<std::string>& session_;
  const std::optional<RuntimeScope>& scope_;
  const std::optional<gax_async::CancellationToken>& token_;
  const LogSpan no_span_;
  const LogSpan& log_span_;

  LevelRunOutput out_;
  // The state each action found is kept only for the trajectory record; without a trajectory
  // store nothing reads it, and a large level would hold a map per action until the run ends.
  const bool keep_state_before_ = rt_.trajectories != nullptr;
  std::optional<ProposalIdentity> own_identity_;
  ProposalIdentity* identity_ = nullptr;
  const std::string trace_id_ = gax_base::uuid_v4();
  std::optional<std::string> span_id_;
  gax_state::StateMap snapshot_;
  std::size_t transition_count_ = 0;
  std::optional<CostBudget> budget_;
  std::vector<gax_ir::ActionResult> results_;
  bool aborted_ = false;
  bool over_budget_ = false;
  bool canceled_ = false;
  RunCounters counters_;
};

Task<LevelRunOutput> LevelRun::run(ProposalIdentity* identity) {
  {
    const bool opened = co_await open(identity);
    if (!opened) co_return std::move(out_);
  }
  {
    const bool allowed = co_await within_capabilities();
    if (!allowed) co_return std::move(out_);
  }
  {
    const bool taken = co_await take_snapshot();
    if (!taken) co_return std::move(out_);
  }
  {
    GAX_READ_LOCK(g, rt_.cost_budget.lock);
    budget_ = rt_.cost_budget.value;
  }
  results_.reserve(actions_.size());
  const auto levels = gax_ir::build_dag(std::span<const gax_ir::Action>(actions_));
  for (const auto& level : levels) co_await run_level(level);
  co_await finish();
  co_return std::move(out_);
}

// The journal identity (reused when the caller computed it), then the proposal span and its
// proposal_received event. False: the proposal has no identity and was refused.
Task<bool> LevelRun::open(ProposalIdentity* identity) {
  identity_ = identity;
  if (identity_ == nullptr) {
    auto id = proposal_journal_identity(proposal_);
    if (!id) {
      std::vector<gax_ir::ActionResult> results;
      for (const auto& a : actions_) results.push_back(rejected_result(a.id, id.error(), rt_.clock->utc_now()));
      {
        GAX_MUTEX_LOCK(g, rt_.log->lock);
        rt_.log->value.append(EventKind::state_rollback, std::nullopt, proposal_.id,
                              proposal_rejection_boundary_data(proposal_, std::nullopt, id.error()));
      }
      out_.result = gax_ir::ProposalResult::for_proposal(proposal_, std::move(results), {});
      co_return false;
    }
    own_identity_ = std::move(*id);
    identity_ = &*own_identity_;
  }
  gax_eventlog::EventData attrs;
  attrs.emplace("proposal_id", Value(proposal_.id));
  // Entries in key order, so each is added at the end: an entry placed before the proposal's
  // value would move it by assignment, which copies it out of its own storage.
  gax_eventlog::EventData d;
  d.reserve(4);
  d.emplace("action_count", Value(static_cast<std::uint64_t>(actions_.size())));
  d.emplace("proposal", std::move(identity_->json));
  d.emplace("proposal_digest", Value(identity_->digest));
  d.emplace("source", Value(proposal_.source));
  GAX_MUTEX_LOCK(g, rt_.log->lock);
  span_id_ = rt_.log->value.begin_span("proposal.execute", trace_id_, std::nullopt, std::move(attrs));
  rt_.log->value.append(EventKind::proposal_received, std::nullopt, proposal_.id, std::move(d));
  co_return true;
}

// Refuses the whole proposal before anything ran; the caller holds the event log.
gax_ir::ProposalResult LevelRun::refuse_all(const std::string& message, bool per_action_events) {
  std::vector<gax_ir::ActionResult> results;
  for (const auto& a : actions_) {
    if (per_action_events) {
      rt_.log->value.append(EventKind::action_rejected, a.id, proposal_.id,
                            action_outcome_data("proposal_capability", message, false, std::nullopt));
    }
    results.push_back(rejected_result(a.id, message, rt_.clock->utc_now()));
  }
  rt_.log->value.append(EventKind::state_rollback, std::nullopt, proposal_.id,
                        // The JSON went into proposal_received; it is built again, the same bytes.
                        proposal_rejection_boundary_data(proposal_, identity_->digest, message, nullptr));
  rt_.log->value.end_span(*span_id_, gax_eventlog::SpanStatus::error);
  return gax_ir::ProposalResult::for_proposal(proposal_, std::move(results), {});
}

// The capability limit on the number of actions. False: refused.
Task<bool> LevelRun::within_capabilities() {
  GAX_READ_LOCK(caps_guard, rt_.capabilities.lock);
  if (!rt_.capabilities.value) co_return true;
  auto message = capabilities::proposal_size_denial(*rt_.capabilities.value, actions_.size());
  if (!message) co_return true;
  GAX_MUTEX_LOCK(g, rt_.log->lock);
  out_.result = refuse_all(*message, true);
  co_return false;
}

// The pre-proposal snapshot a rollback returns to (the tenant's keys only under a tenant).
// False: the tenant cannot be a scope and the proposal was refused.
Task<bool> LevelRun::take_snapshot() {
  const std::optional<std::string> tenant =
      scope_ && scope_->tenant_id && !scope_->tenant_id->empty() ? scope_->tenant_id : std::nullopt;
  if (tenant) {
    auto scoped = rt_.state->snapshot_scoped(tenant);
    if (!scoped) {
      GAX_MUTEX_LOCK(g, rt_.log->lock);
      out_.result = refuse_all(fmt::format("invalid tenant: {}", scoped.error().message), false);
      co_return false;
    }
    snapshot_ = std::move(*scoped);
  } else {
    snapshot_ = rt_.state->snapshot();
  }
  transition_count_ = rt_.state->transition_count();
  co_return true;
}

bool LevelRun::observe_cancellation() {
  if (!canceled_ && token_ && token_->cancelled()) canceled_ = true;
  return canceled_;
}

// The caller holds the event log.
void LevelRun::skip(const gax_ir::Action& a, std::string_view stage, std::string_view reason) {
  rt_.log->value.append(EventKind::action_skipped, a.id, proposal_.id,
                        action_outcome_data(stage, reason, false, std::nullopt));
  results_.push_back(skipped_result(a.id, reason, rt_.clock->utc_now()));
}

// The caller holds the event log.
void LevelRun::cancel(const gax_ir::Action& a) {
  rt_.log->value.append(
      EventKind::action_skipped, a.id, proposal_.id,
      action_outcome_data("cancellation", fmt::format("canceled: {}", kCanceledReason), false, std::nullopt));
  results_.push_back(canceled_result(a.id, kCanceledReason, rt_.clock->utc_now()));
}

void LevelRun::note(ActionOutcome& o) {
  if (o.canceled) canceled_ = true;
  results_.push_back(std::move(o.result));
}

Task<void> LevelRun::run_level(const std::vector<std::size_t>& level) {
  // Cancellation, observed between levels (and before each action of a sequential level).
  if (observe_cancellation() || aborted_ || over_budget_) {
    co_await skip_level(level);
    co_return;
  }
  // A level runs concurrently unless it is a single action or holds an action that must abort.
  bool any_abort = false;
  for (auto i : level) any_abort = any_abort || actions_[i].failure_behavior == gax_ir::FailureBehavior::abort;
  if (level.size() >= 2 && !any_abort) {
    co_await run_concurrent(level);
  } else {
    co_await run_sequential(level);
  }
}

// A level after a cancellation, an abort or a budget overrun: nothing of it runs.
Task<void> LevelRun::skip_level(const std::vector<std::size_t>& level) {
  GAX_MUTEX_LOCK(g, rt_.log->lock);
  for (auto i : level) {
    if (canceled_) {
      cancel(actions_[i]);
    } else if (over_budget_) {
      skip(actions_[i], "cost_budget", "cost budget exceeded");
    } else {
      skip(actions_[i], "dependency_abort", "skipped due to earlier abort");
    }
  }
}

Task<bool> LevelRun::host_calls_on_caller_thread() {
  std::shared_ptr<ToolExecutor> exec;
  {
    GAX_MUTEX_LOCK(g, rt_.executor.lock);
    exec = rt_.executor.value;
  }
  co_return exec && exec->calls_on_caller_thread();
}

// What a concurrent level keeps of an action's outcome besides its result, which goes straight
// into its place among the run's results.
struct LaneTally {
  std::uint32_t retries = 0;
  bool integrity_failure = false;
  bool canceled = false;
  bool escaped = false;  // an exception left the pipeline (its cancellation from outside)
};

// One lane of a concurrent level: takes the next action not yet started, runs its pipeline to its
// end, puts the result in its slot of `results` and the rest in its tally, and takes the next,
// until none is left.
Task<void> level_lane(Runtime& rt, const std::vector<gax_ir::Action>& actions, const std::vector<std::size_t>& level,
                      const ActionContext& ctx, std::atomic<std::size_t>& next, gax_ir::ActionResult* results,
                      LaneTally* tallies) {
  for (std::size_t j = next.fetch_add(1, std::memory_order_relaxed); j < level.size();
       j = next.fetch_add(1, std::memory_order_relaxed)) {
    try {
      ActionOutcome o = co_await guarded_process(rt, actions[level[j]], ctx);
      results[j] = std::move(o.result);
      tallies[j] = LaneTally{o.retries, o.integrity_failure, o.canceled, false};
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      tallies[j].escaped = true;
    }
  }
}

// Every pipeline of the level on this task's executor, at most kConcurrentLevelLanes at once,
// started in level order and joined; results in level order. No budget check is made before or
// inside it.
Task<void> LevelRun::run_concurrent(const std::vector<std::size_t>& level) {
  namespace asio = boost::asio;
  if (keep_state_before_) {
    for (auto i : level) out_.state_before[actions_[i].id] = snapshot_relevant_keys(*rt_.state, actions_[i]);
  }
  const ActionContext ctx{proposal_.id, trace_id_, span_id_, session_, scope_, token_ ? &*token_ : nullptr, log_span_};
  auto ex = co_await asio::this_coro::executor;
  // A run driven on its caller's thread sends the level's pipelines to the workers, which run them
  // in parallel, unless the host's tools run on that thread anyway: then the pipelines stay with
  // them, and the tool calls of the level queue up there and run in one batch, with no hand-off.
  if (gax_async::is_caller_executor(ex)) {
    const bool host_on_caller = co_await host_calls_on_caller_thread();
    if (!host_on_caller) ex = gax_async::executor();
  }
  // The level's results take their places at the end of the run's results (reserved for every
  // action up front, so the slots never move while the lanes fill them).
  const std::size_t base = results_.size();
  results_.resize(base + level.size());
  std::vector<LaneTally> tallies(level.size());
  std::atomic<std::size_t> next{0};
  const std::size_t lanes = std::min(level.size(), kConcurrentLevelLanes);
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(lanes);
  for (std::size_t l = 0; l < lanes; ++l) {
    ops.push_back(asio::co_spawn(
        ex, level_lane(rt_, actions_, level, ctx, next, results_.data() + base, tallies.data()), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  (void)errors;  // a lane lets nothing escape but a forced unwind
  for (std::size_t j = 0; j < level.size(); ++j) {
    const auto& a = actions_[level[j]];
    gax_ir::ActionResult& r = results_[base + j];
    const LaneTally& t = tallies[j];
    if (t.escaped) {
      r = gax_ir::ActionResult{};
      r.action_id = a.id;
      r.status = gax_ir::ActionStatus::failed;
      r.error = fmt::format("internal error while running action '{}'", a.id);
      r.timestamp = rt_.clock->utc_now();
    }
    counters_.account(a, r, t.retries);
    if (r.terminal || t.integrity_failure) aborted_ = true;
    if (t.canceled) canceled_ = true;
  }
}

bool LevelRun::budget_exceeded_by(const gax_ir::Action& a) const {
  if (!budget_) return false;
  return (budget_->max_actions && counters_.actions_executed >= *budget_->max_actions) ||
         (budget_->max_tool_calls && a.type == gax_ir::ActionType::tool_call &&
          counters_.tool_calls >= *budget_->max_tool_calls) ||
         (budget_->max_duration_ms && counters_.total_duration_ms >= *budget_->max_duration_ms);
}

// Action by action: cancellation, an abort and the budget are checked before each one.
Task<void> LevelRun::run_sequential(const std::vector<std::size_t>& level) {
  const ActionContext ctx{proposal_.id, trace_id_, span_id_, session_, scope_, token_ ? &*token_ : nullptr, log_span_};
  for (auto i : level) {
    const auto& a = actions_[i];
    if (observe_cancellation()) {
      GAX_MUTEX_LOCK(g, rt_.log->lock);
      cancel(a);
      continue;
    }
    if (aborted_) {
      GAX_MUTEX_LOCK(g, rt_.log->lock);
      if (over_budget_) {
        skip(a, "cost_budget", "cost budget exceeded");
      } else {
        skip(a, "dependency_abort", "skipped due to abort");
      }
      continue;
    }
    if (over_budget_ || budget_exceeded_by(a)) {
      over_budget_ = true;
      GAX_MUTEX_LOCK(g, rt_.log->lock);
      skip(a, "cost_budget", "cost budget exceeded");
      continue;
    }
    if (keep_state_before_) out_.state_before[a.id] = snapshot_relevant_keys(*rt_.state, a);
    ActionOutcome o = co_await guarded_process(rt_, a, ctx);
    counters_.account(a, o.result, o.retries);
    // A rejected or failed action that must abort does so whatever the replan settings say, and
    // nothing that depends on it runs.
    const bool abort_behavior =
        a.failure_behavior == gax_ir::FailureBehavior::abort &&
        (o.result.status == gax_ir::ActionStatus::failed || o.result.status == gax_ir::ActionStatus::rejected);
    if (o.result.terminal || o.integrity_failure || abort_behavior) aborted_ = true;
    note(o);
  }
}

// Results in proposal order (positions are sorted, not the large results themselves) and the
// run's cost summary.
gax_ir::CostSummary LevelRun::order_and_count() {
  using gax_ir::ActionStatus;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(actions_.size());
  for (std::size_t i = 0; i < actions_.size(); ++i) position.insert_or_assign(actions_[i].id, i);
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (proposal position, index in results)
  order.reserve(results_.size());
  for (std::size_t i = 0; i < results_.size(); ++i) {
    auto it = position.find(results_[i].action_id);
    order.emplace_back(it == position.end() ? actions_.size() : it->second, i);
  }
  const auto by_position = [](const auto& x, const auto& y) { return x.first < y.first; };
  // Results usually arrive in proposal order already (levels follow the proposal): then a second
  // array of them, as large as the first, is not needed.
  if (!std::is_sorted(order.begin(), order.end(), by_position)) {
    std::stable_sort(order.begin(), order.end(), by_position);
    std::vector<gax_ir::ActionResult> sorted;
    sorted.reserve(results_.size());
    for (const auto& [pos, i] : order) sorted.push_back(std::move(results_[i]));
    results_ = std::move(sorted);
  }

  gax_ir::CostSummary cost;
  for (const auto& r : results_) {
    switch (r.status) {
      case ActionStatus::rejected: ++cost.actions_rejected; break;
      case ActionStatus::succeeded: {
        ++cost.actions_executed;
        auto it = position.find(r.action_id);
        if (it != position.end() && actions_[it->second].type == gax_ir::ActionType::tool_call) ++cost.tool_calls;
        break;
      }
      case ActionStatus::failed: ++cost.actions_executed; break;
      case ActionStatus::skipped: ++cost.actions_skipped; break;
      default: break;
    }
    if (r.duration_ms) cost.total_duration_ms += *r.duration_ms;
  }
  cost.retries = counters_.retries;
  return cost;
}

// Commit or roll back, order and count, close the span, then learning (which only reads the result).
Task<void> LevelRun::finish() {
  LevelsEnd end{proposal_, results_, snapshot_, transition_count_, aborted_, scope_, identity_->digest};
  out_.durability = co_await finish_levels(rt_, end);
  const gax_ir::CostSummary cost = order_and_count();
  {
    GAX_MUTEX_LOCK(g, rt_.log->lock);
    rt_.log->value.end_span(*span_id_, aborted_ ? gax_eventlog::SpanStatus::error : gax_eventlog::SpanStatus::ok);
  }
  out_.result = gax_ir::ProposalResult::for_proposal(proposal_, std::move(results_), cost);
  out_.aborted = aborted_;
  out_.canceled = canceled_;
  co_await learn_after_run(rt_, out_.result, proposal_, scope_);
}

}  // namespace

Task<LevelRunOutput> Runtime::run_levels(const gax_ir::ActionProposal& proposal,
                                         std::optional<std::string> policy_session_id,
                                         std::optional<RuntimeScope> scope,
                                         std::optional<gax_async::CancellationToken> token, ProposalIdentity* identity,
                                         const LogSpan* log_span) {
  LevelRun run(*this, proposal, policy_session_id, scope, token, log_span);
  co_return co_await run.run(identity);
}

}  // namespace gax_engine::executor
