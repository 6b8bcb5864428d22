#include "gax_engine/executor/internal/candidates.hpp"

#include <fmt/format.h>

#include <utility>

#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/proposal_checks.hpp"
#include "gax_engine/executor/internal/verify_gate.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {
namespace {

constexpr std::size_t kVerifyActionLimit = 100;

// What the admission gates and the ledger decided about a plan.
struct AdmissionVerdict {
  enum class Kind { admitted, refused, approval_missing, operator_rejected };
  Kind kind = Kind::admitted;
  std::string gate;                               // the blocking gate, "admission" when the decision names none
  std::string reason;                             // the decision's reason, "blocked by admission gate" when it has none
  std::optional<AdmissionEscalation> escalation;  // the first escalation the ledger did not approve
  std::vector<AdmissionEscalation> approved;
};

Task<AdmissionVerdict> judge_admission(const Runtime& rt, const AdmissionDecision& decision) {
  AdmissionVerdict v;
  if (decision.admitted) co_return v;
  v.gate = decision.blocking_gate.value_or("admission");
  v.reason = decision.reason.value_or("blocked by admission gate");
  if (decision.rejected || decision.escalations.empty()) {
    v.kind = AdmissionVerdict::Kind::refused;
    co_return v;
  }
  for (const auto& e : decision.escalations) {
    auto answer = co_await admission_decision(rt, e.fingerprint);
    if (!answer || *answer == gax_policy::permission::ApprovalDecision::rejected) {
      v.kind = answer ? AdmissionVerdict::Kind::operator_rejected : AdmissionVerdict::Kind::approval_missing;
      v.escalation = e;
      co_return v;
    }
    v.approved.push_back(e);
  }
  co_return v;
}

// The reason an admission refusal gives: the original proposal's names the cause, a replan's
// names the gate.
std::string admission_reason(const AdmissionVerdict& v, bool replan) {
  using Kind = AdmissionVerdict::Kind;
  if (replan) return fmt::format("admission gate blocked replan (gate: {}; {})", v.gate, v.reason);
  switch (v.kind) {
    case Kind::approval_missing:
      return fmt::format("requires human approval (gate: {}; {}); approve fingerprint '{}' then re-run",
                         v.escalation->gate, v.escalation->reason, v.escalation->fingerprint);
    case Kind::operator_rejected:
      return fmt::format("rejected by operator (gate: {}; fingerprint: {})", v.escalation->gate,
                         v.escalation->fingerprint);
    default: return fmt::format("{} (gate: {})", v.reason, v.gate);
  }
}

CandidateRefusal candidate_refusal(std::string reason, std::optional<std::string> event_text = std::nullopt) {
  CandidateRefusal r;
  r.reason = std::move(reason);
  r.event_text = std::move(event_text);
  return r;
}

}  // namespace

Task<std::optional<CandidateRefusal>> check_candidate_form(const Runtime& rt, const gax_ir::ActionProposal& plan,
                                                           const CandidateRules& rules) {
  if (rules.replan && rules.authenticated_proposal_id != nullptr && *rules.authenticated_proposal_id &&
      plan.id != **rules.authenticated_proposal_id) {
    co_return candidate_refusal(fmt::format("replan proposal id `{}` does not retain authenticated proposal id `{}`",
                                            plan.id, **rules.authenticated_proposal_id));
  }
  if (auto ok = validate_proposal_action_ids(plan); !ok) {
    co_return candidate_refusal(
        ok.error(), rules.replan ? std::optional<std::string>("invalid proposal: " + ok.error()) : std::nullopt);
  }
  if (auto ok = validate_proposal_retry_limits(plan); !ok) co_return candidate_refusal(ok.error());
  if (rules.replan && rules.verify_before_execute) {
    auto snap = rt.state->snapshot();
    const std::map<std::string, gax_json::Value> values(std::make_move_iterator(snap.begin()),
                                                        std::make_move_iterator(snap.end()));
    std::vector<gax_verify::VerifyIssue> blocking;
    {
      GAX_READ_LOCK(guard, rt.tool_schemas->lock);
      blocking = verify_gate::blocking_errors(plan, values, rt.tool_schemas->value, kVerifyActionLimit);
    }
    if (!blocking.empty()) co_return candidate_refusal(verify_gate::joined_messages(blocking));
  }
  co_return std::nullopt;
}

Task<std::expected<std::vector<AdmissionEscalation>, CandidateRefusal>> admit_candidate(
    const Runtime& rt, const gax_ir::ActionProposal& plan, const CandidateRules& rules) {
  {
    auto conflicts = co_await transaction_precheck(rt, plan);
    if (!conflicts.empty()) {
      co_return std::unexpected(candidate_refusal(
          rules.replan ? "transactional conflict with current state"
                       : "transactional conflict with current shared state (strict mode); see TransactionConflict "
                         "events for details and resolution"));
    }
  }
  auto decision = co_await run_admission_gates(rt, plan, rules.policy_session_id, rules.scope);
  auto verdict = co_await judge_admission(rt, decision);
  if (verdict.kind == AdmissionVerdict::Kind::admitted) co_return std::move(verdict.approved);
  CandidateRefusal r = candidate_refusal(admission_reason(verdict, rules.replan));
  r.admission = true;
  r.gate = verdict.gate;
  r.blocked = std::move(decision.blocked);
  co_return std::unexpected(std::move(r));
}

}  // namespace gax_engine::executor
