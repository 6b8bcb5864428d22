#include "gax_engine/executor/internal/verify_gate.hpp"

#include <utility>

#include "gax_engine/executor/internal/common.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_state/state_store.hpp"
#include "gax_verify/transaction.hpp"

namespace gax_engine::executor {

gax_eventlog::EventData transaction_conflict_data(const gax_verify::TransactionConflict& c) {
  gax_eventlog::EventData data;
  data["kind"] = gax_json::to_value(c.kind);
  data["key"] = gax_json::Value(c.key);
  gax_json::Array ids;
  ids.reserve(c.actions.size());
  for (const auto& id : c.actions) ids.emplace_back(id);
  data["actions"] = std::move(ids);
  data["explanation"] = gax_json::Value(c.explanation);
  data["resolution"] = gax_json::Value(c.resolution);
  return data;
}

std::set<std::string> record_transaction_conflicts(const gax_verify::TransactionReport& report,
                                                   gax_eventlog::EventLog& log, const std::string& proposal_id) {
  std::set<std::string> ids;
  if (report.consistent) return ids;
  for (const auto& c : report.conflicts) {
    ids.insert(c.actions.begin(), c.actions.end());
    std::optional<std::string> first;
    if (!c.actions.empty()) first = c.actions.front();
    log.append(gax_eventlog::EventKind::transaction_conflict, std::move(first), proposal_id,
               transaction_conflict_data(c));
  }
  return ids;
}

Task<std::set<std::string>> transaction_precheck(const Runtime& rt, const gax_ir::ActionProposal& proposal) {
  bool strict = false;
  {
    GAX_READ_LOCK(g, rt.strict_transactions.lock);
    strict = rt.strict_transactions.value;
  }
  if (!strict) co_return std::set<std::string>{};
  auto [values, versions] = rt.state->versioned_snapshot();
  const gax_verify::Versions ordered_versions(versions.begin(), versions.end());
  const gax_ir::ValueMap ordered_values(values.begin(), values.end());
  const auto report = gax_verify::check_transaction(proposal, ordered_versions, &ordered_values);
  if (report.consistent) co_return std::set<std::string>{};
  // One hold for all conflicts of one check: its events are contiguous in the log.
  GAX_MUTEX_LOCK(g, rt.log->lock);
  co_return record_transaction_conflicts(report, rt.log->value, proposal.id);
}

namespace verify_gate {

bool is_blocking_issue(const gax_verify::VerifyIssue& issue) {
  if (issue.severity != "error") return false;
  for (std::string_view phrase :
       {"repeated identical tool call", "precondition will fail", "not available at this point"}) {
    if (issue.message.find(phrase) != std::string::npos) return false;
  }
  return true;
}

std::vector<gax_verify::VerifyIssue> blocking_errors(const gax_ir::ActionProposal& proposal,
                                                     const std::map<std::string, gax_json::Value>& values,
                                                     const ToolSchemaMap& schemas, std::size_t action_limit) {
  const gax_verify::State state(values.begin(), values.end());
  gax_verify::VerifyResult result;
  if (!schemas.empty()) {
    const gax_verify::ToolSchemas by_name(schemas.begin(), schemas.end());
    result = gax_verify::verify_with_schemas(proposal, &state, &by_name, action_limit);
  } else {
    result = gax_verify::verify(proposal, &state, nullptr, action_limit);
  }
  std::vector<gax_verify::VerifyIssue> blocking;
  if (result.valid) return blocking;
  for (auto& issue : result.issues) {
    if (is_blocking_issue(issue)) blocking.push_back(std::move(issue));
  }
  return blocking;
}

std::string joined_messages(const std::vector<gax_verify::VerifyIssue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    if (!out.empty()) out.append("; ");
    out.append(i.message);
  }
  return out;
}

}  // namespace verify_gate

}  // namespace gax_engine::executor
