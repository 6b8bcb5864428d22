#include "gax_engine/executor/internal/admission.hpp"

#include <utility>

#include "gax_engine/executor/internal/common.hpp"
#include "gax_eventlog/event_log.hpp"

namespace gax_engine::executor {
namespace {

gax_json::Value blocked_array(const std::set<std::string>& blocked) {
  gax_json::Array a;
  a.reserve(blocked.size());
  for (const auto& id : blocked) a.emplace_back(id);
  return a;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view gate_decision_name(const GateOutcome& outcome) {
  switch (outcome.v.index()) {
    case 0: return "allow";
    case 1: return "reject";
    default: return "needs_approval";
  }
}

gax_eventlog::EventData gate_decision_data(const std::string& gate, const GateOutcome& outcome) {
  gax_eventlog::EventData data;
  data["gate"] = gax_json::Value(gate);
  data["phase"] = "admission";
  data["decision"] = gax_json::Value(std::string(gate_decision_name(outcome)));
  std::visit(Overloaded{[](const GateOutcome::Allow&) {},
                        [&](const GateOutcome::Reject& r) {
                          data["reason"] = gax_json::Value(r.reason);
                          data["blocked"] = blocked_array(r.blocked);
                        },
                        [&](const GateOutcome::NeedsApproval& n) {
                          data["reason"] = gax_json::Value(n.reason);
                          data["blocked"] = blocked_array(n.blocked);
                          data["fingerprint"] = gax_json::Value(n.fingerprint);
                        }},
             outcome.v);
  return data;
}

void AdmissionDecision::absorb(const std::string& gate, const GateOutcome& outcome) {
  const std::string* why = nullptr;
  if (const auto* r = std::get_if<GateOutcome::Reject>(&outcome.v)) {
    blocked.insert(r->blocked.begin(), r->blocked.end());
    rejected = true;
    why = &r->reason;
  } else if (const auto* n = std::get_if<GateOutcome::NeedsApproval>(&outcome.v)) {
    blocked.insert(n->blocked.begin(), n->blocked.end());
    escalations.push_back(AdmissionEscalation{gate, n->fingerprint, n->reason, n->blocked});
    why = &n->reason;
  } else {
    return;
  }
  // The first gate that did not allow names the refusal; later ones only add to it.
  if (admitted) {
    admitted = false;
    blocking_gate = gate;
    reason = *why;
  }
}

Task<AdmissionDecision> run_admission_gates_over(const std::vector<std::shared_ptr<AdmissionGate>>& gates,
                                                 const gax_state::StateStore& state,
                                                 MutexLocked<gax_eventlog::EventLog>& log,
                                                 const gax_ir::ActionProposal& proposal,
                                                 const std::optional<std::string>& policy_session_id,
                                                 const std::optional<RuntimeScope>& scope) {
  AdmissionDecision decision = AdmissionDecision::admit();
  if (gates.empty()) co_return decision;
  const auto [values, versions] = state.versioned_snapshot();
  const AdmissionSnapshot snapshot{values, versions, policy_session_id, scope};
  for (const auto& gate : gates) {
    const std::string name = gate->name();
    auto evaluate = gate->evaluate(proposal, snapshot);
    GateOutcome outcome = co_await std::move(evaluate);
    auto data = gate_decision_data(name, outcome);
    {
      GAX_MUTEX_LOCK(g, log.lock);
      log.value.append(gax_eventlog::EventKind::admission_gate_decision, std::nullopt, proposal.id, std::move(data));
    }
    decision.absorb(name, outcome);
  }
  co_return decision;
}

Task<AdmissionDecision> run_admission_gates(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                            const std::optional<std::string>& policy_session_id,
                                            const std::optional<RuntimeScope>& scope) {
  // The list stays read-locked for the whole admission: a change of the gates waits for it.
  GAX_READ_LOCK(g, rt.admission_gates.lock);
  auto run = run_admission_gates_over(rt.admission_gates.value, *rt.state, *rt.log, proposal, policy_session_id, scope);
  co_return co_await std::move(run);
}

std::optional<gax_policy::permission::ApprovalDecision> ledger_decision(
    const gax_policy::permission::ApprovalLedger* ledger, std::string_view fingerprint) {
  if (ledger == nullptr) return std::nullopt;
  const auto record = ledger->lookup(fingerprint);
  if (!record) return std::nullopt;
  return record->decision;
}

Task<std::optional<gax_policy::permission::ApprovalDecision>> admission_decision(const Runtime& rt,
                                                                                 std::string fingerprint) {
  GAX_READ_LOCK(g, rt.approvals.lock);
  co_return ledger_decision(rt.approvals.value.get(), fingerprint);
}

}  // namespace gax_engine::executor
