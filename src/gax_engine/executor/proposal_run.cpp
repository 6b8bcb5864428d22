// The proposal-level body of a run: whole-proposal checks, the transaction pre-check and admission,
// execution, classification of the outcome, replanning with lineage, the trajectory record and
// the finalised result.
#include <fmt/format.h>

#include <functional>
#include <spdlog/spdlog.h>

#include "gax_engine/executor/internal/admission.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/proposal_checks.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/executor/internal/rollback.hpp"
#include "gax_engine/executor/internal/verify_gate.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_memory/log.hpp"
#include "gax_state/state_store.hpp"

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

// What an admission decision means for a proposal: nothing (admitted), or the refusal message.
struct AdmissionVerdict {
  std::optional<std::string> message;  // absent: admitted
  std::string gate;
  std::vector<AdmissionEscalation> approved;  // escalations approved in the ledger
};

Task<AdmissionVerdict> judge_admission(const Runtime& rt, const AdmissionDecision& decision) {
  AdmissionVerdict v;
  if (decision.admitted) co_return v;
  v.gate = decision.blocking_gate.value_or("admission");
  const std::string reason = decision.reason.value_or("blocked by admission gate");
  if (decision.rejected || decision.escalations.empty()) {
    v.message = fmt::format("{} (gate: {})", reason, v.gate);
    co_return v;
  }
  for (const auto& e : decision.escalations) {
    auto answer = co_await admission_decision(rt, e.fingerprint);
    if (!answer) {
      v.message = fmt::format("requires human approval (gate: {}; {}); approve fingerprint '{}' then re-run", e.gate,
                              e.reason, e.fingerprint);
      co_return v;
    }
    if (*answer == gax_policy::permission::ApprovalDecision::rejected) {
      v.message = fmt::format("rejected by operator (gate: {}; fingerprint: {})", e.gate, e.fingerprint);
      co_return v;
    }
    v.approved.push_back(e);
  }
  co_return v;
}

}  // namespace

