// run_proposal: the proposal-level body of a run. The original proposal's checks and admission
// (candidates.cpp), execution (run_levels), classification of the outcome, replanning with
// lineage, the trajectory record and the finalised result.
#include <fmt/format.h>

#include "gax_async/clock_sleep.hpp"
#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/admission.hpp"
#include "gax_engine/executor/internal/candidates.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/proposal_checks.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/executor/internal/rollback.hpp"
#include "gax_engine/executor/internal/trajectory.hpp"
#include "gax_engine/runtime.hpp"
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
using gax_ir::ActionProposal;
using gax_ir::ActionStatus;
using gax_ir::ProposalLineageStatus;
using gax_json::Value;
using Outcome = gax_memory::trajectory::TrajectoryOutcome;

Value u64(std::uint64_t v) { return Value(v); }

std::map<std::string, Value> ordered_snapshot(const gax_state::StateStore& store) {
  auto snap = store.snapshot();
  return std::map<std::string, Value>(std::make_move_iterator(snap.begin()), std::make_move_iterator(snap.end()));
}

// One proposal run: its state and its steps, in the order run() takes them.
class ProposalRun {
 public:
  ProposalRun(Runtime& rt, const ActionProposal& original, const std::optional<std::string>& policy_session_id,
              const std::optional<std::string>& authenticated_proposal_id, const std::optional<RuntimeScope>& scope,
              const gax_async::CancellationToken& token, const LogSpan* log_span)
      : rt_(rt),
        original_(original),
        session_(policy_session_id),
        authenticated_id_(authenticated_proposal_id),
        scope_(scope),
        token_(token),
        log_span_(log_span) {}

  Task<gax_ir::ProposalResult> run();

 private:
  // The rules every plan of this run is checked by.
  CandidateRules rules(bool replan) const {
    return CandidateRules{replan, &authenticated_id_, config_.verify_before_execute, session_, scope_};
  }
  void append(EventKind kind, gax_eventlog::EventData data) {
    rt_.log->value.append(kind, std::nullopt, original_.id, std::move(data));
  }

  Task<std::optional<gax_ir::ProposalResult>> admit_original();
  Task<gax_ir::ProposalResult> refuse_original(const std::optional<std::string>& digest, const CandidateRefusal& why,
                                               const Value* json);
  Task<void> record_scope();
  std::optional<Outcome> settle();
  Task<std::optional<Outcome>> out_of_replans();
  Task<std::optional<Outcome>> replan();
  void summarise_failures();
  ReplanContext replan_context(std::uint32_t attempt) const;
  Task<void> record_replan_request(std::uint32_t attempt);
  Task<bool> consider_replan(ActionProposal p, std::uint32_t attempt);
  Task<gax_ir::ProposalResult> finish(Outcome outcome);

  Runtime& rt_;
  const ActionProposal& original_;
  const std::optional<std::string>& session_;
  const std::optional<std::string>& authenticated_id_;
  const std::optional<RuntimeScope>& scope_;
  const gax_async::CancellationToken& token_;
  const LogSpan* log_span_;

  ReplanConfig config_;
  std::vector<gax_ir::ProposalLineageEntry> lineage_;
  std::vector<gax_ir::AcceptedProposalPreimage> preimages_;
  // The plan that runs: the original itself until a replan replaces it.
  std::optional<ActionProposal> replanned_;
  const ActionProposal* current_ = &original_;
  ProposalIdentity identity_;
  std::uint32_t replan_count_ = 0;
  LevelRunOutput last_;
  // The failures of the last execution, as the replanner is told of them.
  std::vector<FailedActionSummary> failed_actions_;
  std::vector<std::string> rolled_back_ids_;
};

Task<gax_ir::ProposalResult> ProposalRun::run() {
  {
    auto refused = co_await admit_original();
    if (refused) co_return std::move(*refused);
  }
  for (;;) {
    last_ = co_await rt_.run_levels(*current_, session_, scope_, token_, &identity_, log_span_);
    if (auto outcome = settle()) co_return co_await finish(*outcome);
    auto ended = co_await replan();
    if (ended) co_return co_await finish(*ended);
  }
}

