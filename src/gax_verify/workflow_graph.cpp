#include "gax_verify/workflow_graph.hpp"

#include <algorithm>
#include <deque>

#include "gax_json/record.hpp"

namespace gax_verify {
inline namespace workflow_graph {

BfsResult bfs(const std::string& start, const Adjacency& adjacency) {
  BfsResult r;
  std::deque<std::string> queue;
  r.reached.insert(start);
  queue.push_back(start);
  while (!queue.empty()) {
    const std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = adjacency.find(name);
    if (it == adjacency.end()) continue;
    for (const auto& next : it->second) {
      if (!r.reached.insert(next).second) continue;
      r.parent.emplace(next, name);
      queue.push_back(next);
    }
  }
  return r;
}

std::vector<std::string> witness_path(const std::string& entry, const std::string& target,
                                      const std::unordered_map<std::string, std::string>& parent) {
  std::vector<std::string> path{target};
  const std::string* current = &target;
  while (*current != entry) {
    auto it = parent.find(*current);
    if (it == parent.end()) break;
    path.push_back(it->second);
    current = &it->second;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

WorkflowVerifyReport verify_workflow_graph(const WorkflowGraph& g) {
  WorkflowVerifyReport report;
  auto& defects = report.defects;
  const std::unordered_set<std::string> declared(g.stages.begin(), g.stages.end());

  if (g.entry.empty()) {
    defects.push_back({WorkflowDefectKind::missing_entry, "", {}, "workflow has no entry stage"});
    report.sound = false;
    return report;
  }
  if (!declared.contains(g.entry)) {
    defects.push_back(
        {WorkflowDefectKind::missing_entry, g.entry, {}, "entry stage '" + g.entry + "' is not a declared stage"});
    report.sound = false;
    return report;
  }

  Adjacency adj, rev;
  for (const auto& e : g.edges) {
    const bool from_ok = declared.contains(e.from), to_ok = declared.contains(e.to);
    if (from_ok && to_ok) {
      adj[e.from].push_back(e.to);
      rev[e.to].push_back(e.from);
      continue;
    }
    defects.push_back({WorkflowDefectKind::dangling_edge,
                       e.from + "->" + e.to,
                       {},
                       "edge '" + e.from + "'->'" + e.to + "' references " +
                           (from_ok || to_ok ? "an undeclared" : "two undeclared") + " stage"});
  }

  const BfsResult reach = bfs(g.entry, adj);
  const std::unordered_set<std::string> terminal_names(g.terminals.begin(), g.terminals.end());

  for (const auto& s : g.stages) {
    if (!reach.reached.contains(s))
      defects.push_back({WorkflowDefectKind::unreachable_stage,
                         s,
                         {},
                         "stage '" + s + "' is not reachable from entry '" + g.entry + "'"});
  }
  for (const auto& t : g.terminals) {
    if (declared.contains(t) && !reach.reached.contains(t))
      defects.push_back({WorkflowDefectKind::unreachable_terminal,
                         t,
                         {},
                         "terminal '" + t + "' is not reachable from entry '" + g.entry + "'"});
  }

  // Stages from which a declared terminal can be reached.
  std::unordered_set<std::string> coreach;
  std::deque<std::string> queue;
  for (const auto& t : g.terminals) {
    if (declared.contains(t) && coreach.insert(t).second) queue.push_back(t);
  }
  while (!queue.empty()) {
    const std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = rev.find(name);
    if (it == rev.end()) continue;
    for (const auto& p : it->second)
      if (coreach.insert(p).second) queue.push_back(p);
  }

  for (const auto& s : g.stages) {
    if (!reach.reached.contains(s) || terminal_names.contains(s)) continue;
    if (!adj.contains(s)) {
      defects.push_back({WorkflowDefectKind::dead_end, s, witness_path(g.entry, s, reach.parent),
                         "stage '" + s + "' is non-terminal but has no outgoing edge \xE2\x80\x94 execution stalls"});
    } else if (!coreach.contains(s)) {
      defects.push_back(
          {WorkflowDefectKind::no_exit_reachable, s, witness_path(g.entry, s, reach.parent),
           "no terminal is reachable from stage '" + s + "' \xE2\x80\x94 it is a trap or an exitless loop"});
    }
  }
  if (g.terminals.empty()) {
    defects.push_back({WorkflowDefectKind::no_exit_reachable,
                       g.entry,
                       {g.entry},
                       "workflow declares no terminal stages \xE2\x80\x94 it can never exit"});
  }
  report.sound = defects.empty();
  return report;
}

PolicyReport check_temporal_policies(const WorkflowGraph& g, std::span<const TemporalPolicy> policies) {
  PolicyReport report;
  const std::unordered_set<std::string> declared(g.stages.begin(), g.stages.end());
  for (const auto& tp : policies) {
    const PrecedesPolicy& p = std::get<PrecedesPolicy>(tp);
    const std::string label = p.name ? *p.name : p.earlier + " precedes " + p.later;
    if (p.earlier == g.entry) continue;  // every run starts at the required stage
    Adjacency adj;
    for (const auto& e : g.edges) {
      if (e.from == p.earlier || e.to == p.earlier) continue;
      if (!declared.contains(e.from) || !declared.contains(e.to)) continue;
      adj[e.from].push_back(e.to);
    }
    const BfsResult reach = bfs(g.entry, adj);
    if (!reach.reached.contains(p.later)) continue;
    report.violations.push_back({label, p.later, witness_path(g.entry, p.later, reach.parent),
                                 "stage '" + p.later + "' is reachable without first visiting required stage '" +
                                     p.earlier + "' \xE2\x80\x94 the precedence policy can be violated"});
  }
  report.compliant = report.violations.empty();
  return report;
}

}  // namespace workflow_graph
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::WorkflowEdge, "WorkflowEdge", field("from", &gv::WorkflowEdge::from),
                field("to", &gv::WorkflowEdge::to), field("condition", &gv::WorkflowEdge::condition))

GAX_JSON_RECORD(gv::WorkflowGraph, "WorkflowGraph", field("entry", &gv::WorkflowGraph::entry),
                field("terminals", &gv::WorkflowGraph::terminals).defaulted(),
                field("stages", &gv::WorkflowGraph::stages).defaulted(),
                field("edges", &gv::WorkflowGraph::edges).defaulted())

GAX_JSON_ENUM(gv::WorkflowDefectKind, "WorkflowDefectKind", (gv::WorkflowDefectKind::missing_entry, "missing_entry"),
              (gv::WorkflowDefectKind::dangling_edge, "dangling_edge"),
              (gv::WorkflowDefectKind::unreachable_stage, "unreachable_stage"),
              (gv::WorkflowDefectKind::dead_end, "dead_end"),
              (gv::WorkflowDefectKind::no_exit_reachable, "no_exit_reachable"),
              (gv::WorkflowDefectKind::unreachable_terminal, "unreachable_terminal"))

GAX_JSON_RECORD(gv::WorkflowDefect, "WorkflowDefect", field("kind", &gv::WorkflowDefect::kind),
                field("subject", &gv::WorkflowDefect::subject), field("witness", &gv::WorkflowDefect::witness),
                field("explanation", &gv::WorkflowDefect::explanation))

GAX_JSON_RECORD(gv::WorkflowVerifyReport, "WorkflowVerifyReport", field("sound", &gv::WorkflowVerifyReport::sound),
                field("defects", &gv::WorkflowVerifyReport::defects))

GAX_JSON_RECORD(gv::PrecedesPolicy, "PrecedesPolicy", field("earlier", &gv::PrecedesPolicy::earlier),
                field("later", &gv::PrecedesPolicy::later), field("name", &gv::PrecedesPolicy::name))

GAX_JSON_TAGGED(gv::TemporalPolicy, "TemporalPolicy", "kind", (gv::PrecedesPolicy, "precedes"))

GAX_JSON_RECORD(gv::PolicyViolation, "PolicyViolation", field("policy", &gv::PolicyViolation::policy),
                field("stage", &gv::PolicyViolation::stage), field("witness", &gv::PolicyViolation::witness),
                field("explanation", &gv::PolicyViolation::explanation))

GAX_JSON_RECORD(gv::PolicyReport, "PolicyReport", field("compliant", &gv::PolicyReport::compliant),
                field("violations", &gv::PolicyReport::violations))
