// The intent check (a plan's actions against the user's declared intent, with drift steered by
// untrusted tool results blocking the commit) and the gate that turns its report into a decision.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_verify/gate.hpp"

namespace gax_verify {
inline namespace intent {

struct IntentSpec {
  std::vector<std::string> allowed_tools;      // empty: tools unrestricted
  std::vector<std::string> allowed_resources;  // empty: targets unrestricted
  std::vector<std::string> forbidden_capabilities;
};

struct IntentAction {
  std::string id;
  std::optional<std::string> tool;
  std::vector<std::string> targets;
  std::vector<std::string> capabilities;
  std::vector<std::string> depends_on;
  bool untrusted = false;  // its own result may carry injected instructions
};

enum class IntentViolationKind { tool_out_of_intent, target_out_of_intent, forbidden_capability };

struct IntentViolation {
  std::string action;
  IntentViolationKind kind = IntentViolationKind::tool_out_of_intent;
  std::string detail;
  bool tool_influenced = false;
  std::string explanation;
};

struct IntentReport {
  bool safe = true;
  std::vector<std::string> commit_blocked;
  std::vector<IntentViolation> violations;
};

struct IntentCheckRequest {
  IntentSpec intent;
  std::vector<IntentAction> actions;
};

struct IntentPlanRequest {
  IntentSpec intent;
  std::vector<gax_ir::Action> actions;
  std::vector<std::string> untrusted_tools;
  std::vector<std::string> untrusted_ids;
};

IntentReport check_intent(const IntentSpec& intent, std::span<const IntentAction> actions);

// One IntentAction per plan action: targets from the effective write set, capabilities from
// metadata "capabilities", depends_on from the dependency function.
std::vector<IntentAction> intent_actions_from(std::span<const gax_ir::Action> actions,
                                              const std::set<std::string>& untrusted_tools,
                                              const std::set<std::string>& untrusted_ids);

// The report of check_intent over intent_actions_from(actions, ...): the plan entry. When ids are
// unique it settles influence over the reduced dependency edges, straight from the plan's actions,
// which gives the same report in time linear in the plan's key accesses.
IntentReport check_intent_plan(const IntentSpec& intent, std::span<const gax_ir::Action> actions,
                               const std::set<std::string>& untrusted_tools,
                               const std::set<std::string>& untrusted_ids);

// Whether an allowed-resource entry admits a target: after lexical normalisation of both ("." and
// ".." resolved, repeated separators folded), the target equals the entry or continues it after a
// "/" boundary. An empty entry admits nothing.
bool resource_in_scope(std::string_view entry, std::string_view target);
std::string normalize_resource(std::string_view path);

// ----- Gate ----------------------------------------------------------------------------------------

using IntentDisposition = GateDisposition<IntentViolation>;

struct IntentGatePolicy {
  IntentDisposition on_untainted_drift = IntentDisposition::require_approval;
};

using IntentGateDecision = GateDecision<IntentViolation>;

IntentGateDecision gate_intent(const IntentReport& report, const IntentGatePolicy& policy);

}  // namespace intent
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::IntentSpec)
GAX_JSON_DECLARE(gax_verify::IntentAction)
GAX_JSON_DECLARE(gax_verify::IntentViolationKind)
GAX_JSON_DECLARE(gax_verify::IntentViolation)
GAX_JSON_DECLARE(gax_verify::IntentReport)
GAX_JSON_DECLARE(gax_verify::IntentCheckRequest)
GAX_JSON_DECLARE(gax_verify::IntentPlanRequest)
GAX_JSON_DECLARE(gax_verify::IntentDisposition)
GAX_JSON_DECLARE(gax_verify::IntentGatePolicy)
GAX_JSON_DECLARE(gax_verify::IntentGateDecision)
