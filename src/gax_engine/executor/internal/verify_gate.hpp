// The strict-mode transaction pre-check and the verify gate of revised plans.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_verify/transaction.hpp"
#include "gax_verify/verify.hpp"

namespace gax_engine::executor {

// Ids of the actions that conflict with the current shared state (empty with strict mode off);
// one transaction_conflict event per conflict.
Task<std::set<std::string>> transaction_precheck(const Runtime& rt, const gax_ir::ActionProposal& proposal);

// The data of one transaction_conflict event: exactly "kind", "key", "actions", "explanation",
// "resolution".
gax_eventlog::EventData transaction_conflict_data(const gax_verify::TransactionConflict& conflict);
// Appends one transaction_conflict event per conflict of an inconsistent report (action id: the
// conflict's first action, none when it names none) and answers the union of the named actions.
std::set<std::string> record_transaction_conflicts(const gax_verify::TransactionReport& report,
                                                   gax_eventlog::EventLog& log, const std::string& proposal_id);

namespace verify_gate {
// An issue blocks a revised plan when its severity is exactly "error" and its message contains
// none of "repeated identical tool call", "precondition will fail", "not available at this point".
bool is_blocking_issue(const gax_verify::VerifyIssue& issue);
// Verification (with the tools' JSON Schemas when there are any) of the plan against the values:
// nothing when the result is valid, otherwise its blocking issues in the order found.
std::vector<gax_verify::VerifyIssue> blocking_errors(const gax_ir::ActionProposal& proposal,
                                                     const std::map<std::string, gax_json::Value>& values,
                                                     const ToolSchemaMap& schemas, std::size_t action_limit);
// The messages of the issues joined with "; ".
std::string joined_messages(const std::vector<gax_verify::VerifyIssue>& issues);
}  // namespace verify_gate

}  // namespace gax_engine::executor
