// Information flow through a plan: sensitive state reaching a sink or untrusted tool, and capability
// orderings a policy forbids; plus the gate that turns the report into a decision.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_verify/gate.hpp"

namespace gax_verify {
inline namespace infoflow {

enum class Confidentiality { public_, internal, secret };  // ordered
enum class TrustLevel { trusted, untrusted };

// "Public", "Internal", "Secret".
std::string_view display_name(Confidentiality level);

struct ToolLabels {
  std::optional<std::string> capability;
  Confidentiality confidentiality = Confidentiality::public_;
  TrustLevel trust = TrustLevel::trusted;
  bool sink = false;
  bool declassifier = false;
};

using LabelTable = std::map<std::string, ToolLabels>;

// [before, after]: an action with capability `before` must not be an ancestor of one with `after`.
struct ForbiddenSequence {
  std::string before;
  std::string after;
};

struct FlowPolicy {
  Confidentiality min_confidential = Confidentiality::internal;
  std::vector<ForbiddenSequence> forbidden_sequences;
};

enum class FlowViolationKind { sensitive_to_sink, forbidden_sequence };

struct FlowViolation {
  FlowViolationKind kind = FlowViolationKind::sensitive_to_sink;
  std::vector<std::string> actions;
  std::optional<std::string> key;  // omitted when absent
  std::string explanation;
  std::string mitigation;
};

struct FlowReport {
  bool safe = true;
  std::vector<FlowViolation> violations;
};

// Taint enters an action through every key it reads (its effective read set) and leaves through
// every key it writes (its effective write set).
FlowReport check_information_flow(const gax_ir::ActionProposal& proposal, const LabelTable& labels,
                                  const FlowPolicy& policy);

// ----- Gate ----------------------------------------------------------------------------------------

using FlowAction = GateDisposition<FlowViolation>;

struct FlowGatePolicy {
  FlowAction on_sensitive_to_sink = FlowAction::block;
  FlowAction on_forbidden_sequence = FlowAction::require_approval;
};

using FlowGateDecision = GateDecision<FlowViolation>;

FlowGateDecision gate_flow(const FlowReport& report, const FlowGatePolicy& policy);

}  // namespace infoflow
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::Confidentiality)
GAX_JSON_DECLARE(gax_verify::TrustLevel)
GAX_JSON_DECLARE(gax_verify::ToolLabels)
GAX_JSON_DECLARE(gax_verify::ForbiddenSequence)
GAX_JSON_DECLARE(gax_verify::FlowPolicy)
GAX_JSON_DECLARE(gax_verify::FlowViolationKind)
GAX_JSON_DECLARE(gax_verify::FlowViolation)
GAX_JSON_DECLARE(gax_verify::FlowReport)
GAX_JSON_DECLARE(gax_verify::FlowAction)
GAX_JSON_DECLARE(gax_verify::FlowGatePolicy)
GAX_JSON_DECLARE(gax_verify::FlowGateDecision)
