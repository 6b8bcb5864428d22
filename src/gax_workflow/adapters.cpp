#include "gax_workflow/adapters.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <boost/json.hpp>

#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/unicode.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_home/home.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_workflow/engine.hpp"
#include "gax_workflow/internal/checkpoint.hpp"
#include "gax_workflow/internal/recipe.hpp"
#include "gax_workflow/internal/run.hpp"
#include "gax_workflow/verify.hpp"

namespace gax_workflow::adapters {

namespace {

// Lock waits of a run end early when the run is stopped (Ctrl-C).
gax_base::LockWait lock_wait(const std::optional<gax_async::CancellationToken>& stop) {
  gax_base::LockWait w;
  if (stop) w.stop = [stop = *stop] { return stop.cancelled(); };
  return w;
}

std::expected<CheckpointSeal, std::string> default_seal(const gax_home::Env& env,
                                                        const std::optional<gax_async::CancellationToken>& stop) {
  auto dir = CheckpointSeal::default_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return CheckpointSeal(*dir, gax_base::FileEnv::real(), lock_wait(stop));
}

// Seals a paused result's checkpoint so only this owner can resume it, once.
// The key may have to be made under its lock: that wait runs on the blocking
// pool, so the caller's thread stays free to notice Ctrl-C, which ends it.
gax_async::Task<std::expected<void, std::string>> seal_result(WorkflowResult& r,
                                                              std::shared_ptr<const gax_home::Env> env,
                                                              std::optional<gax_async::CancellationToken> stop) {
  if (!r.paused) co_return std::expected<void, std::string>{};
  auto seal = default_seal(*env, stop);
  if (!seal) co_return std::unexpected(seal.error());
  // The job owns what it uses, a copy of the checkpoint among them; its lock wait ends on Ctrl-C
  // (the seal's token).
  auto paused = std::make_shared<PausedWorkflow>(**r.paused);
  auto job = [seal = std::make_shared<CheckpointSeal>(std::move(*seal)), paused](std::stop_token) {
    return seal->seal(*paused);
  };
  auto sealed = co_await gax_async::spawn_blocking(std::move(job));
  if (sealed) **r.paused = std::move(*paused);
  co_return sealed;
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
  if (!v) return std::unexpected(gax_json::invalid_json("initial state", v.error()));
  if (!v->is_object()) return std::unexpected(gax_json::invalid_json("initial state", "expected a JSON object"));
  State s;
  for (const auto& m : v->get_object()) s[std::string(m.key())] = m.value();
  return s;
}

JsonResult verify_workflow(std::string_view workflow_json) {
  auto wf = gax_json::from_str<Workflow>(workflow_json);
  if (!wf) return std::unexpected(gax_json::invalid_json("workflow", wf.error()));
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
  if (runs_dir.empty())
    return std::unexpected(std::string("runs_dir is empty: give the directory that holds the checkpoint files"));
  const std::string shown = gax_base::excerpt(runs_dir);
  // A listing creates nothing: a directory that is not there holds no checkpoint.
  struct stat st {};
  if (::stat(runs_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("[]");
    return std::unexpected("cannot look at runs directory " + shown + ": " + gax_base::OsError::last().message());
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected("runs directory " + shown + " is not a directory");
  if (st.st_uid != ::geteuid())
    return std::unexpected("runs directory " + shown + " belongs to another user; its checkpoints are not read");
  // Checkpoints are read only from a directory no one else may write to (one
  // could plant a file there). Say so, rather than list nothing.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("runs directory " + shown + " may be written by other users (mode " + mode +
                           "); its checkpoints are not read: make it 0700");
  }
  auto list = CheckpointStore(runs_dir).list_summaries();
  if (!list) return std::unexpected(list.error());
  return gax_json::to_string(*list);
}

JsonResult build_automation_workflow(std::string_view spec_json) {
  auto spec = read_automation_spec(spec_json);
  if (!spec) return std::unexpected(gax_json::invalid_json("automation spec", spec.error()));
  return gax_json::to_string(spec->build());
}

namespace {

bool step_needs_agents(const StageStep& step);

bool needs_agents(const Workflow& wf) {
  return std::any_of(wf.stages.begin(), wf.stages.end(), [](const Stage& s) { return step_needs_agents(s.step); });
}

bool step_needs_agents(const StageStep& step) {
  if (step.is<PatternStep>()) return true;
  if (auto l = step.get_if<LoopUntilStep>()) return step_needs_agents(*l->body);
  if (auto f = step.get_if<ForEachStep>()) return step_needs_agents(*f->body);
  if (auto w = step.get_if<SubWorkflowStep>()) return needs_agents(*w->workflow);
  return false;
}

}  // namespace

bool workflow_needs_agents(std::string_view workflow_json) {
  auto wf = gax_json::from_str<Workflow>(workflow_json);
  return !wf || needs_agents(*wf);
}

bool chain_needs_agents(std::string_view workflows_json) {
  auto wfs = gax_json::from_str<std::vector<Workflow>>(workflows_json);
  return !wfs || std::any_of(wfs->begin(), wfs->end(), [](const Workflow& wf) { return needs_agents(wf); });
}

bool checkpoint_needs_agents(std::string_view paused_json) {
  auto cp = gax_json::from_str<PausedWorkflow>(paused_json);
  return !cp || needs_agents(cp->workflow);
}

namespace {
// The infrastructure of one call. Its event log keeps the latest events only:
// a workflow that cycles runs its stages without end, and nothing of the run
// reads events older than its latest stages.
gax_multi::SharedInfra run_infra(const RunServices& services) {
  auto infra = gax_multi::SharedInfra::make(services.clock, services.processes);
  infra.event_log->value.set_max_events(kKeptRunEvents);
  return infra;
}

void apply(WorkflowEngine& engine, RunControls& c) {
  if (c.stop) engine.set_stop_token(*c.stop);
  if (c.on_compensation) engine.set_on_compensation(std::move(c.on_compensation));
  if (c.tools) engine.set_tools(std::move(c.tools), std::move(c.tool_names));
}
}  // namespace

gax_async::Task<JsonResult> run_workflow(std::string workflow_json, State initial, gax_multi::RunnerRef runner,
                                         RunServices services, RunControls controls) {
  auto wf = gax_json::from_str<Workflow>(workflow_json);
  if (!wf) co_return std::unexpected(gax_json::invalid_json("workflow", wf.error()));
  WorkflowEngine engine(run_infra(services), std::move(runner), services.env);
  apply(engine, controls);
  auto r = co_await engine.run_with_state(*wf, std::move(initial));
  if (!r) co_return std::unexpected("workflow error: " + r.error().display());
  auto sealed = co_await seal_result(*r, services.env, controls.stop);
  if (!sealed) co_return std::unexpected("workflow error: cannot seal checkpoint: " + sealed.error());
  co_return gax_json::to_string(*r);
}

gax_async::Task<JsonResult> chain_workflows(std::string workflows_json, State initial, gax_multi::RunnerRef runner,
                                            RunServices services, RunControls controls) {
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
  WorkflowEngine engine(run_infra(services), std::move(runner), services.env);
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
    auto sealed = co_await seal_result(*r, services.env, controls.stop);
    if (!sealed) co_return std::unexpected("workflow error: cannot seal checkpoint: " + sealed.error());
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
                                            gax_multi::RunnerRef runner, RunServices services, RunControls controls) {
  auto cp = gax_json::from_str<PausedWorkflow>(paused_json);
  if (!cp) co_return std::unexpected(gax_json::invalid_json("paused checkpoint", cp.error()));
  auto answers = gax_json::from_str<gax_json::Value>(input_json);
  if (!answers) co_return std::unexpected(gax_json::invalid_json("approval input", answers.error()));
  if (!answers->is_object())
    co_return std::unexpected(gax_json::invalid_json("approval input", "expected a JSON object"));
  if (!is_single_component(cp->run_id))
    co_return std::unexpected("workflow resume error: invalid resume: run id '" + cp->run_id +
                              "' is not a single file-name component");
  auto seal = default_seal(*services.env, controls.stop);
  if (!seal) co_return std::unexpected("workflow resume error: " + seal.error());
  // The blocking jobs below own what they use; their lock waits end on Ctrl-C (the seal's token).
  auto sealer = std::make_shared<CheckpointSeal>(std::move(*seal));
  auto checkpoint = std::make_shared<PausedWorkflow>(std::move(*cp));
  auto check = [sealer, checkpoint](std::stop_token) { return sealer->check(*checkpoint); };
  auto checked = co_await gax_async::spawn_blocking(std::move(check));
  if (!checked) co_return std::unexpected("workflow resume error: invalid resume: " + checked.error());
  // Answers that break the gate's rules do not use the checkpoint up.
  if (const Stage* gate = checkpoint->workflow.stage(checkpoint->paused_stage_id))
    if (const auto* a = gate->step.get_if<ApprovalStep>())
      if (auto bad = validate_approval_input(a->fields, answers->as_object()))
        co_return std::unexpected("workflow resume error: " + WorkflowError::invalid_approval_input(*bad).display());
  // The claims' lock may be held by another process: wait on the blocking
  // pool, where Ctrl-C (through the stop token) ends the wait.
  auto take = [sealer, checkpoint](std::stop_token) { return sealer->claim(*checkpoint); };
  auto claimed = co_await gax_async::spawn_blocking(std::move(take));
  if (!claimed) co_return std::unexpected("workflow resume error: invalid resume: " + claimed.error());
  ResumeClaim claim = std::move(*claimed);
  const auto stop = controls.stop;
  WorkflowEngine engine(run_infra(services), std::move(runner), services.env);
  apply(engine, controls);
  auto r = co_await engine.resume(std::move(*checkpoint), std::move(answers->as_object()));
  // A resume refused before any stage ran gives the checkpoint back.
  if (!r) co_return std::unexpected("workflow resume error: " + r.error().display());
  // The resumed run has ended (whatever its status): the checkpoint is used up.
  auto finish = [claim = std::make_shared<ResumeClaim>(std::move(claim))](std::stop_token) { return claim->finish(); };
  auto done = co_await gax_async::spawn_blocking(std::move(finish));
  if (!done) co_return std::unexpected("workflow resume error: the resumed run ended but " + done.error());
  auto sealed = co_await seal_result(*r, services.env, stop);
  if (!sealed) co_return std::unexpected("workflow resume error: cannot seal checkpoint: " + sealed.error());
  co_return gax_json::to_string(*r);
}

}  // namespace gax_workflow::adapters
