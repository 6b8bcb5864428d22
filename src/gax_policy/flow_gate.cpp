#include "gax_policy/flow_gate.hpp"

#include <algorithm>

#include "gax_json/record.hpp"
#include "gax_policy/permission/internal/partition.hpp"

namespace gax_policy::flow_gate {

std::string flow_fingerprint(const gax_verify::FlowViolation& v) {
  std::vector<std::string> ids = v.actions;
  std::sort(ids.begin(), ids.end());
  std::string out = "flow:";
  out += v.kind == gax_verify::FlowViolationKind::sensitive_to_sink ? "sensitive_to_sink" : "forbidden_sequence";
  out.push_back(':');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += permission::escape_fingerprint_component(ids[i]);
  }
  out.push_back(':');
  // The key is the last component: the escaped ids before it already end unambiguously.
  if (v.key) out += *v.key;
  return out;
}

FlowEnforcement enforce_flow(const gax_verify::FlowGateDecision& decision, const permission::ApprovalLedger& ledger) {
  auto verdict = permission::judge_by_ledger<gax_verify::FlowViolation>(
      decision.blocked, decision.needs_approval, ledger, &flow_fingerprint,
      {"flow hazard(s)", "no flow hazards require action \u2014 may proceed"});
  FlowEnforcement out;
  out.allow = verdict.clear;
  out.blocked = std::move(verdict.blocked);
  for (auto& [fp, v] : verdict.pending) out.pending.push_back(PendingFlowApproval{std::move(fp), std::move(v)});
  out.reason = std::move(verdict.reason);
  return out;
}

}  // namespace gax_policy::flow_gate

using gax_json::field;
using gax_policy::flow_gate::FlowEnforcement;
using gax_policy::flow_gate::PendingFlowApproval;

GAX_JSON_RECORD(PendingFlowApproval, "PendingFlowApproval", field("fingerprint", &PendingFlowApproval::fingerprint),
                field("violation", &PendingFlowApproval::violation))
GAX_JSON_RECORD(FlowEnforcement, "FlowEnforcement", field("allow", &FlowEnforcement::allow),
                field("blocked", &FlowEnforcement::blocked), field("pending", &FlowEnforcement::pending),
                field("reason", &FlowEnforcement::reason))
