// Soundness of a workflow described as a directed graph of named stages, and precedence policies
// over its paths, both with witness paths from the entry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_verify {
inline namespace workflow_graph {

struct WorkflowEdge {
  std::string from;
  std::string to;
  std::optional<std::string> condition;  // carried, never evaluated
};

struct WorkflowGraph {
  std::string entry;
  std::vector<std::string> terminals;
  std::vector<std::string> stages;
  std::vector<WorkflowEdge> edges;
};

enum class WorkflowDefectKind {
  missing_entry,
  dangling_edge,
  unreachable_stage,
  dead_end,
  no_exit_reachable,
  unreachable_terminal
};

struct WorkflowDefect {
  WorkflowDefectKind kind = WorkflowDefectKind::missing_entry;
  std::string subject;
  std::vector<std::string> witness;
  std::string explanation;
};

struct WorkflowVerifyReport {
  bool sound = true;
  std::vector<WorkflowDefect> defects;
};

using Adjacency = std::unordered_map<std::string, std::vector<std::string>>;

struct BfsResult {
  std::unordered_set<std::string> reached;
  std::unordered_map<std::string, std::string> parent;  // first discoverer of every reached name but the start
};

// Breadth-first from `start`, successors in list order.
BfsResult bfs(const std::string& start, const Adjacency& adjacency);
// The path from `entry` to `target` read off a parent map.
std::vector<std::string> witness_path(const std::string& entry, const std::string& target,
                                      const std::unordered_map<std::string, std::string>& parent);

WorkflowVerifyReport verify_workflow_graph(const WorkflowGraph& graph);

// ----- Temporal policies -----------------------------------------------------------------------------

// `earlier` must be visited before `later` can be reached.
struct PrecedesPolicy {
  std::string earlier;
  std::string later;
  std::optional<std::string> name;
};
// Tagged in JSON by "kind"; "precedes" is the only kind.
using TemporalPolicy = std::variant<PrecedesPolicy>;

struct PolicyViolation {
  std::string policy;
  std::string stage;
  std::vector<std::string> witness;
  std::string explanation;
};

struct PolicyReport {
  bool compliant = true;
  std::vector<PolicyViolation> violations;
};

PolicyReport check_temporal_policies(const WorkflowGraph& graph, std::span<const TemporalPolicy> policies);

}  // namespace workflow_graph
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::WorkflowEdge)
GAX_JSON_DECLARE(gax_verify::WorkflowGraph)
GAX_JSON_DECLARE(gax_verify::WorkflowDefectKind)
GAX_JSON_DECLARE(gax_verify::WorkflowDefect)
GAX_JSON_DECLARE(gax_verify::WorkflowVerifyReport)
GAX_JSON_DECLARE(gax_verify::PrecedesPolicy)
GAX_JSON_DECLARE(gax_verify::TemporalPolicy)
GAX_JSON_DECLARE(gax_verify::PolicyViolation)
GAX_JSON_DECLARE(gax_verify::PolicyReport)
