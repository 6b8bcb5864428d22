// The drive loop: a run stage by stage from its start or a resumed checkpoint, each stage under its
// time limit and the stop request, compensation of a failed run, and the pause at an approval gate.
#include "gax_workflow/engine.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/fanout.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/id.hpp"
#include "gax_base/log.hpp"
#include "gax_base/time.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_workflow/internal/run.hpp"
#include "gax_workflow/verify.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_workflow {

namespace {

using MonoTime = gax_base::Clock::MonotonicTime;

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::workflow_engine);
  return l;
}

double ms_since(const gax_base::Clock& clock, MonoTime start) {
  return std::chrono::duration<double, std::milli>(clock.monotonic_now() - start).count();
}

// Runs `body`, failing it with the stage timeout or the stop request. A stage's time is
// measured on the run's clock.
gax_async::Task<StepOutcome> guarded(gax_async::Task<StepOutcome> body, std::optional<std::uint64_t> timeout_ms,
                                     std::string stage_id, std::optional<gax_async::CancellationToken> stop,
                                     std::shared_ptr<gax_base::Clock> clock) {
  std::optional<MonoTime> deadline;
  if (timeout_ms) {
    // A deadline beyond what the clock holds means none.
    const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        MonoTime::duration::max() - clock->monotonic_now().time_since_epoch());
    if (*timeout_ms < static_cast<std::uint64_t>(max_ms.count()) / 2)
      deadline = clock->monotonic_now() + std::chrono::milliseconds(*timeout_ms);
  }
  if (!deadline && !stop) co_return co_await std::move(body);
  auto stopper = [](std::optional<MonoTime> deadline, std::optional<gax_async::CancellationToken> stop,
                    std::shared_ptr<gax_base::Clock> clock) -> gax_async::Task<void> {
    auto time_up = [](MonoTime deadline, std::shared_ptr<gax_base::Clock> clock) -> gax_async::Task<void> {
      (void)co_await gax_async::sleep_until(*clock, deadline, gax_async::CancellationToken{});
    };
    if (stop && deadline) {
      auto wait = stop->wait_cancelled();
      auto up = time_up(*deadline, std::move(clock));
      auto r = co_await gax_async::detail::race<void>(std::move(wait), std::move(up));
      (void)r;
    } else if (stop) {
      co_await stop->wait_cancelled();
    } else {
      co_await time_up(*deadline, std::move(clock));
    }
  };
  auto stop_task = stopper(deadline, stop, clock);
  auto r = co_await gax_async::detail::race<StepOutcome>(std::move(body), std::move(stop_task));
  // An interrupt during the stage fails it even when the body answered: its
  // answer may be the interrupted agent's error.
  if (r && !(stop && stop->cancelled())) co_return std::move(*r);
  if (stop && stop->cancelled()) co_return std::unexpected(WorkflowError::stage_failed(stage_id, "interrupted"));
  co_return std::unexpected(WorkflowError::stage_timeout(stage_id, timeout_ms.value_or(0)));
}

}  // namespace

WorkflowResult completed_result(const Workflow& wf, std::vector<StageResult> stage_results, State state,
                                double duration_ms, gax_base::Timestamp at) {
  WorkflowResult r;
  r.workflow_id = wf.id;
  r.workflow_name = wf.name;
  r.status = WorkflowStatus::completed;
  r.stages = std::move(stage_results);
  r.duration_ms = duration_ms;
  r.timestamp = at;
  r.final_state = std::move(state);
  return r;
}

std::filesystem::path default_dedup_dir(const gax_home::Env& env) {
  auto home = gax_home::root(env);
  if (!home) {
    engine_log()->warn(
        "no GAX_HOME/HOME/USERPROFILE set; dedup seen-set falls back to cwd-relative ./.gax/workflow-dedup");
    return std::filesystem::path(".gax") / "workflow-dedup";
  }
  return *home / "workflow-dedup";
}

std::string new_run_id() {
  std::string id = gax_base::uuid_v4();
  std::erase(id, '-');
  return id;
}

