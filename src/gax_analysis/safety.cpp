// Intent, information-flow, concurrency and workflow-graph adapters.
#include <set>
#include <string>
#include <vector>

#include "gax_analysis/analysis.hpp"
#include "gax_ir/actions.hpp"
#include "gax_policy/flow_gate.hpp"
#include "gax_policy/intent_gate.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_verify/concurrency.hpp"
#include "gax_verify/infoflow.hpp"
#include "gax_verify/intent.hpp"
#include "gax_verify/workflow_graph.hpp"

namespace gax_analysis {

namespace gv = gax_verify;
namespace perm = gax_policy::permission;

namespace {

// A ledger held for this call only, fed the caller's approvals in array order (a later record of a
// fingerprint replaces an earlier one). Nothing touches a file.
std::expected<perm::ApprovalLedger, std::string> approvals_ledger(const OptText& approvals_json) {
  ANALYSIS_TRY(approvals, from_json_opt<std::vector<perm::ApprovalRecord>>("approvals", approvals_json));
  perm::ApprovalLedger ledger;
  if (approvals) {
    for (auto& record : *approvals) {
      if (auto ok = ledger.record(std::move(record)); !ok) {
        return std::unexpected("record approval: " + ok.error().message);
      }
    }
  }
  return ledger;
}

}  // namespace

Text check_intent(const std::string& request_json) {
  ANALYSIS_TRY(request, from_json<gv::IntentCheckRequest>("request", request_json));
  return to_json(gv::check_intent(request.intent, request.actions));
}

Text check_intent_plan(const std::string& request_json) {
  ANALYSIS_TRY(request, from_json<gv::IntentPlanRequest>("request", request_json));
  const std::set<std::string> tools(request.untrusted_tools.begin(), request.untrusted_tools.end());
  const std::set<std::string> ids(request.untrusted_ids.begin(), request.untrusted_ids.end());
  return to_json(gv::check_intent_plan(request.intent, request.actions, tools, ids));
}

Text gate_intent(const std::string& report_json, const OptText& gate_policy_json) {
  ANALYSIS_TRY(report, from_json<gv::IntentReport>("report", report_json));
  ANALYSIS_TRY(policy, from_json_opt<gv::IntentGatePolicy>("gate policy", gate_policy_json));
  return to_json(gv::gate_intent(report, policy ? *policy : gv::IntentGatePolicy{}));
}

Text enforce_intent(const std::string& decision_json, const OptText& approvals_json) {
  ANALYSIS_TRY(decision, from_json<gv::IntentGateDecision>("decision", decision_json));
  ANALYSIS_TRY(ledger, approvals_ledger(approvals_json));
  return to_json(gax_policy::intent_gate::enforce_intent(decision, ledger));
}

Text check_information_flow(const std::string& proposal_json, const std::string& labels_json,
                            const OptText& policy_json) {
  ANALYSIS_TRY(proposal, from_json<gax_ir::ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(labels, from_json<gv::LabelTable>("labels", labels_json));
  ANALYSIS_TRY(policy, from_json_opt<gv::FlowPolicy>("policy", policy_json));
  return to_json(gv::check_information_flow(proposal, labels, policy ? *policy : gv::FlowPolicy{}));
}

Text gate_information_flow(const std::string& report_json, const OptText& gate_policy_json) {
  ANALYSIS_TRY(report, from_json<gv::FlowReport>("report", report_json));
  ANALYSIS_TRY(policy, from_json_opt<gv::FlowGatePolicy>("gate policy", gate_policy_json));
  return to_json(gv::gate_flow(report, policy ? *policy : gv::FlowGatePolicy{}));
}

Text enforce_information_flow(const std::string& decision_json, const OptText& approvals_json) {
  ANALYSIS_TRY(decision, from_json<gv::FlowGateDecision>("decision", decision_json));
  ANALYSIS_TRY(ledger, approvals_ledger(approvals_json));
  return to_json(gax_policy::flow_gate::enforce_flow(decision, ledger));
}

Text analyze_concurrency(const std::string& ops_json) {
  ANALYSIS_TRY(ops, from_json<std::vector<gv::AgentOp>>("ops", ops_json));
  return to_json(gv::analyze(ops));
}

Text gate_concurrency(const std::string& report_json, const OptText& policy_json) {
  ANALYSIS_TRY(report, from_json<gv::ConcurrencyReport>("report", report_json));
  ANALYSIS_TRY(policy, from_json_opt<gv::ConcurrencyGatePolicy>("policy", policy_json));
  return to_json(gv::gate_concurrency(report, policy ? *policy : gv::ConcurrencyGatePolicy{}));
}

Text verify_workflow_graph(const std::string& graph_json) {
  ANALYSIS_TRY(graph, from_json<gv::WorkflowGraph>("graph", graph_json));
  return to_json(gv::verify_workflow_graph(graph));
}

Text check_workflow_policies(const std::string& graph_json, const std::string& policies_json) {
  ANALYSIS_TRY(graph, from_json<gv::WorkflowGraph>("graph", graph_json));
  ANALYSIS_TRY(policies, from_json<std::vector<gv::TemporalPolicy>>("policies", policies_json));
  return to_json(gv::check_temporal_policies(graph, policies));
}

}  // namespace gax_analysis
