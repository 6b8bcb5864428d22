#include "gax_policy/intent_gate.hpp"

#include "gax_json/record.hpp"
#include "gax_policy/permission/internal/partition.hpp"

namespace gax_policy::intent_gate {

std::string intent_fingerprint(const gax_verify::IntentViolation& v) {
  std::string_view kind = "tool";
  switch (v.kind) {
    case gax_verify::IntentViolationKind::tool_out_of_intent: kind = "tool"; break;
    case gax_verify::IntentViolationKind::target_out_of_intent: kind = "target"; break;
    case gax_verify::IntentViolationKind::forbidden_capability: kind = "capability"; break;
  }
  // The detail is the last component, so escaping the id alone keeps the text unambiguous.
  return "intent:" + std::string(kind) + ":" + permission::escape_fingerprint_component(v.action) + ":" + v.detail;
}

IntentEnforcement enforce_intent(const gax_verify::IntentGateDecision& decision,
                                 const permission::ApprovalLedger& ledger) {
  auto verdict = permission::judge_by_ledger<gax_verify::IntentViolation>(
      decision.blocked, decision.needs_approval, ledger, &intent_fingerprint,
      {"out-of-intent action(s)", "no out-of-intent actions require action \u2014 may commit"});
  IntentEnforcement out;
  out.commit = verdict.clear;
  out.blocked = std::move(verdict.blocked);
  for (auto& [fp, v] : verdict.pending) out.pending.push_back(PendingIntentApproval{std::move(fp), std::move(v)});
  out.reason = std::move(verdict.reason);
  return out;
}

}  // namespace gax_policy::intent_gate

using gax_json::field;
using gax_policy::intent_gate::IntentEnforcement;
using gax_policy::intent_gate::PendingIntentApproval;

GAX_JSON_RECORD(PendingIntentApproval, "PendingIntentApproval",
                field("fingerprint", &PendingIntentApproval::fingerprint),
                field("violation", &PendingIntentApproval::violation))
GAX_JSON_RECORD(IntentEnforcement, "IntentEnforcement", field("commit", &IntentEnforcement::commit),
                field("blocked", &IntentEnforcement::blocked), field("pending", &IntentEnforcement::pending),
                field("reason", &IntentEnforcement::reason))
