// The intent gate: resolves the out-of-intent findings a human may approve against the approval
// ledger. Pure: reads the decision and the ledger, never writes.
#pragma once

#include <string>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_verify/intent.hpp"

namespace gax_policy::intent_gate {

struct PendingIntentApproval {
  std::string fingerprint;
  gax_verify::IntentViolation violation;
};

struct IntentEnforcement {
  bool commit = true;
  std::vector<gax_verify::IntentViolation> blocked;
  std::vector<PendingIntentApproval> pending;
  std::string reason;
};

// "intent:{tool|target|capability}:{action}:{detail}", the action id with its ":", "," and "\"
// escaped so the id cannot run into the detail.
std::string intent_fingerprint(const gax_verify::IntentViolation& violation);

IntentEnforcement enforce_intent(const gax_verify::IntentGateDecision& decision,
                                 const permission::ApprovalLedger& ledger);

}  // namespace gax_policy::intent_gate

GAX_JSON_DECLARE(gax_policy::intent_gate::PendingIntentApproval)
GAX_JSON_DECLARE(gax_policy::intent_gate::IntentEnforcement)