WorkflowEngine::WorkflowEngine(gax_multi::SharedInfra infra, gax_multi::RunnerRef runner,
                               std::shared_ptr<const gax_home::Env> env, std::optional<std::filesystem::path> dedup_dir)
    : infra_(std::move(infra)), runner_(std::move(runner)), env_(std::move(env)), dedup_dir_(std::move(dedup_dir)) {}

gax_async::Task<std::shared_ptr<gax_engine::executor::Runtime>> WorkflowEngine::make_runtime() const {
  auto rt = infra_.make_runtime();
  if (tools_) {
    rt->with_executor(tools_);
    for (const auto& name : tool_names_) co_await rt->register_tool(name);
  }
  co_return rt;
}

namespace {
// A run that is not nested in another ends here: the items its dedup steps
// passed on are seen for good once it has completed, or paused (the resumed
// run goes on with them). A failed run has forgotten them already.
// The job for the blocking pool takes the records along (the store's lock wait
// is bounded and ends on Ctrl-C; a cancelled wait lasts until the job returns).
auto settle_seen(WorkflowResult& r) {
  const bool keep = r.status == WorkflowStatus::completed || r.status == WorkflowStatus::paused;
  return [seen = PendingSeen(std::exchange(r.seen_records, {})), keep](std::stop_token) mutable {
    if (keep) seen.confirm();
  };
}
}  // namespace

gax_async::Task<RunOutcome> WorkflowEngine::run_with_state(const Workflow& wf, State initial_state) const {
  auto r = co_await run_inner(wf, std::move(initial_state));
  if (r && !r->seen_records.empty()) {
    auto settle = settle_seen(*r);
    co_await gax_async::spawn_blocking(std::move(settle));
  }
  co_return r;
}

gax_async::Task<RunOutcome> WorkflowEngine::run_inner(const Workflow& wf, State state) const {
  if (wf.stages.empty() || !wf.stage(wf.start)) co_return std::unexpected(WorkflowError::no_start_stage());
  for (const auto& s : wf.stages)
    if (exceeds_nesting(s.step, kNestingLimit))
      co_return std::unexpected(WorkflowError::stage_failed(
          s.id, "loop/foreach/sub-workflow nesting exceeds the limit of " + std::to_string(kNestingLimit)));
  if (wf.goal)
    state["goal"] = Value(*wf.goal);
  else
    state.erase("goal");
  Cursor cursor;
  cursor.current_stage = wf.start;
  cursor.state = std::move(state);
  co_return co_await drive(wf, new_run_id(), std::move(cursor));
}

gax_async::Task<std::vector<CompensationResult>> WorkflowEngine::compensate(
    const Workflow& wf, const std::vector<std::string>& completed) const {
  std::vector<CompensationResult> out;
  for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
    const Stage* stage = wf.stage(*it);
    if (!stage || !stage->compensation) continue;
    engine_log()->debug("running compensation stage={}", gax_base::excerpt(*it));
    const auto start = infra_.clock->monotonic_now();
    std::optional<WorkflowError> err;
    if (auto ref = std::get_if<CompensationStageRef>(&*stage->compensation)) {
      const Stage* target = wf.stage(ref->stage_id);
      if (!target) {
        err = WorkflowError::stage_not_found(ref->stage_id);
      } else {
        const State empty;
        auto r = co_await execute_step(target->step, empty, ref->stage_id);
        if (!r) err = std::move(r.error());
      }
    } else {
      const auto& p = std::get<CompensationProposal>(*stage->compensation);
      auto r = co_await execute_proposal(p.proposal);
      if (!r) err = std::move(r.error());
    }
    CompensationResult cr;
    cr.for_stage_id = *it;
    cr.duration_ms = ms_since(*infra_.clock, start);
    if (err) {
      cr.status = StageStatus::failed;
      cr.error = err->display();
      engine_log()->warn("compensation failed stage={} error={}", gax_base::excerpt(*it), gax_base::excerpt(*cr.error));
    } else {
      cr.status = StageStatus::succeeded;
    }
    out.push_back(std::move(cr));
  }
  co_return out;
}

