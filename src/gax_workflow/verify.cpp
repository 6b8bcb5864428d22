#include "gax_workflow/verify.hpp"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "gax_base/unicode.hpp"
#include "gax_verify/verify.hpp"

namespace gax_workflow {

namespace {

using Issues = std::vector<WorkflowIssue>;

bool blank(std::string_view s) { return gax_base::trim_white_space(s).empty(); }

void error(Issues& out, std::optional<std::string> stage, std::string message) {
  out.push_back({"error", std::move(stage), std::move(message)});
}
void warning(Issues& out, std::optional<std::string> stage, std::string message) {
  out.push_back({"warning", std::move(stage), std::move(message)});
}

void verify_proposal(const std::string& stage_id, const std::string& label, const gax_ir::ActionProposal& proposal,
                     Issues& out) {
  auto r = gax_verify::verify(proposal, nullptr, nullptr, kProposalActionLimit);
  for (const auto& i : r.issues)
    if (i.severity == "error") error(out, stage_id, "[" + label + "] " + i.message);
}

void take_over(const WorkflowVerifyResult& inner, const std::string& stage_id, const std::string& prefix, Issues& out) {
  for (const auto& i : inner.issues)
    out.push_back({i.severity, stage_id + "." + i.stage_id.value_or(""), prefix + " " + i.message});
}

void validate_dynamic_step(const std::string& stage_id, const StageStep& step, Issues& out);

void validate_body(const std::string& stage_id, const std::string& kind, const StageStep& body, Issues& out) {
  if (auto p = body.get_if<ProposalStep>()) {
    verify_proposal(stage_id, kind + " body proposal", p->proposal, out);
  } else if (auto d = body.get_if<DeliverStep>()) {
    if (d->sinks.empty()) {
      error(out, stage_id,
            kind + " stage '" + stage_id + "' has a deliver body with no sinks (requires at least one sink)");
    } else {
      for (std::size_t i = 0; i < d->sinks.size(); ++i)
        verify_proposal(stage_id, kind + " body deliver sink " + std::to_string(i), d->sinks[i], out);
    }
  } else if (body.is<ApprovalStep>()) {
    error(
        out, stage_id,
        kind + " stage '" + stage_id + "' body cannot be an approval gate (no pause/resume inside a loop or fan-out)");
  } else if (auto s = body.get_if<SubWorkflowStep>()) {
    take_over(verify_workflow(*s->workflow), stage_id, "[" + kind + " body sub-workflow]", out);
  } else if (body.is<LoopUntilStep>() || body.is<ForEachStep>()) {
    validate_dynamic_step(stage_id, body, out);
  }
}

void validate_dynamic_step(const std::string& stage_id, const StageStep& step, Issues& out) {
  if (auto l = step.get_if<LoopUntilStep>()) {
    if (l->max_iterations == 0)
      error(out, stage_id, "loop_until stage '" + stage_id + "' requires max_iterations >= 1");
    validate_body(stage_id, "loop_until", *l->body, out);
  } else if (auto f = step.get_if<ForEachStep>()) {
    if (blank(f->items_from)) error(out, stage_id, "for_each stage '" + stage_id + "' requires a non-empty items_from");
    validate_body(stage_id, "for_each", *f->body, out);
  }
}

using Adjacency = std::unordered_map<std::string, std::vector<std::string>>;

bool dfs(const std::string& name, const Adjacency& adj, std::unordered_set<std::string>& visited,
         std::unordered_set<std::string>& on_path) {
  visited.insert(name);
  on_path.insert(name);
  if (auto it = adj.find(name); it != adj.end()) {
    for (const auto& t : it->second) {
      if (on_path.contains(t)) return true;
      if (!visited.contains(t) && dfs(t, adj, visited, on_path)) return true;
    }
  }
  on_path.erase(name);
  return false;
}

}  // namespace

std::string debug_string(const WorkflowIssue& issue) {
  std::string out = "WorkflowIssue { severity: ";
  out += gax_base::debug_quoted(issue.severity);
  out += ", stage_id: ";
  if (issue.stage_id) {
    out += "Some(";
    out += gax_base::debug_quoted(*issue.stage_id);
    out += ")";
  } else {
    out += "None";
  }
  out += ", message: ";
  out += gax_base::debug_quoted(issue.message);
  out += " }";
  return out;
}

bool exceeds_nesting(const StageStep& step, std::uint32_t limit) {
  // Iterative over loop and for-each bodies; recursion only at sub-workflows,
  // each of which costs a level, so the depth stays bounded by the limit.
  const StageStep* s = &step;
  for (;;) {
    if (limit == 0) return true;
    if (auto l = s->get_if<LoopUntilStep>()) {
      s = &*l->body;
      --limit;
    } else if (auto f = s->get_if<ForEachStep>()) {
      s = &*f->body;
      --limit;
    } else if (auto w = s->get_if<SubWorkflowStep>()) {
      for (const auto& st : w->workflow->stages)
        if (exceeds_nesting(st.step, limit - 1)) return true;
      return false;
    } else {
      return false;
    }
  }
}

WorkflowVerifyResult verify_workflow(const Workflow& wf) {
  WorkflowVerifyResult r;
  Issues& out = r.issues;

  // 1. Stage ids.
  std::unordered_set<std::string> ids;
  for (const auto& s : wf.stages) ids.insert(s.id);
  {
    std::unordered_set<std::string> seen;
    for (const auto& s : wf.stages)
      if (!seen.insert(s.id).second) error(out, s.id, "duplicate stage id '" + s.id + "'");
  }
  // 2. Start.
  const bool start_known = ids.contains(wf.start);
  if (!start_known) error(out, std::nullopt, "start stage '" + wf.start + "' does not exist");
  // 3. Edge ends.
  for (const auto& e : wf.edges) {
    if (!ids.contains(e.from)) error(out, std::nullopt, "edge from '" + e.from + "' references unknown stage");
    if (!ids.contains(e.to)) error(out, std::nullopt, "edge to '" + e.to + "' references unknown stage");
  }
  // 4. Compensation references.
  for (const auto& s : wf.stages) {
    if (!s.compensation) continue;
    auto ref = std::get_if<CompensationStageRef>(&*s.compensation);
    if (!ref) continue;
    const Stage* target = wf.stage(ref->stage_id);
    if (!target)
      error(out, s.id, "compensation for stage '" + s.id + "' references unknown stage '" + ref->stage_id + "'");
    else if (target->step.is<ApprovalStep>())
      error(out, s.id,
            "compensation for stage '" + s.id + "' references approval gate '" + ref->stage_id +
                "', which cannot be run as a compensation");
  }
  // 5. Approval gates.
  for (const auto& s : wf.stages) {
    auto a = s.step.get_if<ApprovalStep>();
    if (!a) continue;
    if (blank(a->output_key)) error(out, s.id, "approval stage '" + s.id + "' has an empty output_key");
    if (a->output_key == "goal")
      error(out, s.id, "approval stage '" + s.id + "' uses reserved output_key 'goal' (the drift anchor)");
  }
  // 6. Dedup steps.
  for (const auto& s : wf.stages) {
    auto d = s.step.get_if<DedupStep>();
    if (!d) continue;
    if (blank(d->items_from)) error(out, s.id, "dedup stage '" + s.id + "' requires a non-empty items_from");
    if (blank(d->into)) error(out, s.id, "dedup stage '" + s.id + "' requires a non-empty into");
    if (blank(d->store)) error(out, s.id, "dedup stage '" + s.id + "' requires a non-empty store");
    if (d->ttl_secs && *d->ttl_secs == 0)
      error(out, s.id,
            "dedup stage '" + s.id +
                "' has ttl_secs: 0, which evicts everything each run (no cross-run dedup); omit ttl_secs to dedup "
                "forever, or use a positive window");
  }
  // 7. Deliver steps.
  for (const auto& s : wf.stages) {
    auto d = s.step.get_if<DeliverStep>();
    if (!d) continue;
    if (d->sinks.empty()) error(out, s.id, "deliver stage '" + s.id + "' requires at least one sink");
    for (const auto& e : wf.edges)
      if (e.from == s.id) {
        warning(out, s.id,
                "deliver stage '" + s.id + "' has outgoing edges; deliver is intended as a terminal fan-out");
        break;
      }
  }
  // 8. Reachability.
  Adjacency adj;
  for (const auto& e : wf.edges) adj[e.from].push_back(e.to);
  std::unordered_set<std::string> visited;
  if (start_known) {
    std::deque<std::string> queue{wf.start};
    visited.insert(wf.start);
    while (!queue.empty()) {
      auto name = std::move(queue.front());
      queue.pop_front();
      if (auto it = adj.find(name); it != adj.end())
        for (const auto& t : it->second)
          if (visited.insert(t).second) queue.push_back(t);
    }
  }
  r.reachable_stages.assign(visited.begin(), visited.end());
  for (const auto& id : ids)
    if (!visited.contains(id)) {
      r.unreachable_stages.push_back(id);
      warning(out, id, "stage '" + id + "' is unreachable from start");
    }
  // 9. Cycles.
  {
    std::unordered_set<std::string> seen, on_path;
    if (dfs(wf.start, adj, seen, on_path)) {
      r.has_cycles = true;
      warning(out, std::nullopt, "workflow contains cycles (ensure max_iterations is set)");
    }
  }
  // 10. Sub-workflows.
  for (const auto& s : wf.stages)
    if (auto w = s.step.get_if<SubWorkflowStep>())
      take_over(verify_workflow(*w->workflow), s.id, "[sub-workflow " + s.id + "]", out);
  // 11. Proposals.
  for (const auto& s : wf.stages) {
    if (auto p = s.step.get_if<ProposalStep>()) {
      verify_proposal(s.id, "proposal", p->proposal, out);
    } else if (auto d = s.step.get_if<DeliverStep>()) {
      for (std::size_t i = 0; i < d->sinks.size(); ++i)
        verify_proposal(s.id, "deliver sink " + std::to_string(i) + " (" + d->sinks[i].id + ")", d->sinks[i], out);
    }
  }
  // 12. Loop and fan-out steps.
  for (const auto& s : wf.stages) validate_dynamic_step(s.id, s.step, out);
  // 13. Nesting.
  for (const auto& s : wf.stages)
    if (exceeds_nesting(s.step, kNestingLimit))
      error(out, s.id,
            "stage '" + s.id + "' nests loop/foreach/sub-workflow bodies deeper than the limit of " +
                std::to_string(kNestingLimit));
  // 14. Validity.
  for (const auto& i : out)
    if (i.severity == "error") r.valid = false;
  return r;
}

std::vector<std::string> semantic_issues(const Workflow& wf) {
  std::unordered_set<std::string> produced{"user_input", "user_query"};
  auto effects_of = [&](const gax_ir::ActionProposal& p) {
    for (const auto& a : p.actions)
      for (const auto& [k, v] : a.expected_effects) produced.insert(k);
  };
  for (const auto& s : wf.stages) {
    const std::string pre = "stage." + s.id + ".";
    produced.insert(pre + "succeeded");
    produced.insert(pre + "answer");
    produced.insert(pre + "error");
    if (auto p = s.step.get_if<ProposalStep>()) {
      effects_of(p->proposal);
    } else if (auto a = s.step.get_if<ApprovalStep>()) {
      produced.insert(a->output_key);
      for (const auto& f : a->fields) produced.insert(a->output_key + "." + f.name);
    } else if (auto l = s.step.get_if<LoopUntilStep>()) {
      produced.insert(pre + "iteration");
      if (auto bp = l->body->get_if<ProposalStep>()) effects_of(bp->proposal);
    } else if (s.step.is<ForEachStep>()) {
      produced.insert("foreach." + s.id + ".count");
    } else if (auto d = s.step.get_if<DedupStep>()) {
      produced.insert(d->into);
      produced.insert(pre + "unseen_count");
      produced.insert(pre + "total_count");
    } else if (s.step.is<DeliverStep>()) {
      produced.insert(pre + "delivered_count");
      produced.insert(pre + "failed_count");
    }
  }
  std::vector<std::string> out;
  for (const auto& e : wf.edges)
    for (const auto& c : e.conditions)
      if (!produced.contains(c.key))
        out.push_back("edge " + e.from + "->" + e.to + " branches on state key '" + c.key +
                      "', which no stage produces (the branch may never be taken)");
  for (const auto& s : wf.stages)
    if (auto p = s.step.get_if<ProposalStep>())
      for (const auto& a : p->proposal.actions)
        for (const auto& k : a.state_dependencies)
          if (!produced.contains(k))
            out.push_back("stage '" + s.id + "' depends on state key '" + k + "', which no stage produces");
  return out;
}

}  // namespace gax_workflow
