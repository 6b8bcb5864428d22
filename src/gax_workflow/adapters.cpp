#include "gax_workflow/adapters.hpp"

#include <boost/json.hpp>

#include "gax_workflow/checkpoint.hpp"
#include "gax_workflow/engine.hpp"
#include "gax_workflow/recipe.hpp"
#include "gax_workflow/verify.hpp"

namespace gax_workflow::adapters {

namespace {

// Seals a paused result's checkpoint so only this owner can resume it, once.
std::expected<void, std::string> seal_result(WorkflowResult& r) {
  if (!r.paused) return {};
  return CheckpointSeal(CheckpointSeal::default_dir()).seal(**r.paused);
}

boost::json::array texts(const std::vector<std::string>& v) {
  boost::json::array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

std::expected<State, std::string> parse_initial_state(const std::optional<std::string>& text) {
  if (!text) return State{};
  auto v = gax_json::from_str<gax_json::Value>(*text);
  if (!v) return std::unexpected("invalid initial state JSON: " + v.error().message());
  if (!v->is_object()) return std::unexpected(std::string("invalid initial state JSON: expected a JSON object"));
  State s;
  for (const auto& m : v->get_object()) s[std::string(m.key())] = m.value();
  return s;
}

JsonResult verify_workflow(std::string_view workflow_json) {
  auto wf = gax_json::from_str<Workflow>(workflow_json);
  if (!wf) return std::unexpected("invalid workflow JSON: " + wf.error().message());
  auto r = gax_workflow::verify_workflow(*wf);
  boost::json::object out;
  out["has_cycles"] = r.has_cycles;
  boost::json::array issues;
  for (const auto& i : r.issues) issues.emplace_back(debug_string(i));
  out["issues"] = std::move(issues);
  out["reachable_stages"] = texts(r.reachable_stages);
  out["semantic"] = texts(semantic_issues(*wf));
  out["unreachable_stages"] = texts(r.unreachable_stages);
  out["valid"] = r.valid;
  return gax_json::to_string(gax_json::Value(std::move(out)));
}

JsonResult list_paused_workflows(const std::string& runs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(runs_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto list = CheckpointStore(runs_dir).list_summaries();
  if (!list) return std::unexpected(list.error());
  return gax_json::to_string(*list);
}

JsonResult build_automation_workflow(std::string_view spec_json) {
  auto spec = read_automation_spec(spec_json);
  if (!spec) return std::unexpected("invalid automation spec JSON: " + spec.error());
  return gax_json::to_string(spec->build());
}

namespace {
void apply(WorkflowEngine& engine, RunControls& c) {
  if (c.stop) engine.set_stop_token(*c.stop);
  if (c.on_compensation) engine.set_on_compensation(std::move(c.on_compensation));
  if (c.tools) engine.set_tools(std::move(c.tools), std::move(c.tool_names));
}
}  // namespace

gax_async::Task<JsonResult> run_workflow(std::string workflow_json, State initial, gax_multi::RunnerRef runner,
                                         RunControls controls) {
  auto wf = gax_json::from_str<Workflow>(workflow_json);
  if (!wf) co_return std::unexpected("invalid workflow JSON: " + wf.error().message());
  WorkflowEngine engine(gax_multi::SharedInfra::make(), std::move(runner));
  apply(engine, controls);
  auto r = co_await engine.run_with_state(*wf, std::move(initial));
  if (!r) co_return std::unexpected("workflow error: " + r.error().display());
  if (auto s = seal_result(*r); !s) co_return std::unexpected("workflow error: cannot seal checkpoint: " + s.error());
  co_return gax_json::to_string(*r);
}

gax_async::Task<JsonResult> chain_workflows(std::string workflows_json, State initial, gax_multi::RunnerRef runner,
                                            RunControls controls) {
  auto wfs = gax_json::from_str<std::vector<Workflow>>(workflows_json);
  if (!wfs) co_return std::unexpected("invalid workflows JSON (expected an array): " + wfs.error().message());
  if (wfs->empty()) co_return std::unexpected(std::string("workflow chain requires at least one workflow"));
  for (std::size_t i = 0; i < wfs->size(); ++i) {
    auto v = gax_workflow::verify_workflow((*wfs)[i]);
    if (v.valid) continue;
    std::string msgs;
    for (const auto& issue : v.issues) {
      if (issue.severity != "error") continue;
      if (!msgs.empty()) msgs += "; ";
      msgs += issue.message;
    }
    co_return std::unexpected("workflow at index " + std::to_string(i) + " ('" + (*wfs)[i].id +
                              "') failed static verification: " + msgs);
  }
  WorkflowEngine engine(gax_multi::SharedInfra::make(), std::move(runner));
  apply(engine, controls);
  boost::json::object report;
  boost::json::array results;
  std::string status = "completed";
  State carry = initial;
  for (std::size_t i = 0; i < wfs->size(); ++i) {
    auto r = co_await engine.run_with_state((*wfs)[i], carry);
    if (!r) {
      status = "failed";
      report["error"] = "workflow '" + (*wfs)[i].id + "': " + r.error().display();
      report["failed_at_index"] = static_cast<std::uint64_t>(i);
      break;
    }
    if (auto s = seal_result(*r); !s) co_return std::unexpected("workflow error: cannot seal checkpoint: " + s.error());
    results.push_back(gax_json::to_value(*r));
    if (r->status == WorkflowStatus::completed) {
      carry = initial;
      for (auto& [k, v] : r->final_state) carry[k] = v;
      continue;
    }
    status = std::string(to_string(r->status));
    if (r->status == WorkflowStatus::paused) report["paused_at_index"] = static_cast<std::uint64_t>(i);
    break;
  }
  report["results"] = std::move(results);
  report["status"] = status;
  co_return gax_json::to_string(gax_json::Value(std::move(report)));
}

gax_async::Task<JsonResult> resume_workflow(std::string paused_json, std::string input_json,
                                            gax_multi::RunnerRef runner,
                                            RunControls controls) {
  auto cp = gax_json::from_str<PausedWorkflow>(paused_json);
  if (!cp) co_return std::unexpected("invalid paused checkpoint JSON: " + cp.error().message());
  auto answers = gax_json::from_str<gax_json::Value>(input_json);
  if (!answers) co_return std::unexpected("invalid approval input JSON: " + answers.error().message());
  if (!answers->is_object()) co_return std::unexpected(std::string("invalid approval input JSON: expected a JSON object"));
  if (!is_single_component(cp->run_id))
    co_return std::unexpected("workflow resume error: invalid resume: run id '" + cp->run_id +
                              "' is not a single file-name component");
  CheckpointSeal seal(CheckpointSeal::default_dir());
  if (auto ok = seal.check(*cp); !ok) co_return std::unexpected("workflow resume error: invalid resume: " + ok.error());
  // Answers that break the gate's rules do not use the checkpoint up.
  if (const Stage* gate = cp->workflow.stage(cp->paused_stage_id))
    if (const auto* a = gate->step.get_if<ApprovalStep>())
      if (auto bad = validate_approval_input(a->fields, answers->as_object()))
        co_return std::unexpected("workflow resume error: " + WorkflowError::invalid_approval_input(*bad).display());
  if (auto claimed = seal.claim(*cp); !claimed)
    co_return std::unexpected("workflow resume error: invalid resume: " + claimed.error());
  WorkflowEngine engine(gax_multi::SharedInfra::make(), std::move(runner));
  apply(engine, controls);
  auto r = co_await engine.resume(std::move(*cp), std::move(answers->as_object()));
  if (!r) co_return std::unexpected("workflow resume error: " + r.error().display());
  if (auto s = seal_result(*r); !s) co_return std::unexpected("workflow resume error: cannot seal checkpoint: " + s.error());
  co_return gax_json::to_string(*r);
}

}  // namespace gax_workflow::adapters
