// Admission gates and their folded decision, and approval-ledger lookups.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {

struct AdmissionSnapshot {
  const gax_state::StateMap& values;
  const gax_state::VersionMap& versions;
  const std::optional<std::string>& policy_session_id;
  const std::optional<RuntimeScope>& scope;
};

struct GateOutcome {
  struct Allow {};
  struct Reject {
    std::string reason;
    std::set<std::string> blocked;
  };
  struct NeedsApproval {
    std::string fingerprint;
    std::string reason;
    std::set<std::string> blocked;
  };
  std::variant<Allow, Reject, NeedsApproval> v;
};

class AdmissionGate {
 public:
  virtual ~AdmissionGate() = default;
  virtual std::string name() const = 0;
  virtual Task<GateOutcome> evaluate(const gax_ir::ActionProposal& proposal, const AdmissionSnapshot& snapshot) = 0;
};

struct AdmissionEscalation {
  std::string gate;
  std::string fingerprint;
  std::string reason;
  std::set<std::string> blocked;
};

struct AdmissionDecision {
  bool admitted = true;
  bool rejected = false;
  std::vector<AdmissionEscalation> escalations;
  std::optional<std::string> blocking_gate;
  std::optional<std::string> reason;
  std::set<std::string> blocked;

  static AdmissionDecision admit() { return {}; }
  void absorb(const std::string& gate, const GateOutcome& outcome);
};

// "allow", "reject" or "needs_approval".
std::string_view gate_decision_name(const GateOutcome& outcome);
// The data of one admission_gate_decision event: "gate", "phase" ("admission") and "decision";
// "reason" and "blocked" for a rejection, and "fingerprint" as well for an approval request.
gax_eventlog::EventData gate_decision_data(const std::string& gate, const GateOutcome& outcome);

// The admission over an explicit gate list, state store and event log (what run_admission_gates
// does with the runtime's own): every gate in order, awaited one after another, each writing one
// admission_gate_decision event after its evaluation; one versioned snapshot serves them all.
Task<AdmissionDecision> run_admission_gates_over(const std::vector<std::shared_ptr<AdmissionGate>>& gates,
                                                 const gax_state::StateStore& state,
                                                 MutexLocked<gax_eventlog::EventLog>& log,
                                                 const gax_ir::ActionProposal& proposal,
                                                 const std::optional<std::string>& policy_session_id,
                                                 const std::optional<RuntimeScope>& scope);
// The ledger's decision for the fingerprint; none without a ledger or a record.
std::optional<gax_policy::permission::ApprovalDecision> ledger_decision(
    const gax_policy::permission::ApprovalLedger* ledger, std::string_view fingerprint);

// Every gate in order, one admission_gate_decision event each; no gates: admit, no event.
Task<AdmissionDecision> run_admission_gates(const Runtime& rt, const gax_ir::ActionProposal& proposal,
                                            const std::optional<std::string>& policy_session_id,
                                            const std::optional<RuntimeScope>& scope);
// The ledger's decision for the fingerprint; none without a ledger.
Task<std::optional<gax_policy::permission::ApprovalDecision>> admission_decision(const Runtime& rt,
                                                                                 std::string fingerprint);

}  // namespace gax_engine::executor