// The original proposal's identity and checks, its scope event and its admission; a refused
// proposal's finished result.
Task<std::optional<gax_ir::ProposalResult>> ProposalRun::admit_original() {
  const CandidateRules original_rules = rules(false);
  auto identity = proposal_journal_identity(original_);
  if (!identity) {
    CandidateRefusal why;
    why.reason = identity.error();
    const std::optional<std::string> no_digest;
    co_return co_await refuse_original(no_digest, why, nullptr);
  }
  identity_ = std::move(*identity);
  const std::optional<std::string> digest = identity_.digest;
  {
    auto form = co_await check_candidate_form(rt_, original_, original_rules);
    if (form) co_return co_await refuse_original(digest, *form, &identity_.json);
  }
  {
    GAX_READ_LOCK(g, rt_.replan_config.lock);
    config_ = rt_.replan_config.value;
  }
  lineage_ = {proposal_lineage_entry_with_digest(original_, digest, 0, ProposalLineageStatus::accepted, std::nullopt)};
  co_await record_scope();
  auto admitted = co_await admit_candidate(rt_, original_, original_rules);
  if (!admitted) co_return co_await refuse_original(digest, admitted.error(), &identity_.json);
  if (!admitted->empty()) {
    GAX_MUTEX_LOCK(g, rt_.log->lock);
    for (const auto& e : *admitted) {
      gax_eventlog::EventData d;
      d.emplace("fingerprint", Value(e.fingerprint));
      d.emplace("gate", Value(e.gate));
      d.emplace("approval", Value("approved"));
      d.emplace("applied", Value(true));
      append(EventKind::approval_recorded, std::move(d));
    }
  }
  preimages_.push_back(gax_ir::AcceptedProposalPreimage{0, *digest, original_});
  co_return std::nullopt;
}

// A refusal before anything ran: rejected results, the boundary event, a rejected lineage entry;
// after an admission refusal also the trajectory of the failed run.
Task<gax_ir::ProposalResult> ProposalRun::refuse_original(const std::optional<std::string>& digest,
                                                          const CandidateRefusal& why, const Value* json) {
  const std::string other = fmt::format("proposal blocked by admission gate: {}", why.gate);
  std::vector<gax_ir::ActionResult> results;
  results.reserve(original_.actions.size());
  for (const auto& a : original_.actions) {
    const bool named = !why.admission || why.blocked.empty() || why.blocked.contains(a.id);
    results.push_back(rejected_result(a.id, named ? why.reason : other, rt_.clock->utc_now()));
  }
  lineage_ = {proposal_lineage_entry_with_digest(original_, digest, 0, ProposalLineageStatus::rejected, why.reason)};
  gax_ir::ProposalResult result;
  {
    GAX_MUTEX_LOCK(g, rt_.log->lock);
    rt_.log->value.append(EventKind::state_rollback, std::nullopt, original_.id,
                          proposal_rejection_boundary_data(original_, digest, why.reason, json));
    result = finalize_proposal_result(gax_ir::ProposalResult::for_proposal(original_, std::move(results), {}),
                                      original_.id, lineage_, {});
  }
  if (why.admission) {
    const PreActionStateMap no_state_before;
    auto err = co_await persist_trajectory(rt_, original_, original_, result, Outcome::failed, 0, no_state_before);
    if (err) {
      static const auto& logger = gax_base::logger(gax_base::log_target::engine_executor);
      logger->warn("failed to persist trajectory for admission-rejected proposal error={} proposal_id={}", *err,
                   original_.id);
    }
  }
  co_return result;
}

// The caller and tenant of the run, when there are any.
Task<void> ProposalRun::record_scope() {
  if (!scope_ || (!scope_->caller_id && !scope_->tenant_id && scope_->claims.empty())) co_return;
  gax_eventlog::EventData d;
  if (scope_->caller_id) d.emplace("caller_id", Value(*scope_->caller_id));
  if (scope_->tenant_id) d.emplace("tenant_id", Value(*scope_->tenant_id));
  if (!scope_->claims.empty()) d.emplace("claims", Value(scope_->claims));
  GAX_MUTEX_LOCK(g, rt_.log->lock);
  append(EventKind::session_scope, std::move(d));
}

// The outcome of the last execution when it ends the run; nothing when a replan may mend it.
std::optional<Outcome> ProposalRun::settle() {
  bool terminal = false;
  bool failure = false;
  bool rejected = false;
  for (const auto& r : last_.result.results) {
    terminal = terminal || r.terminal;
    if (r.status == ActionStatus::failed) failure = true;
    if (r.status == ActionStatus::rejected) {
      rejected = true;
      if (config_.replan_on_rejected) failure = true;
    }
  }
  if (!failure) {
    // A run in which an action was rejected or the caller canceled did not succeed, and its
    // trajectory must not teach that it did.
    if (rejected || last_.canceled) return Outcome::failed;
    return replan_count_ == 0 ? Outcome::success : Outcome::replan_success;
  }
  // A canceled run starts nothing more: no replan either.
  if (terminal || last_.canceled || token_.cancelled()) return Outcome::failed;
  const bool durability_doubt = last_.durability == RollbackDurability::failed_before_publication ||
                                last_.durability == RollbackDurability::directory_durability_unknown;
  if (durability_doubt) return replan_count_ == 0 ? Outcome::failed : Outcome::replan_exhausted;
  // Replanning disabled.
  if (config_.max_replans == 0) return Outcome::failed;
  return std::nullopt;
}

