#include "gax_policy/permission/gate.hpp"

#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_policy/permission/fingerprint.hpp"
#include "gax_policy/permission/text.hpp"

namespace gax_policy::permission {

std::string gate_decision_json(const GateDecision& decision) { return gax_json::write(gax_json::to_value(decision)); }

PermissionGate PermissionGate::with_ledger(ApprovalLedger ledger) && {
  ledger_ = std::move(ledger);
  return std::move(*this);
}

ActionAxes PermissionGate::evaluate_axes(const gax_ir::Action& action, std::optional<PermissionTier> session_tier,
                                         const ApprovalLedger* ledger) const {
  const std::string haystack = action_haystack(action);
  // A session can only narrow what the gate grants.
  const PermissionTier tier = session_tier ? lower_of(*session_tier, granted_) : granted_;
  const ApprovalLedger& use = ledger ? *ledger : ledger_;
  return ActionAxes{evaluate_with_granted_haystack(action, tier, use, haystack),
                    classify_reversibility_with_haystack(action, haystack)};
}

GateDecision PermissionGate::evaluate_with_granted_haystack(const gax_ir::Action& action, PermissionTier granted,
                                                            const ApprovalLedger& ledger,
                                                            std::string_view haystack) const {
  const PermissionTier required = classifier_.classify_with_haystack(action, haystack);
  std::string fingerprint = action_fingerprint(action);
  if (const std::optional<ApprovalRecord> rec = ledger.lookup(fingerprint)) {
    if (rec->decision == ApprovalDecision::rejected) {
      return GateDeny{required, std::move(fingerprint),
                      "previously rejected by " + rec->reviewer + " (" + rec->reason + ")"};
    }
    if (at_least(rec->required_tier, required)) return GateAllow{required, granted};
    return GateNeedsApproval{required, granted, std::move(fingerprint),
                             "operation reclassified " + std::string(to_string(rec->required_tier)) + " \u2192 " +
                                 std::string(to_string(required)) + " since it was approved; re-approval required"};
  }
  if (!at_least(required, approval_tier_)) {
    if (at_least(granted, required)) return GateAllow{required, granted};
    return GateNeedsApproval{required, granted, std::move(fingerprint),
                             "action requires " + std::string(to_string(required)) + " but session is granted only " +
                                 std::string(to_string(granted))};
  }
  return GateNeedsApproval{required, granted, std::move(fingerprint),
                           std::string(to_string(required)) + " actions require human approval before execution"};
}

ApprovalRecord PermissionGate::decision_record(const gax_ir::Action& action, ApprovalDecision decision,
                                               std::string reviewer, std::string reason,
                                               std::optional<std::string> evidence) const {
  return ApprovalRecord{action_fingerprint(action),
                        classifier_.classify_with_haystack(action),
                        decision,
                        std::move(reviewer),
                        std::move(reason),
                        std::move(evidence),
                        clock_->utc_now()};
}

std::expected<ApprovalRecord, LedgerError> PermissionGate::store(const gax_ir::Action& action,
                                                                 ApprovalDecision decision, std::string reviewer,
                                                                 std::string reason,
                                                                 std::optional<std::string> evidence) {
  ApprovalRecord rec = decision_record(action, decision, std::move(reviewer), std::move(reason), std::move(evidence));
  if (auto ok = ledger_.record(rec); !ok) return std::unexpected(std::move(ok.error()));
  return rec;
}

std::expected<ApprovalRecord, LedgerError> PermissionGate::approve(const gax_ir::Action& action, std::string reviewer,
                                                                   std::string reason,
                                                                   std::optional<std::string> evidence) {
  return store(action, ApprovalDecision::approved, std::move(reviewer), std::move(reason), std::move(evidence));
}

std::expected<ApprovalRecord, LedgerError> PermissionGate::reject(const gax_ir::Action& action, std::string reviewer,
                                                                  std::string reason,
                                                                  std::optional<std::string> evidence) {
  return store(action, ApprovalDecision::rejected, std::move(reviewer), std::move(reason), std::move(evidence));
}

std::expected<ApprovalRecord, LedgerError> PermissionGate::record_for_fingerprint(
    std::string fingerprint, PermissionTier required, ApprovalDecision decision, std::string reviewer,
    std::string reason, std::optional<std::string> evidence) {
  return ledger_.record_decision(std::move(fingerprint), required, decision, std::move(reviewer), std::move(reason),
                                 std::move(evidence), clock_->utc_now());
}

}  // namespace gax_policy::permission

using gax_json::field;
using gax_policy::permission::ActionAxes;
using gax_policy::permission::GateAllow;
using gax_policy::permission::GateDeny;
using gax_policy::permission::GateNeedsApproval;

GAX_JSON_RECORD(GateAllow, "GateAllow", field("required", &GateAllow::required), field("granted", &GateAllow::granted))
GAX_JSON_RECORD(GateNeedsApproval, "GateNeedsApproval", field("required", &GateNeedsApproval::required),
                field("granted", &GateNeedsApproval::granted), field("fingerprint", &GateNeedsApproval::fingerprint),
                field("reason", &GateNeedsApproval::reason))
GAX_JSON_RECORD(GateDeny, "GateDeny", field("required", &GateDeny::required),
                field("fingerprint", &GateDeny::fingerprint), field("reason", &GateDeny::reason))
GAX_JSON_TAGGED(gax_policy::permission::GateDecision, "GateDecision", "decision", (GateAllow, "allow"),
                (GateNeedsApproval, "needs_approval"), (GateDeny, "deny"))
GAX_JSON_RECORD(ActionAxes, "ActionAxes", field("decision", &ActionAxes::decision),
                field("reversibility", &ActionAxes::reversibility))
