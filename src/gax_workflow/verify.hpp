// Static checks over a workflow document: structure, per-step rules,
// reachability, cycles, nesting, sub-workflows and every proposal held; and a
// producer/consumer analysis of state keys. Neither fails: every defect is data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_workflow/types.hpp"

namespace gax_workflow {

inline constexpr std::uint32_t kNestingLimit = 32;
inline constexpr std::uint64_t kProposalActionLimit = 100;

struct WorkflowIssue {
  std::string severity;  // "error" or "warning"
  std::optional<std::string> stage_id;
  std::string message;
};
// WorkflowIssue { severity: "error", stage_id: Some("a"), message: "..." }
std::string debug_string(const WorkflowIssue& issue);

struct WorkflowVerifyResult {
  bool valid = true;
  bool has_cycles = false;
  std::vector<std::string> reachable_stages;
  std::vector<std::string> unreachable_stages;
  std::vector<WorkflowIssue> issues;
};

WorkflowVerifyResult verify_workflow(const Workflow& workflow);
std::vector<std::string> semantic_issues(const Workflow& workflow);
// True when `step` nests loop, for-each and sub-workflow bodies `limit` levels deep or more.
bool exceeds_nesting(const StageStep& step, std::uint32_t limit);

}  // namespace gax_workflow