Task<gax_ir::ProposalResult> Runtime::execute_with_optional_session_already_guarded(
    const ActionProposal& original, std::optional<std::string> policy_session_id,
    std::optional<std::string> authenticated_proposal_id, std::optional<RuntimeScope> scope,
    gax_async::CancellationToken token) {
  static const auto logger = gax_memory::logger(gax_base::log_target::engine_executor);
  std::vector<gax_ir::ProposalLineageEntry> lineage;
  std::vector<gax_ir::AcceptedProposalPreimage> preimages;

  auto append = [this](EventKind kind, gax_eventlog::EventData data, const std::string& proposal_id) {
    log->value.append(kind, std::nullopt, proposal_id, std::move(data));
  };

  // A refusal before anything ran: rejected results, the boundary event, a rejected lineage entry.
  auto early_reject = [&](const ActionProposal& current, const std::optional<std::string>& digest,
                          const std::string& reason, const Value* json,
                          const std::function<std::string(const gax_ir::Action&)>& message_for) {
    std::vector<gax_ir::ActionResult> results;
    results.reserve(current.actions.size());
    for (const auto& a : current.actions) results.push_back(rejected_result(a.id, message_for(a)));
    append(EventKind::state_rollback, proposal_rejection_boundary_data(current, digest, reason, json), current.id);
    lineage = {proposal_lineage_entry_with_digest(original, digest, 0, ProposalLineageStatus::rejected, reason)};
    auto r = gax_ir::ProposalResult::for_proposal(original, std::move(results), {});
    return finalize_proposal_result(std::move(r), original.id, lineage, {});
  };
  auto same_message = [](const std::string& m) { return [m](const gax_ir::Action&) { return m; }; };

  // 1. Identity, computed once and reused by every stage of this generation.
  auto identity_or = proposal_journal_identity(original);
  if (!identity_or) {
    GAX_MUTEX_LOCK(g, log->lock);
    co_return early_reject(original, std::nullopt, identity_or.error(), nullptr, same_message(identity_or.error()));
  }
  ProposalIdentity identity = std::move(*identity_or);
  const std::string digest = identity.digest;

  // 2, 3. Whole-proposal checks.
  for (auto check : {validate_proposal_action_ids, validate_proposal_retry_limits}) {
    auto ok = check(original);
    if (!ok) {
      GAX_MUTEX_LOCK(g, log->lock);
      co_return early_reject(original, digest, ok.error(), &identity.json, same_message(ok.error()));
    }
  }

  // 4. The configuration of this whole run.
  ReplanConfig config;
  {
    GAX_READ_LOCK(g, replan_config.lock);
    config = replan_config.value;
  }

  // 5. Generation 0.
  // The proposal that runs: the original itself until a replan replaces it.
  std::optional<ActionProposal> replanned;
  const ActionProposal* current = &original;
  lineage = {proposal_lineage_entry_with_digest(original, digest, 0, ProposalLineageStatus::accepted, std::nullopt)};
  std::uint32_t replan_count = 0;

  // 6. Runtime scope.
  if (scope && (scope->caller_id || scope->tenant_id || !scope->claims.empty())) {
    gax_eventlog::EventData d;
    if (scope->caller_id) d.emplace("caller_id", Value(*scope->caller_id));
    if (scope->tenant_id) d.emplace("tenant_id", Value(*scope->tenant_id));
    if (!scope->claims.empty()) d.emplace("claims", Value(scope->claims));
    GAX_MUTEX_LOCK(g, log->lock);
    append(EventKind::session_scope, std::move(d), original.id);
  }

  // 7. Transaction pre-check.
  {
    auto conflicts = co_await transaction_precheck(*this, *current);
    if (!conflicts.empty()) {
      const std::string reason =
          "transactional conflict with current shared state (strict mode); see TransactionConflict events for "
          "details and resolution";
      GAX_MUTEX_LOCK(g, log->lock);
      co_return early_reject(*current, digest, reason, &identity.json, same_message(reason));
    }
  }

  // 8. Admission gates and approvals.
  {
    auto decision = co_await run_admission_gates(*this, *current, policy_session_id, scope);
    auto verdict = co_await judge_admission(*this, decision);
    if (verdict.message) {
      // 9. Admission rejection.
      const std::string message = *verdict.message;
      const std::string other = fmt::format("proposal blocked by admission gate: {}", verdict.gate);
      gax_ir::ProposalResult result;
      {
        GAX_MUTEX_LOCK(g, log->lock);
        result = early_reject(*current, digest, message, &identity.json, [&](const gax_ir::Action& a) {
          return decision.blocked.empty() || decision.blocked.contains(a.id) ? message : other;
        });
      }
      const PreActionStateMap no_state_before;
      auto err = co_await persist_trajectory(*this, original, *current, result, Outcome::failed, 0, no_state_before);
      if (err) {
        logger->warn("failed to persist trajectory for admission-rejected proposal error={} proposal_id={}", *err,
                     original.id);
      }
      co_return result;
    }
    if (!verdict.approved.empty()) {
      GAX_MUTEX_LOCK(g, log->lock);
      for (const auto& e : verdict.approved) {
        gax_eventlog::EventData d;
        d.emplace("fingerprint", Value(e.fingerprint));
        d.emplace("gate", Value(e.gate));
        d.emplace("approval", Value("approved"));
        d.emplace("applied", Value(true));
        append(EventKind::approval_recorded, std::move(d), original.id);
      }
    }
  }

  // 10. Generation 0 accepted.
  preimages.push_back(gax_ir::AcceptedProposalPreimage{0, digest, original});

  ProposalIdentity current_identity = std::move(identity);
  LevelRunOutput last;
  Outcome outcome = Outcome::failed;
  // Set when replanning ended the run with a replanner error.
  bool ended_by_replanner_error = false;

  for (;;) {
    // 11. Execute.
    last = co_await execute_inner_with_cancel(*current, policy_session_id, scope, token, &current_identity);

    // 12. Classify.
    bool terminal = false;
    bool failure = false;
    bool rejected = false;
    for (const auto& r : last.result.results) {
      terminal = terminal || r.terminal;
      if (r.status == ActionStatus::failed) failure = true;
      if (r.status == ActionStatus::rejected) {
        rejected = true;
        if (config.replan_on_rejected) failure = true;
      }
    }
    const bool durability_doubt = last.durability == RollbackDurability::failed_before_publication ||
                                  last.durability == RollbackDurability::directory_durability_unknown;
    if (!failure) {
      // A run in which an action was rejected or the caller canceled did not succeed, and its
      // trajectory must not teach that it did.
      if (rejected || last.canceled) {
        outcome = Outcome::failed;
      } else {
        outcome = replan_count == 0 ? Outcome::success : Outcome::replan_success;
      }
      break;
    }
    if (terminal) {
      outcome = Outcome::failed;
      break;
    }
    if (durability_doubt) {
      outcome = replan_count == 0 ? Outcome::failed : Outcome::replan_exhausted;
      break;
    }
    if (replan_count >= config.max_replans) {
      if (replan_count == 0) {
        outcome = Outcome::failed;
      } else {
        gax_eventlog::EventData d;
        d.emplace("attempts", u64(replan_count));
        GAX_MUTEX_LOCK(g, log->lock);
        append(EventKind::replan_exhausted, std::move(d), original.id);
        outcome = Outcome::replan_exhausted;
      }
      break;
    }

    // Replanning.
    std::shared_ptr<Replanner> planner;
    {
      GAX_MUTEX_LOCK(g, replanner.lock);
      planner = replanner.value;
    }
    if (!planner) {
      outcome = Outcome::failed;
      break;
    }
    std::vector<FailedActionSummary> failed_actions;
    std::vector<std::string> rolled_back_ids;
    const auto by_id = actions_by_id(*current);
    for (const auto& r : last.result.results) {
      if (r.rolled_back) rolled_back_ids.push_back(r.action_id);
      const bool counts = r.status == ActionStatus::failed || (r.status == ActionStatus::rejected && config.replan_on_rejected);
      if (!counts || r.rolled_back) continue;
      FailedActionSummary s;
      s.action_id = r.action_id;
      s.error = r.error.value_or("");
      if (auto it = by_id.find(r.action_id); it != by_id.end()) {
        s.tool = it->second->tool;
        for (const auto& [k, v] : it->second->parameters) s.parameters.emplace(k, v);
      }
      failed_actions.push_back(std::move(s));
    }

    bool accepted = false;
    while (!accepted) {
      // 2. Budget.
      if (replan_count >= config.max_replans) {
        gax_eventlog::EventData d;
        d.emplace("attempts", u64(replan_count));
        GAX_MUTEX_LOCK(g, log->lock);
        append(EventKind::replan_exhausted, std::move(d), original.id);
        outcome = Outcome::replan_exhausted;
        break;
      }
      const std::uint32_t attempt = replan_count + 1;
      ReplanContext ctx;
      ctx.proposal_id = original.id;
      ctx.source = original.source;
      for (const auto& [k, v] : original.context) ctx.context.emplace(k, v);
      ctx.action_count = original.actions.size();
      ctx.failed_actions = failed_actions;
      ctx.rolled_back_action_ids = rolled_back_ids;
      ctx.state = ordered_snapshot(*state);
      ctx.attempt = attempt;
      ctx.remaining_replans = config.max_replans > attempt ? config.max_replans - attempt : 0;
      if (config.delay_ms > 0) {
        auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(config.delay_ms, kMaxRetryWaitMs));
        if (retry_sleeper) {
          co_await retry_sleeper->sleep(wait);
        } else {
          co_await gax_async::sleep_for(wait);
        }
      }
      {
        gax_eventlog::EventData a;
        a.emplace("attempt", u64(attempt));
        a.emplace("failed_count", u64(failed_actions.size()));
        gax_eventlog::EventData b;
        b.emplace("branch", Value("replan"));
        b.emplace("reason", Value("actions failed; requesting a revised plan"));
        b.emplace("attempt", u64(attempt));
        gax_json::Array alternative;
        for (const auto& f : failed_actions) alternative.emplace_back(f.action_id);
        gax_eventlog::EventData c;
        c.emplace("alternative", Value(std::move(alternative)));
        c.emplace("reason", Value("plan superseded by replan after action failure"));
        GAX_MUTEX_LOCK(g, log->lock);
        append(EventKind::replan_attempted, std::move(a), original.id);
        append(EventKind::branch_decision, std::move(b), original.id);
        append(EventKind::alternative_rejected, std::move(c), original.id);
      }
      std::expected<ActionProposal, std::string> reply = std::unexpected(std::string());
      try {
        reply = co_await planner->replan(std::move(ctx));
      } catch (const std::exception& e) {
        reply = std::unexpected(fmt::format("replanner failed with an exception: {}", e.what()));
      }
      // 3. Replanner error: the run ends.
      if (!reply) {
        gax_eventlog::EventData d;
        d.emplace("reason", Value("callback_error"));
        d.emplace("error", Value(reply.error()));
        d.emplace("attempt", u64(attempt));
        GAX_MUTEX_LOCK(g, log->lock);
        append(EventKind::replan_exhausted, std::move(d), original.id);
        outcome = Outcome::failed;
        ended_by_replanner_error = true;
        break;
      }
      // 4. A replan proposal.
      replan_count = attempt;
      ActionProposal p = std::move(*reply);
      std::optional<std::string> reason;
      std::optional<std::string> errors;
      std::optional<std::string> p_digest;
      auto p_identity = proposal_journal_identity(p);
      if (!p_identity) {
        reason = p_identity.error();
      } else {
        p_digest = p_identity->digest;
        if (authenticated_proposal_id && p.id != *authenticated_proposal_id) {
          reason = fmt::format("replan proposal id `{}` does not retain authenticated proposal id `{}`", p.id,
                               *authenticated_proposal_id);
        }
        if (!reason) {
          if (auto ok = validate_proposal_action_ids(p); !ok) {
            reason = ok.error();
            errors = "invalid proposal: " + ok.error();
          }
        }
        if (!reason) {
          if (auto ok = validate_proposal_retry_limits(p); !ok) reason = ok.error();
        }
        if (!reason && config.verify_before_execute) {
          auto values = ordered_snapshot(*state);
          std::vector<gax_verify::VerifyIssue> blocking;
          {
            GAX_READ_LOCK(g, tool_schemas->lock);
            blocking = verify_gate::blocking_errors(p, values, tool_schemas->value, 100);
          }
          if (!blocking.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < blocking.size(); ++i) {
              if (i) joined += "; ";
              joined += blocking[i].message;
            }
            reason = std::move(joined);
          }
        }
        if (!reason) {
          auto conflicts = co_await transaction_precheck(*this, p);
          if (!conflicts.empty()) reason = "transactional conflict with current state";
        }
        if (!reason) {
          auto decision = co_await run_admission_gates(*this, p, policy_session_id, scope);
          if (!decision.admitted) {
            bool blocked = true;
            if (!decision.rejected && !decision.escalations.empty()) {
              blocked = false;
              for (const auto& e : decision.escalations) {
                auto answer = co_await admission_decision(*this, e.fingerprint);
                if (!answer || *answer != gax_policy::permission::ApprovalDecision::approved) {
                  blocked = true;
                  break;
                }
              }
            }
            if (blocked) {
              reason = fmt::format("admission gate blocked replan (gate: {}; {})",
                                   decision.blocking_gate.value_or("admission"),
                                   decision.reason.value_or("blocked by admission gate"));
            }
          }
        }
      }
      if (reason) {
        lineage.push_back(gax_ir::ProposalLineageEntry{attempt, p.id, p_digest, ProposalLineageStatus::rejected, *reason});
        gax_eventlog::EventData d;
        d.emplace("errors", Value(errors.value_or(*reason)));
        d.emplace("attempt", u64(attempt));
        GAX_MUTEX_LOCK(g, log->lock);
        append(EventKind::replan_rejected, std::move(d), original.id);
        continue;
      }
      // 5. Accepted: it becomes the current proposal and runs.
      lineage.push_back(gax_ir::ProposalLineageEntry{attempt, p.id, p_digest, ProposalLineageStatus::accepted, std::nullopt});
      preimages.push_back(gax_ir::AcceptedProposalPreimage{attempt, *p_digest, p});
      {
        gax_eventlog::EventData d;
        d.emplace("attempt", u64(attempt));
        d.emplace("proposal_id", Value(p.id));
        d.emplace("proposal_digest", Value(*p_digest));
        d.emplace("proposal", p_identity->json);
        d.emplace("new_action_count", u64(p.actions.size()));
        GAX_MUTEX_LOCK(g, log->lock);
        append(EventKind::replan_proposal_received, std::move(d), original.id);
      }
      replanned = std::move(p);
      current = &*replanned;
      current_identity = std::move(*p_identity);
      accepted = true;
    }
    if (!accepted) break;
  }
  (void)ended_by_replanner_error;

  // 13. Record and return.
  auto err = co_await persist_trajectory(*this, original, *current, last.result, outcome, replan_count, last.state_before);
  if (err) {
    gax_eventlog::EventData d;
    d.emplace("trajectory_persist_error", Value(*err));
    GAX_MUTEX_LOCK(g, log->lock);
    append(EventKind::action_failed, std::move(d), original.id);
  }
  co_return finalize_proposal_result(std::move(last.result), original.id, std::move(lineage), std::move(preimages));
}

}  // namespace gax_engine::executor
