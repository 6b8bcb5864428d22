// The strict-mode transaction pre-check and the verify gate of revised plans.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_verify/verify.hpp"

namespace gax_engine::executor {

// Ids of the actions that conflict with the current shared state (empty with strict mode off);
// one transaction_conflict event per conflict.
Task<std::set<std::string>> transaction_precheck(const Runtime& rt, const gax_ir::ActionProposal& proposal);

namespace verify_gate {
bool is_blocking_issue(const gax_verify::VerifyIssue& issue);
std::vector<gax_verify::VerifyIssue> blocking_errors(const gax_ir::ActionProposal& proposal,
                                                     const std::map<std::string, gax_json::Value>& values,
                                                     const ToolSchemaMap& schemas, std::size_t action_limit);
}  // namespace verify_gate

}  // namespace gax_engine::executor