gax_async::Task<RunOutcome> WorkflowEngine::fail_run(const Workflow& wf, Cursor& cursor, double elapsed_before,
                                                     MonoTime segment_start, std::optional<std::string> error) const {
  (void)elapsed_before;
  if (on_compensation_) on_compensation_();
  auto comps = co_await compensate(wf, cursor.completed_stage_ids);
  // The items this run took were not handled: offer them again next time
  // (on the blocking pool: the store's lock may be held a while).
  if (!cursor.seen.empty()) {
    // The job takes the records along; the store's lock wait is bounded and ends on Ctrl-C.
    auto forget = [seen = std::move(cursor.seen)](std::stop_token) mutable { seen.forget(); };
    co_await gax_async::spawn_blocking(std::move(forget));
  }
  WorkflowResult r;
  r.workflow_id = wf.id;
  r.workflow_name = wf.name;
  if (comps.empty()) {
    r.status = WorkflowStatus::failed;
  } else {
    const bool any_failed = std::any_of(comps.begin(), comps.end(),
                                        [](const CompensationResult& c) { return c.status == StageStatus::failed; });
    r.status = any_failed ? WorkflowStatus::partially_compensated : WorkflowStatus::compensated;
  }
  r.stages = std::move(cursor.stage_results);
  r.compensations = std::move(comps);
  r.duration_ms = cursor.prior_duration_ms + ms_since(*infra_.clock, segment_start);
  r.timestamp = infra_.clock->utc_now();
  r.final_state = std::move(cursor.state);
  r.error = std::move(error);
  co_return r;
}

