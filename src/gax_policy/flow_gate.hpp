// The flow gate: resolves the information-flow hazards a human may approve against the approval
// ledger. Pure: reads the decision and the ledger, never writes.
#pragma once

#include <string>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_verify/infoflow.hpp"

namespace gax_policy::flow_gate {

struct PendingFlowApproval {
  std::string fingerprint;
  gax_verify::FlowViolation violation;
};

struct FlowEnforcement {
  bool allow = true;
  std::vector<gax_verify::FlowViolation> blocked;
  std::vector<PendingFlowApproval> pending;
  std::string reason;
};

// "flow:{kind}:{ids}:{key}": the action ids sorted by bytes, each with its ":", "," and "\"
// escaped, joined by ","; the key, or nothing.
std::string flow_fingerprint(const gax_verify::FlowViolation& violation);

FlowEnforcement enforce_flow(const gax_verify::FlowGateDecision& decision, const permission::ApprovalLedger& ledger);

}  // namespace gax_policy::flow_gate

GAX_JSON_DECLARE(gax_policy::flow_gate::PendingFlowApproval)
GAX_JSON_DECLARE(gax_policy::flow_gate::FlowEnforcement)
