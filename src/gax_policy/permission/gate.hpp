// The three-tier permission gate: compares the tier an action requires with the tier a session is
// granted, consults the approval ledger by the action's fingerprint, and answers allow, needs
// approval or deny; it also turns a reviewer's verdict into a stored ApprovalRecord.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gax_base/clock.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_policy/permission/classify.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_policy/permission/tier.hpp"

namespace gax_policy::permission {

struct GateAllow {
  PermissionTier required = PermissionTier::read_only;
  PermissionTier granted = PermissionTier::read_only;
};

struct GateNeedsApproval {
  PermissionTier required = PermissionTier::read_only;
  PermissionTier granted = PermissionTier::read_only;
  std::string fingerprint;
  std::string reason;
};

struct GateDeny {
  PermissionTier required = PermissionTier::read_only;
  std::string fingerprint;
  std::string reason;
};

// JSON: tagged by "decision" ("allow", "needs_approval", "deny"); members in the order decision,
// required, granted, fingerprint, reason (gate_decision_json gives the key-sorted form callers get).
using GateDecision = std::variant<GateAllow, GateNeedsApproval, GateDeny>;

// The decision as callers receive it: one JSON object with its keys in ascending order.
std::string gate_decision_json(const GateDecision& decision);

struct ActionAxes {
  GateDecision decision;
  gax_ir::Reversibility reversibility = gax_ir::Reversibility::irreversible;
};

class PermissionGate {
 public:
  // A classifier without rules, an empty in-memory ledger, approval tier full_access.
  // Decisions it records are stamped with `clock`'s UTC time.
  PermissionGate(PermissionTier granted, std::shared_ptr<gax_base::Clock> clock)
      : clock_(std::move(clock)), granted_(granted) {}

  // The same gate over `ledger` (its own ledger is discarded).
  PermissionGate with_ledger(ApprovalLedger ledger) &&;

  const RiskClassifier& classifier() const { return classifier_; }
  RiskClassifier& classifier() { return classifier_; }
  const ApprovalLedger& ledger() const { return ledger_; }
  PermissionTier granted() const { return granted_; }
  PermissionTier approval_tier() const { return approval_tier_; }

  // Decides against the lower of the session tier and the granted tier, over `ledger` or the
  // gate's own, and labels the action's reversibility from the same haystack.
  ActionAxes evaluate_axes(const gax_ir::Action& action, std::optional<PermissionTier> session_tier = std::nullopt,
                           const ApprovalLedger* ledger = nullptr) const;

  // Precedence: a recorded rejection, a recorded approval, the approval tier, the granted tier.
  GateDecision evaluate_with_granted_haystack(const gax_ir::Action& action, PermissionTier granted,
                                              const ApprovalLedger& ledger, std::string_view haystack) const;

  // The record a verdict on this action would store (not stored).
  ApprovalRecord decision_record(const gax_ir::Action& action, ApprovalDecision decision, std::string reviewer,
                                 std::string reason, std::optional<std::string> evidence) const;

  std::expected<ApprovalRecord, LedgerError> approve(const gax_ir::Action& action, std::string reviewer,
                                                     std::string reason, std::optional<std::string> evidence = {});
  std::expected<ApprovalRecord, LedgerError> reject(const gax_ir::Action& action, std::string reviewer,
                                                    std::string reason, std::optional<std::string> evidence = {});
  // A verdict for an action known only by its fingerprint; nothing is classified.
  std::expected<ApprovalRecord, LedgerError> record_for_fingerprint(std::string fingerprint, PermissionTier required,
                                                                    ApprovalDecision decision, std::string reviewer,
                                                                    std::string reason,
                                                                    std::optional<std::string> evidence = {});

 private:
  std::expected<ApprovalRecord, LedgerError> store(const gax_ir::Action& action, ApprovalDecision decision,
                                                   std::string reviewer, std::string reason,
                                                   std::optional<std::string> evidence);

  RiskClassifier classifier_;
  ApprovalLedger ledger_;
  std::shared_ptr<gax_base::Clock> clock_;
  PermissionTier granted_;
  PermissionTier approval_tier_ = PermissionTier::full_access;
};

}  // namespace gax_policy::permission

GAX_JSON_DECLARE(gax_policy::permission::GateAllow)
GAX_JSON_DECLARE(gax_policy::permission::GateNeedsApproval)
GAX_JSON_DECLARE(gax_policy::permission::GateDeny)
GAX_JSON_DECLARE(gax_policy::permission::GateDecision)
GAX_JSON_DECLARE(gax_policy::permission::ActionAxes)