// The replan budget: the run's end when it is used up (with its replan_exhausted event).
Task<std::optional<Outcome>> ProposalRun::out_of_replans() {
  if (replan_count_ < config_.max_replans) co_return std::nullopt;
  gax_eventlog::EventData d;
  d.emplace("attempts", u64(replan_count_));
  GAX_MUTEX_LOCK(g, rt_.log->lock);
  append(EventKind::replan_exhausted, std::move(d));
  co_return Outcome::replan_exhausted;
}

// Asks the replanner until a replan proposal is accepted (it becomes the current plan: nothing is
// returned) or the run ends (its outcome).
Task<std::optional<Outcome>> ProposalRun::replan() {
  {
    auto exhausted = co_await out_of_replans();
    if (exhausted) co_return exhausted;
  }
  std::shared_ptr<Replanner> planner;
  {
    GAX_MUTEX_LOCK(g, rt_.replanner.lock);
    planner = rt_.replanner.value;
  }
  if (!planner) co_return Outcome::failed;
  summarise_failures();
  for (;;) {
    const std::uint32_t attempt = replan_count_ + 1;
    ReplanContext ctx = replan_context(attempt);
    if (config_.delay_ms > 0) {
      auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(config_.delay_ms, kMaxRetryWaitMs));
      // The delay, on the runtime's clock, ends early when the caller cancels.
      (void)co_await gax_async::sleep_until(*rt_.clock, rt_.clock->monotonic_now() + wait, token_);
    }
    if (token_.cancelled()) co_return Outcome::failed;
    co_await record_replan_request(attempt);
    std::expected<ActionProposal, std::string> reply = std::unexpected(std::string());
    try {
      reply = co_await planner->replan(std::move(ctx));
    } catch (const std::exception& e) {
      reply = std::unexpected(fmt::format("replanner failed with an exception: {}", e.what()));
    }
    // A replanner error ends the run.
    if (!reply) {
      gax_eventlog::EventData d;
      d.emplace("reason", Value("callback_error"));
      d.emplace("error", Value(reply.error()));
      d.emplace("attempt", u64(attempt));
      GAX_MUTEX_LOCK(g, rt_.log->lock);
      append(EventKind::replan_exhausted, std::move(d));
      co_return Outcome::failed;
    }
    replan_count_ = attempt;
    const bool accepted = co_await consider_replan(std::move(*reply), attempt);
    if (accepted) co_return std::nullopt;  // it runs next
    auto exhausted = co_await out_of_replans();
    if (exhausted) co_return exhausted;
  }
}

// The failures of the last execution as the replanner is told of them; rebuilt after every
// execution, kept across rejected replan proposals.
void ProposalRun::summarise_failures() {
  failed_actions_.clear();
  rolled_back_ids_.clear();
  const auto by_id = actions_by_id(*current_);
  for (const auto& r : last_.result.results) {
    if (r.rolled_back) rolled_back_ids_.push_back(r.action_id);
    const bool counts =
        r.status == ActionStatus::failed || (r.status == ActionStatus::rejected && config_.replan_on_rejected);
    if (!counts || r.rolled_back) continue;
    FailedActionSummary s;
    s.action_id = r.action_id;
    s.error = r.error.value_or("");
    if (auto it = by_id.find(r.action_id); it != by_id.end()) {
      s.tool = it->second->tool;
      for (const auto& [k, v] : it->second->parameters) s.parameters.emplace(k, v);
    }
    failed_actions_.push_back(std::move(s));
  }
}

ReplanContext ProposalRun::replan_context(std::uint32_t attempt) const {
  ReplanContext ctx;
  ctx.proposal_id = original_.id;
  ctx.source = original_.source;
  for (const auto& [k, v] : original_.context) ctx.context.emplace(k, v);
  ctx.action_count = original_.actions.size();
  ctx.failed_actions = failed_actions_;
  ctx.rolled_back_action_ids = rolled_back_ids_;
  ctx.state = ordered_snapshot(*rt_.state);
  ctx.attempt = attempt;
  ctx.remaining_replans = config_.max_replans > attempt ? config_.max_replans - attempt : 0;
  return ctx;
}