namespace {
// A run that cycles keeps the results of its latest stage runs only: every
// result holds the stage's whole output, and a cycle may run its stages
// millions of times.
void keep_stage_result(Cursor& cursor, StageResult sr, const std::string& workflow) {
  auto& results = cursor.stage_results;
  if (results.size() >= kKeptStageResults) {
    const std::size_t drop = results.size() - kKeptStageResults + 1;
    if (cursor.dropped_stage_results == 0)
      engine_log()->warn("workflow has run more than {} stages; its result keeps the latest {} workflow={}",
                         kKeptStageResults, kKeptStageResults, gax_base::excerpt(workflow));
    cursor.dropped_stage_results += drop;
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  results.push_back(std::move(sr));
}
}  // namespace

gax_async::Task<RunOutcome> WorkflowEngine::drive(const Workflow& wf, std::string run_id, Cursor cursor) const {
  const auto segment_start = infra_.clock->monotonic_now();
  for (;;) {
    // A run stopped by a structural fault still undoes what it did.
    if (stop_ && stop_->cancelled()) {
      auto e = WorkflowError::stage_failed(cursor.current_stage, "interrupted");
      co_return co_await fail_run(wf, cursor, 0, segment_start, e.display());
    }
    cursor.iterations += 1;
    if (cursor.iterations > wf.max_iterations) {
      auto e = WorkflowError::cycle_limit(wf.max_iterations);
      co_return co_await fail_run(wf, cursor, 0, segment_start, e.display());
    }
    const Stage* stage = wf.stage(cursor.current_stage);
    if (!stage) {
      auto e = WorkflowError::stage_not_found(cursor.current_stage);
      co_return co_await fail_run(wf, cursor, 0, segment_start, e.display());
    }
    if (auto gate = stage->step.get_if<ApprovalStep>()) {
      if (gax_base::trim_white_space(gate->output_key).empty()) {
        auto e = WorkflowError::stage_failed(stage->id, "approval stage has empty output_key");
        co_return co_await fail_run(wf, cursor, 0, segment_start, e.display());
      }
      engine_log()->info("workflow paused at approval gate stage={} run_id={}", gax_base::excerpt(stage->id),
                         gax_base::excerpt(run_id));
      auto cp = std::make_unique<PausedWorkflow>();
      cp->run_id = run_id;
      cp->workflow = wf;
      cp->paused_stage_id = stage->id;
      cp->prompt = gate->prompt;
      cp->fields = gate->fields;
      cp->output_key = gate->output_key;
      cp->wf_state = cursor.state;
      cp->stage_results = cursor.stage_results;
      cp->completed_stage_ids = cursor.completed_stage_ids;
      cp->iterations = cursor.iterations;
      cp->prior_duration_ms = cursor.prior_duration_ms + ms_since(*infra_.clock, segment_start);
      cp->created_at = infra_.clock->utc_now();
      WorkflowResult r;
      r.workflow_id = wf.id;
      r.workflow_name = wf.name;
      r.status = WorkflowStatus::paused;
      r.stages = std::move(cursor.stage_results);
      r.duration_ms = cp->prior_duration_ms;
      r.timestamp = cp->created_at;
      r.final_state = std::move(cursor.state);
      r.paused = Box<PausedWorkflow>(std::move(*cp));
      // A paused run keeps what it took (the resumed run goes on with those
      // items); the caller that is not nested in another run confirms them.
      r.seen_records = cursor.seen.release();
      co_return r;
    }
    engine_log()->debug("executing stage stage={} name={} iteration={}", gax_base::excerpt(stage->id),
                        gax_base::excerpt(stage->name), cursor.iterations);
    const auto stage_start = infra_.clock->monotonic_now();
    std::shared_ptr<SinkList> sinks;
    gax_async::Task<StepOutcome> body = [&]() {
      if (auto d = stage->step.get_if<DeliverStep>()) {
        sinks = std::make_shared<SinkList>();
        return execute_deliver_into(stage->id, *d, cursor.state, sinks);
      }
      return execute_step(stage->step, cursor.state, stage->id);
    }();
    auto outcome = co_await guarded(std::move(body), stage->timeout_ms, stage->id, stop_, infra_.clock);
    const double stage_ms = ms_since(*infra_.clock, stage_start);
    const std::string pre = "stage." + stage->id + ".";
    if (outcome) {
      for (auto& [k, v] : outcome->updates) cursor.state[k] = std::move(v);
      for (const auto& k : outcome->deletes) cursor.state.erase(k);
      cursor.seen.absorb(std::move(outcome->seen));
      if (wf.goal) cursor.state["goal"] = Value(*wf.goal);
      cursor.state[pre + "succeeded"] = true;
      cursor.state[pre + "answer"] = Value(outcome->answer);
      StageResult sr;
      sr.stage_id = stage->id;
      sr.stage_name = stage->name;
      sr.status = StageStatus::succeeded;
      sr.output = std::move(outcome->output);
      sr.duration_ms = stage_ms;
      keep_stage_result(cursor, std::move(sr), wf.name);
      cursor.completed_stage_ids.push_back(stage->id);
      engine_log()->info("stage succeeded stage={} duration_ms={}", gax_base::excerpt(stage->id), stage_ms);
      auto next = next_stage(wf, stage->id, cursor.state);
      if (!next) {
        engine_log()->info("workflow completed workflow={} stages_executed={}", gax_base::excerpt(wf.name),
                           cursor.stage_results.size());
        auto done = completed_result(wf, std::move(cursor.stage_results), std::move(cursor.state),
                                     cursor.prior_duration_ms + ms_since(*infra_.clock, segment_start),
                                     infra_.clock->utc_now());
        done.seen_records = cursor.seen.release();
        co_return done;
      }
      engine_log()->debug("taking edge from={} to={}", gax_base::excerpt(stage->id), gax_base::excerpt(*next));
      cursor.current_stage = std::move(*next);
      continue;
    }
    const std::string text = outcome.error().display();
    cursor.state[pre + "succeeded"] = false;
    cursor.state[pre + "error"] = Value(text);
    StageResult sr;
    sr.stage_id = stage->id;
    sr.stage_name = stage->name;
    sr.status = StageStatus::failed;
    if (sinks) {
      std::vector<DeliverSinkResult> taken;
      {
        std::lock_guard lock(sinks->mu);
        taken = std::move(sinks->entries);
        sinks->entries.clear();
      }
      if (!taken.empty()) sr.output = DeliverOutput{std::move(taken)};
    }
    sr.duration_ms = stage_ms;
    sr.error = text;
    cursor.stage_results.push_back(std::move(sr));
    engine_log()->warn("stage failed, running compensation stage={} error={}", gax_base::excerpt(stage->id),
                       gax_base::excerpt(text));
    co_return co_await fail_run(wf, cursor, 0, segment_start, std::nullopt);
  }
}

std::optional<std::string> validate_approval_input(const std::vector<ApprovalField>& fields,
                                                   const gax_json::Object& answers) {
  for (const auto& f : fields) {
    auto it = answers.find(f.name);
    if (it == answers.end() || it->value().is_null()) {
      if (f.required) return "required field '" + f.name + "' is missing";
      continue;
    }
    if (f.field_type == "options" && !f.options.empty()) {
      const Value& v = it->value();
      const bool ok = v.is_string() && std::find(f.options.begin(), f.options.end(),
                                                 std::string_view(v.get_string())) != f.options.end();
      if (!ok) {
        std::string list = "[";
        for (std::size_t i = 0; i < f.options.size(); ++i) list += (i ? ", \"" : "\"") + f.options[i] + "\"";
        list += "]";
        return "field '" + f.name + "' value " + gax_json::to_string(v) + " is not one of " + list;
      }
    }
  }
  return std::nullopt;
}

gax_async::Task<RunOutcome> WorkflowEngine::resume(PausedWorkflow cp, gax_json::Object answers) const {
  const Workflow& wf = cp.workflow;
  const Stage* gate_stage = wf.stage(cp.paused_stage_id);
  if (!gate_stage)
    co_return std::unexpected(
        WorkflowError::invalid_resume("paused stage '" + cp.paused_stage_id + "' not found in workflow"));
  const auto* gate = gate_stage->step.get_if<ApprovalStep>();
  if (!gate)
    co_return std::unexpected(WorkflowError::invalid_resume("stage '" + gate_stage->id + "' is not an approval gate"));
  if (gax_base::trim_white_space(gate->output_key).empty())
    co_return std::unexpected(
        WorkflowError::invalid_resume("approval stage '" + gate_stage->id + "' has empty output_key"));
  if (gate->output_key == "goal")
    co_return std::unexpected(
        WorkflowError::invalid_resume("approval output_key 'goal' is reserved (it is the drift anchor)"));
  State state = std::move(cp.wf_state);
  if (wf.goal)
    state["goal"] = Value(*wf.goal);
  else
    state.erase("goal");
  if (auto bad = validate_approval_input(gate->fields, answers))
    co_return std::unexpected(WorkflowError::invalid_approval_input(std::move(*bad)));
  std::vector<std::pair<std::string, Value>> sorted;
  for (const auto& m : answers) sorted.emplace_back(std::string(m.key()), m.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  gax_json::Object ordered;
  for (auto& [k, v] : sorted) {
    state[gate->output_key + "." + k] = v;
    ordered[k] = std::move(v);
  }
  const Value response(ordered);
  state[gate->output_key] = response;
  const std::string pre = "stage." + gate_stage->id + ".";
  state[pre + "succeeded"] = true;
  state[pre + "answer"] = Value(gax_json::to_string(response));
  StageResult sr;
  sr.stage_id = gate_stage->id;
  sr.stage_name = gate_stage->name;
  sr.status = StageStatus::succeeded;
  sr.output = ApprovalOutput{response};
  cp.stage_results.push_back(std::move(sr));
  cp.completed_stage_ids.push_back(gate_stage->id);
  engine_log()->info("approval resumed stage={} run_id={}", gax_base::excerpt(gate_stage->id),
                     gax_base::excerpt(cp.run_id));
  auto next = next_stage(wf, gate_stage->id, state);
  if (!next) {
    engine_log()->info("workflow completed (terminal approval gate) workflow={}", gax_base::excerpt(wf.name));
    co_return completed_result(wf, std::move(cp.stage_results), std::move(state), cp.prior_duration_ms,
                               infra_.clock->utc_now());
  }
  Cursor cursor;
  cursor.stage_results = std::move(cp.stage_results);
  cursor.completed_stage_ids = std::move(cp.completed_stage_ids);
  cursor.current_stage = std::move(*next);
  cursor.state = std::move(state);
  cursor.prior_duration_ms = cp.prior_duration_ms;
  cursor.iterations = cp.iterations;
  auto r = co_await drive(wf, cp.run_id, std::move(cursor));
  if (r && !r->seen_records.empty()) {
    auto settle = settle_seen(*r);
    co_await gax_async::spawn_blocking(std::move(settle));
  }
  co_return r;
}

}  // namespace gax_workflow

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