Task<void> ProposalRun::record_replan_request(std::uint32_t attempt) {
  gax_eventlog::EventData a;
  a.emplace("attempt", u64(attempt));
  a.emplace("failed_count", u64(failed_actions_.size()));
  gax_eventlog::EventData b;
  b.emplace("branch", Value("replan"));
  b.emplace("reason", Value("actions failed; requesting a revised plan"));
  b.emplace("attempt", u64(attempt));
  gax_json::Array alternative;
  for (const auto& f : failed_actions_) alternative.emplace_back(f.action_id);
  gax_eventlog::EventData c;
  c.emplace("alternative", Value(std::move(alternative)));
  c.emplace("reason", Value("plan superseded by replan after action failure"));
  GAX_MUTEX_LOCK(g, rt_.log->lock);
  append(EventKind::replan_attempted, std::move(a));
  append(EventKind::branch_decision, std::move(b));
  append(EventKind::alternative_rejected, std::move(c));
}

// A replan proposal through the same checks as the original: accepted (true), it becomes the
// current plan; refused, its lineage entry and replan_rejected event are written.
Task<bool> ProposalRun::consider_replan(ActionProposal p, std::uint32_t attempt) {
  std::optional<CandidateRefusal> refused;
  std::optional<std::string> p_digest;
  auto p_identity = proposal_journal_identity(p);
  if (!p_identity) {
    refused = CandidateRefusal{};
    refused->reason = p_identity.error();
  } else {
    p_digest = p_identity->digest;
    const CandidateRules replan_rules = rules(true);
    refused = co_await check_candidate_form(rt_, p, replan_rules);
    if (!refused) {
      auto admitted = co_await admit_candidate(rt_, p, replan_rules);
      if (!admitted) refused = std::move(admitted.error());
    }
  }
  if (refused) {
    lineage_.push_back(
        gax_ir::ProposalLineageEntry{attempt, p.id, p_digest, ProposalLineageStatus::rejected, refused->reason});
    gax_eventlog::EventData d;
    d.emplace("errors", Value(refused->event_text.value_or(refused->reason)));
    d.emplace("attempt", u64(attempt));
    GAX_MUTEX_LOCK(g, rt_.log->lock);
    append(EventKind::replan_rejected, std::move(d));
    co_return false;
  }
  lineage_.push_back(
      gax_ir::ProposalLineageEntry{attempt, p.id, p_digest, ProposalLineageStatus::accepted, std::nullopt});
  preimages_.push_back(gax_ir::AcceptedProposalPreimage{attempt, *p_digest, p});
  {
    // In key order (see LevelRun::open): the proposal's value is never moved by assignment.
    gax_eventlog::EventData d;
    d.reserve(5);
    d.emplace("attempt", u64(attempt));
    d.emplace("new_action_count", u64(p.actions.size()));
    d.emplace("proposal", p_identity->json);
    d.emplace("proposal_digest", Value(*p_digest));
    d.emplace("proposal_id", Value(p.id));
    GAX_MUTEX_LOCK(g, rt_.log->lock);
    append(EventKind::replan_proposal_received, std::move(d));
  }
  replanned_ = std::move(p);
  current_ = &*replanned_;
  identity_ = std::move(*p_identity);
  co_return true;
}

// Records the trajectory and returns the finalised result.
Task<gax_ir::ProposalResult> ProposalRun::finish(Outcome outcome) {
  auto err =
      co_await persist_trajectory(rt_, original_, *current_, last_.result, outcome, replan_count_, last_.state_before);
  if (err) {
    gax_eventlog::EventData d;
    d.emplace("trajectory_persist_error", Value(*err));
    GAX_MUTEX_LOCK(g, rt_.log->lock);
    append(EventKind::action_failed, std::move(d));
  }
  co_return finalize_proposal_result(std::move(last_.result), original_.id, std::move(lineage_), std::move(preimages_));
}

}  // namespace

Task<gax_ir::ProposalResult> Runtime::run_proposal(const ActionProposal& original,
                                                   std::optional<std::string> policy_session_id,
                                                   std::optional<std::string> authenticated_proposal_id,
                                                   std::optional<RuntimeScope> scope,
                                                   gax_async::CancellationToken token, const LogSpan* log_span) {
  ProposalRun run(*this, original, policy_session_id, authenticated_proposal_id, scope, token, log_span);
  co_return co_await run.run();
}

}  // namespace gax_engine::executor

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
