#include "gax_workflow/engine.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "gax_async/coro.hpp"
#include "gax_async/fanout.hpp"
#include "gax_base/id.hpp"
#include "gax_base/log.hpp"
#include "gax_base/time.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_workflow/verify.hpp"

namespace gax_workflow {

namespace {

using Clock = std::chrono::steady_clock;
using ProposalOutcome = std::expected<std::pair<StageOutput, std::string>, WorkflowError>;

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto l = gax_base::logger(gax_base::log_target::workflow_engine);
  return l;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string joined_errors(const gax_ir::ProposalResult& r) {
  std::string out;
  bool first = true;
  for (const auto& a : r.results) {
    if (!a.error) continue;
    if (!first) out += "; ";
    out += *a.error;
    first = false;
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Every string anywhere in `v`.
template <class F>
void walk_strings(Value& v, const F& f) {
  if (v.is_string()) {
    f(v);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) walk_strings(e, f);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) walk_strings(m.value(), f);
  }
}

// Templated text never changes what runs: the kind of a step (and of a
// compensation handler), the pattern of a pattern step, and the tool and kind
// of an action stay as written. Everything else is data, a parameter named
// "type", "tool" or "pattern" included.
template <class F>
void walk_proposal_strings(Value& v, const F& f) {
  if (!v.is_object()) return walk_strings(v, f);
  for (auto& m : v.get_object()) {
    if (m.key() == "actions" && m.value().is_array()) {
      for (auto& a : m.value().get_array()) {
        if (!a.is_object()) {
          walk_strings(a, f);
          continue;
        }
        for (auto& am : a.get_object())
          if (am.key() != "tool" && am.key() != "type") walk_strings(am.value(), f);
      }
    } else {
      walk_strings(m.value(), f);
    }
  }
}

template <class F>
void walk_step_strings(Value& v, const F& f);

template <class F>
void walk_workflow_strings(Value& v, const F& f) {
  if (!v.is_object()) return walk_strings(v, f);
  for (auto& m : v.get_object()) {
    if (m.key() != "stages" || !m.value().is_array()) {
      walk_strings(m.value(), f);
      continue;
    }
    for (auto& stage : m.value().get_array()) {
      if (!stage.is_object()) {
        walk_strings(stage, f);
        continue;
      }
      for (auto& sm : stage.get_object()) {
        if (sm.key() == "step") {
          walk_step_strings(sm.value(), f);
        } else if (sm.key() == "compensation" && sm.value().is_object()) {
          for (auto& cm : sm.value().get_object()) {
            if (cm.key() == "type") continue;
            if (cm.key() == "proposal") walk_proposal_strings(cm.value(), f);
            else walk_strings(cm.value(), f);
          }
        } else {
          walk_strings(sm.value(), f);
        }
      }
    }
  }
}

template <class F>
void walk_step_strings(Value& v, const F& f) {
  if (!v.is_object()) return walk_strings(v, f);
  std::string_view kind;
  if (auto it = v.get_object().find("type"); it != v.get_object().end() && it->value().is_string())
    kind = it->value().get_string();
  for (auto& m : v.get_object()) {
    const std::string_view key = m.key();
    if (key == "type") continue;
    if (kind == "pattern" && key == "pattern") continue;
    if (kind == "proposal" && key == "proposal") walk_proposal_strings(m.value(), f);
    else if (kind == "deliver" && key == "sinks" && m.value().is_array())
      for (auto& sink : m.value().get_array()) walk_proposal_strings(sink, f);
    else if ((kind == "loop_until" || kind == "for_each") && key == "body") walk_step_strings(m.value(), f);
    else if (kind == "sub_workflow" && key == "workflow") walk_workflow_strings(m.value(), f);
    else walk_strings(m.value(), f);
  }
}

bool holds(const gax_ir::Precondition& c, const State& state) {
  auto it = state.find(c.key);
  if (c.op == "exists") return it != state.end();
  if (c.op == "not_exists") return it == state.end();
  if (it == state.end()) return false;
  const Value& v = it->second;
  if (c.op == "eq") return v == c.value;
  if (c.op == "neq") return v != c.value;
  if (c.op == "gt" || c.op == "gte" || c.op == "lt" || c.op == "lte") {
    int cmp;
    if (c.value.is_number()) {
      if (!v.is_number()) return false;
      const double a = v.to_number<double>(), b = c.value.to_number<double>();
      if (a < b) cmp = -1;
      else if (a > b) cmp = 1;
      else if (a == b) cmp = 0;
      else return false;  // NaN compares to nothing
    } else if (c.value.is_string() && v.is_string()) {
      const std::string_view a = v.get_string(), b = c.value.get_string();
      cmp = a < b ? -1 : a > b ? 1 : 0;
    } else {
      return false;
    }
    if (c.op == "gt") return cmp > 0;
    if (c.op == "gte") return cmp >= 0;
    if (c.op == "lt") return cmp < 0;
    return cmp <= 0;
  }
  if (c.op == "contains")
    return v.is_string() && c.value.is_string() &&
           std::string_view(v.get_string()).find(std::string_view(c.value.get_string())) != std::string_view::npos;
  return false;
}

// Runs `body`, failing it with the stage timeout or the stop request.
gax_async::Task<StepOutcome> guarded(gax_async::Task<StepOutcome> body, std::optional<std::uint64_t> timeout_ms,
                                     std::string stage_id, std::optional<gax_async::CancellationToken> stop,
                                     WorkflowEngine::StageTimer timer) {
  std::optional<Clock::time_point> deadline;
  if (timeout_ms) {
    // A deadline beyond what the clock holds means none.
    const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() -
                                                                              Clock::now().time_since_epoch());
    if (*timeout_ms < static_cast<std::uint64_t>(max_ms.count()) / 2)
      deadline = Clock::now() + std::chrono::milliseconds(*timeout_ms);
  }
  if (!deadline && !stop) co_return co_await std::move(body);
  auto stopper = [](std::optional<Clock::time_point> deadline, std::optional<gax_async::CancellationToken> stop,
                    WorkflowEngine::StageTimer timer) -> gax_async::Task<void> {
    auto time_up = [](Clock::time_point deadline, WorkflowEngine::StageTimer timer) -> gax_async::Task<void> {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (timer) co_await timer(std::max(left, std::chrono::milliseconds(0)));
      else co_await gax_async::sleep_for(deadline - Clock::now());
    };
    if (stop && deadline) {
      auto wait = stop->wait_cancelled();
      auto up = time_up(*deadline, std::move(timer));
      auto r = co_await gax_async::detail::race<void>(std::move(wait), std::move(up));
      (void)r;
    } else if (stop) {
      co_await stop->wait_cancelled();
    } else {
      co_await time_up(*deadline, std::move(timer));
    }
  };
  auto stop_task = stopper(deadline, stop, std::move(timer));
  auto r = co_await gax_async::detail::race<StepOutcome>(std::move(body), std::move(stop_task));
  // An interrupt during the stage fails it even when the body answered: its
  // answer may be the interrupted agent's error.
  if (r && !(stop && stop->cancelled())) co_return std::move(*r);
  if (stop && stop->cancelled()) co_return std::unexpected(WorkflowError::stage_failed(stage_id, "interrupted"));
  co_return std::unexpected(WorkflowError::stage_timeout(stage_id, timeout_ms.value_or(0)));
}

}  // namespace

void add_state_changes(const gax_ir::ProposalResult& pr, StepResult& out) {
  for (const auto& a : pr.results) {
    for (const auto& [key, value] : a.state_changes) {
      auto m = gax_ir::StateMutation::decode(value);
      if (!m) {
        std::erase(out.deletes, key);
        out.updates[key] = value;
      } else if (m->is_set()) {
        std::erase(out.deletes, key);
        out.updates[key] = *m->value();
      } else {
        // A delete removes the key from the workflow state once the stage
        // has succeeded.
        out.updates.erase(key);
        if (std::find(out.deletes.begin(), out.deletes.end(), key) == out.deletes.end()) out.deletes.push_back(key);
      }
    }
  }
}

void push_sink_result(SinkList& list, DeliverSinkResult r) {
  std::lock_guard lock(list.mu);
  list.entries.push_back(std::move(r));
}

std::string render_item(const Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return gax_json::to_string(v);
}

void substitute_in_value(Value& v, std::string_view item_text, std::size_t index) {
  const std::string idx = std::to_string(index);
  walk_step_strings(v, [&](Value& s) {
    std::string text(s.get_string());
    if (text.find("{{item}}") == std::string::npos && text.find("{{index}}") == std::string::npos) return;
    replace_all(text, "{{item}}", item_text);
    replace_all(text, "{{index}}", idx);
    s = text;
  });
}

void substitute_payload_in_value(Value& v, std::string_view payload) {
  walk_proposal_strings(v, [&](Value& s) {
    std::string text(s.get_string());
    if (text.find("{{payload}}") == std::string::npos) return;
    replace_all(text, "{{payload}}", payload);
    s = text;
  });
}

std::expected<StageStep, WorkflowError> template_step(const StageStep& step, std::string_view item_text,
                                                      std::size_t index) {
  Value v = gax_json::to_value(step);
  substitute_in_value(v, item_text, index);
  auto r = gax_json::from_value<StageStep>(v);
  if (!r) return std::unexpected(WorkflowError::stage_failed("foreach", "rebuild templated body: " + r.error().message()));
  return std::move(*r);
}

std::expected<gax_ir::ActionProposal, std::string> template_proposal_payload(const gax_ir::ActionProposal& proposal,
                                                                            std::string_view payload) {
  Value v = gax_json::to_value(proposal);
  substitute_payload_in_value(v, payload);
  auto r = gax_json::from_value<gax_ir::ActionProposal>(v);
  if (!r) return std::unexpected("rebuild templated sink: " + r.error().message());
  return std::move(*r);
}

bool check_conditions(const std::vector<gax_ir::Precondition>& conditions, const State& state) {
  for (const auto& c : conditions)
    if (!holds(c, state)) return false;
  return true;
}

std::optional<std::string> next_stage(const Workflow& wf, std::string_view from, const State& state) {
  for (const Edge* e : wf.outgoing_edges(from))
    if (check_conditions(e->conditions, state)) return e->to;
  return std::nullopt;
}

WorkflowResult completed_result(const Workflow& wf, std::vector<StageResult> stage_results, State state,
                                double duration_ms) {
  WorkflowResult r;
  r.workflow_id = wf.id;
  r.workflow_name = wf.name;
  r.status = WorkflowStatus::completed;
  r.stages = std::move(stage_results);
  r.duration_ms = duration_ms;
  r.timestamp = gax_base::now_utc();
  r.final_state = std::move(state);
  return r;
}

std::string answer_of_output(const StageOutput& o) {
  struct V {
    std::string operator()(const PatternOutput& p) const { return p.final_answer; }
    std::string operator()(const ProposalOutput& p) const {
      if (p.result.results.empty() || !p.result.results.back().output) return "";
      return gax_json::to_string(*p.result.results.back().output);
    }
    std::string operator()(const SubWorkflowOutput& s) const {
      return "sub-workflow " + s.result->workflow_name + " " +
             (s.result->status == WorkflowStatus::completed ? "completed" : "failed");
    }
    std::string operator()(const ApprovalOutput& a) const { return gax_json::to_string(a.response); }
    std::string operator()(const ReviewOutput& r) const {
      if (r.inconclusive) return "review inconclusive (not verified)";
      if (r.passed) return "review passed";
      return "review failed (" + std::to_string(r.blocker_count) + " blocker(s))";
    }
    std::string operator()(const LoopOutput& l) const {
      return "loop ran " + std::to_string(l.iterations) + " iteration(s), until " + (l.satisfied ? "" : "not ") +
             "satisfied";
    }
    std::string operator()(const ForEachOutput& f) const {
      return "foreach over " + std::to_string(f.items.size()) + " item(s)";
    }
    std::string operator()(const DedupOutput& d) const {
      return "dedup: " + std::to_string(d.unseen) + "/" + std::to_string(d.total) + " new";
    }
    std::string operator()(const DeliverOutput& d) const {
      std::size_t ok = 0;
      for (const auto& r : d.results) ok += r.ok ? 1 : 0;
      return "delivered to " + std::to_string(ok) + "/" + std::to_string(d.results.size()) + " sink(s)";
    }
    std::string operator()(const EmptyOutput&) const { return ""; }
  };
  return std::visit(V{}, static_cast<const StageOutputVariant&>(o));
}

std::filesystem::path default_dedup_dir() {
  auto home = gax_home::root();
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
                               std::optional<std::filesystem::path> dedup_dir)
    : infra_(std::move(infra)), runner_(std::move(runner)), dedup_dir_(std::move(dedup_dir)) {}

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
void settle_seen(RunOutcome& r) {
  if (!r) return;
  PendingSeen seen(std::exchange(r->seen_records, {}));
  if (r->status == WorkflowStatus::completed || r->status == WorkflowStatus::paused) seen.confirm();
}
}  // namespace

gax_async::Task<RunOutcome> WorkflowEngine::run_with_state(const Workflow& wf, State initial_state) const {
  auto r = co_await run_inner(wf, std::move(initial_state));
  if (r && !r->seen_records.empty()) {
    auto settle = [&r] { settle_seen(r); };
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
    engine_log()->debug("running compensation stage={}", *it);
    const auto start = Clock::now();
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
    cr.duration_ms = ms_since(start);
    if (err) {
      cr.status = StageStatus::failed;
      cr.error = err->display();
      engine_log()->warn("compensation failed stage={} error={}", *it, *cr.error);
    } else {
      cr.status = StageStatus::succeeded;
    }
    out.push_back(std::move(cr));
  }
  co_return out;
}

gax_async::Task<RunOutcome> WorkflowEngine::fail_run(const Workflow& wf, Cursor& cursor, double elapsed_before,
                                                     Clock::time_point segment_start,
                                                     std::optional<std::string> error) const {
  (void)elapsed_before;
  if (on_compensation_) on_compensation_();
  auto comps = co_await compensate(wf, cursor.completed_stage_ids);
  // The items this run took were not handled: offer them again next time
  // (on the blocking pool: the store's lock may be held a while).
  if (!cursor.seen.empty()) {
    auto forget = [&cursor] { cursor.seen.forget(); };
    co_await gax_async::spawn_blocking(std::move(forget));
  }
  WorkflowResult r;
  r.workflow_id = wf.id;
  r.workflow_name = wf.name;
  if (comps.empty()) {
    r.status = WorkflowStatus::failed;
  } else {
    const bool any_failed =
        std::any_of(comps.begin(), comps.end(), [](const CompensationResult& c) { return c.status == StageStatus::failed; });
    r.status = any_failed ? WorkflowStatus::partially_compensated : WorkflowStatus::compensated;
  }
  r.stages = std::move(cursor.stage_results);
  r.compensations = std::move(comps);
  r.duration_ms = cursor.prior_duration_ms + ms_since(segment_start);
  r.timestamp = gax_base::now_utc();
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
                         kKeptStageResults, kKeptStageResults, workflow);
    cursor.dropped_stage_results += drop;
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  results.push_back(std::move(sr));
}
}  // namespace

gax_async::Task<RunOutcome> WorkflowEngine::drive(const Workflow& wf, std::string run_id, Cursor cursor) const {
  const auto segment_start = Clock::now();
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
      engine_log()->info("workflow paused at approval gate stage={} run_id={}", stage->id, run_id);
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
      cp->prior_duration_ms = cursor.prior_duration_ms + ms_since(segment_start);
      cp->created_at = gax_base::now_utc();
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
    engine_log()->debug("executing stage stage={} name={} iteration={}", stage->id, stage->name, cursor.iterations);
    const auto stage_start = Clock::now();
    std::shared_ptr<SinkList> sinks;
    gax_async::Task<StepOutcome> body = [&]() {
      if (auto d = stage->step.get_if<DeliverStep>()) {
        sinks = std::make_shared<SinkList>();
        return execute_deliver_into(stage->id, *d, cursor.state, sinks);
      }
      return execute_step(stage->step, cursor.state, stage->id);
    }();
    auto outcome = co_await guarded(std::move(body), stage->timeout_ms, stage->id, stop_, stage_timer_);
    const double stage_ms = ms_since(stage_start);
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
      engine_log()->info("stage succeeded stage={} duration_ms={}", stage->id, stage_ms);
      auto next = next_stage(wf, stage->id, cursor.state);
      if (!next) {
        engine_log()->info("workflow completed workflow={} stages_executed={}", wf.name, cursor.stage_results.size());
        auto done = completed_result(wf, std::move(cursor.stage_results), std::move(cursor.state),
                                     cursor.prior_duration_ms + ms_since(segment_start));
        done.seen_records = cursor.seen.release();
        co_return done;
      }
      engine_log()->debug("taking edge from={} to={}", stage->id, *next);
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
    engine_log()->warn("stage failed, running compensation stage={} error={}", stage->id, text);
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
      const bool ok = v.is_string() && std::find(f.options.begin(), f.options.end(), std::string_view(v.get_string())) !=
                                           f.options.end();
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
    co_return std::unexpected(WorkflowError::invalid_resume("approval output_key 'goal' is reserved (it is the drift anchor)"));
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
  engine_log()->info("approval resumed stage={} run_id={}", gate_stage->id, cp.run_id);
  auto next = next_stage(wf, gate_stage->id, state);
  if (!next) {
    engine_log()->info("workflow completed (terminal approval gate) workflow={}", wf.name);
    co_return completed_result(wf, std::move(cp.stage_results), std::move(state), cp.prior_duration_ms);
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
    auto settle = [&r] { settle_seen(r); };
    co_await gax_async::spawn_blocking(std::move(settle));
  }
  co_return r;
}

// ----- Step dispatch -----

gax_async::Task<StepOutcome> WorkflowEngine::execute_step(const StageStep& step, const State& state,
                                                          std::string step_id) const {
  if (auto p = step.get_if<PatternStep>()) {
    auto r = co_await execute_pattern(*p, state);
    if (!r) co_return std::unexpected(std::move(r.error()));
    StepResult out;
    out.output = std::move(r->first);
    out.answer = std::move(r->second);
    if (auto rev = std::get_if<ReviewOutput>(&out.output)) {
      const std::string pre = "stage." + step_id + ".";
      out.updates[pre + "review_passed"] = rev->passed;
      out.updates[pre + "review_blockers"] = rev->blocker_count;
      out.updates[pre + "review_inconclusive"] = rev->inconclusive;
    }
    co_return out;
  }
  if (auto p = step.get_if<ProposalStep>()) {
    auto r = co_await execute_proposal(p->proposal);
    if (!r) co_return std::unexpected(std::move(r.error()));
    StepResult out;
    out.output = std::move(r->first);
    out.answer = std::move(r->second);
    add_state_changes(std::get<ProposalOutput>(out.output).result, out);
    co_return out;
  }
  if (auto s = step.get_if<SubWorkflowStep>()) co_return co_await execute_sub_workflow(*s);
  if (step.is<ApprovalStep>())
    co_return std::unexpected(WorkflowError::stage_failed(
        "approval", "an approval gate cannot be executed as a step, loop/foreach body, or compensation"));
  if (auto l = step.get_if<LoopUntilStep>()) co_return co_await execute_loop_until(*l, state, std::move(step_id));
  if (auto f = step.get_if<ForEachStep>()) co_return co_await execute_for_each(*f, state, std::move(step_id));
  if (auto d = step.get_if<DedupStep>()) co_return co_await execute_dedup(*d, state, std::move(step_id));
  const auto& d = std::get<DeliverStep>(step);
  co_return co_await execute_deliver(std::move(step_id), d, state);
}

gax_async::Task<ProposalOutcome> WorkflowEngine::execute_proposal(const gax_ir::ActionProposal& proposal) const {
  auto runtime = co_await make_runtime();
  auto result = co_await runtime->execute(proposal);
  runtime.reset();
  if (!result.all_succeeded()) co_return std::unexpected(WorkflowError::stage_failed("proposal", joined_errors(result)));
  std::string answer;
  if (!result.results.empty() && result.results.back().output)
    answer = gax_json::to_string(*result.results.back().output);
  co_return std::pair<StageOutput, std::string>{ProposalOutput{std::move(result)}, std::move(answer)};
}

gax_async::Task<StepOutcome> WorkflowEngine::execute_deliver(std::string step_id, const DeliverStep& step,
                                                             const State& state) const {
  auto sinks = std::make_shared<SinkList>();
  co_return co_await execute_deliver_into(std::move(step_id), step, state, sinks);
}

gax_async::Task<StepOutcome> WorkflowEngine::execute_deliver_into(std::string step_id, const DeliverStep& step,
                                                                  const State& state,
                                                                  std::shared_ptr<SinkList> sinks) const {
  std::optional<std::string> payload;
  if (step.payload_key) {
    auto it = state.find(*step.payload_key);
    payload = it == state.end() ? std::string() : render_item(it->second);
  }
  for (const auto& sink : step.sinks) {
    gax_ir::ActionProposal prepared;
    if (payload) {
      auto t = template_proposal_payload(sink, *payload);
      if (!t) {
        const std::string err = "payload templating failed: " + t.error();
        engine_log()->warn("delivery sink failed (continuing fan-out) stage={} sink={} error={}", step_id, sink.id,
                           err);
        DeliverSinkResult failed;
        failed.sink_id = sink.id;
        failed.error = err;
        push_sink_result(*sinks, std::move(failed));
        continue;
      }
      prepared = std::move(*t);
    } else {
      prepared = sink;
    }
    auto runtime = co_await make_runtime();
    auto result = co_await runtime->execute(prepared);
    runtime.reset();
    DeliverSinkResult entry;
    entry.sink_id = sink.id;
    entry.ok = result.all_succeeded();
    if (!entry.ok) {
      entry.error = joined_errors(result);
      engine_log()->warn("delivery sink failed (continuing fan-out) stage={} sink={} error={}", step_id, sink.id,
                         *entry.error);
    }
    entry.result = std::move(result);
    push_sink_result(*sinks, std::move(entry));
  }
  std::vector<DeliverSinkResult> entries;
  {
    std::lock_guard lock(sinks->mu);
    entries = std::move(sinks->entries);
    sinks->entries.clear();
  }
  const std::size_t n = entries.size();
  const std::size_t d = std::count_if(entries.begin(), entries.end(), [](const DeliverSinkResult& e) { return e.ok; });
  if (n > 0 && d == 0) {
    std::string msg = "all " + std::to_string(n) + " delivery sink(s) failed: ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) msg += "; ";
      msg += entries[i].sink_id + ": " + entries[i].error.value_or("unknown error");
    }
    {
      std::lock_guard lock(sinks->mu);
      sinks->entries = std::move(entries);
    }
    co_return std::unexpected(WorkflowError::stage_failed(step_id, std::move(msg)));
  }
  StepResult out;
  const std::string pre = "stage." + step_id + ".";
  out.updates[pre + "delivered_count"] = static_cast<std::uint64_t>(d);
  out.updates[pre + "failed_count"] = static_cast<std::uint64_t>(n - d);
  out.answer = "delivered to " + std::to_string(d) + "/" + std::to_string(n) + " sink(s)";
  out.output = DeliverOutput{std::move(entries)};
  co_return out;
}

gax_async::Task<StepOutcome> WorkflowEngine::execute_sub_workflow(const SubWorkflowStep& step) const {
  auto r = co_await run_inner(*step.workflow, State{});
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Forgotten unless the child completed and this run goes on to succeed.
  PendingSeen taken(std::exchange(r->seen_records, {}));
  if (r->status == WorkflowStatus::paused)
    co_return std::unexpected(WorkflowError::approval_in_sub_workflow(step.workflow->id));
  if (r->status != WorkflowStatus::completed)
    co_return std::unexpected(WorkflowError::stage_failed("sub_workflow", "sub-workflow failed"));
  StepResult out;
  out.seen = std::move(taken);
  if (!r->stages.empty()) out.answer = answer_of_output(r->stages.back().output);
  out.output = SubWorkflowOutput{Box<WorkflowResult>(std::move(*r))};
  co_return out;
}

gax_async::Task<StepOutcome> WorkflowEngine::execute_loop_until(const LoopUntilStep& step, const State& state,
                                                                std::string step_id) const {
  if (step.max_iterations == 0)
    co_return std::unexpected(WorkflowError::stage_failed(step_id, "loop_until requires max_iterations >= 1"));
  const std::string body_id = step_id + ".body";
  State working = state;
  State accumulated;
  std::vector<std::string> deletes;
  PendingSeen seen;  // forgotten when a later iteration fails
  LoopOutput loop;
  std::string last_answer;
  for (std::uint32_t started = 0; started < step.max_iterations;) {
    ++started;
    auto r = co_await execute_step(*step.body, working, body_id);
    if (!r) co_return std::unexpected(std::move(r.error()));
    loop.iterations += 1;
    for (auto& [k, v] : r->updates) {
      working[k] = v;
      accumulated[k] = std::move(v);
      std::erase(deletes, k);
    }
    for (const auto& k : r->deletes) {
      working.erase(k);
      accumulated.erase(k);
      if (std::find(deletes.begin(), deletes.end(), k) == deletes.end()) deletes.push_back(k);
    }
    const std::string pre = "stage." + step_id + ".";
    working[pre + "answer"] = accumulated[pre + "answer"] = Value(r->answer);
    working[pre + "iteration"] = accumulated[pre + "iteration"] = Value(static_cast<std::uint64_t>(loop.iterations));
    last_answer = std::move(r->answer);
    seen.absorb(std::move(r->seen));
    loop.iterations_output.push_back(std::move(r->output));
    if (!step.until.empty() && check_conditions(step.until, working)) {
      loop.satisfied = true;
      break;
    }
  }
  co_return StepResult{std::move(loop), std::move(last_answer), std::move(accumulated), std::move(deletes),
                       std::move(seen)};
}

gax_async::Task<StepOutcome> WorkflowEngine::execute_for_each(const ForEachStep& step, const State& state,
                                                              std::string step_id) const {
  std::vector<std::string> texts;
  if (auto it = state.find(step.items_from); it != state.end() && it->second.is_array())
    for (const auto& item : it->second.get_array()) texts.push_back(render_item(item));
  std::vector<StageStep> bodies;
  bodies.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto b = template_step(*step.body, texts[i], i);
    if (!b) co_return std::unexpected(std::move(b.error()));
    bodies.push_back(std::move(*b));
  }
  const std::size_t limit = step.max_concurrent == 0 ? 1 : static_cast<std::size_t>(step.max_concurrent);
  std::function<gax_async::Task<StepOutcome>(std::size_t)> job = [this, &bodies, &state,
                                                                  &step_id](std::size_t i) {
    return execute_step(bodies[i], state, step_id + "." + std::to_string(i));
  };
  // A body that throws fails the whole step: no further body starts.
  auto run = co_await gax_async::run_bounded<StepOutcome>(bodies.size(), limit, std::move(job),
                                                           gax_async::AfterThrow::start_no_more);
  if (auto thrown = run.first_error()) std::rethrow_exception(thrown);
  std::vector<StepOutcome> results;
  results.reserve(run.values.size());
  for (auto& v : run.values) results.push_back(std::move(*v));
  for (auto& r : results)
    if (!r) co_return std::unexpected(std::move(r.error()));
  StepResult out;
  ForEachOutput fe;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string pre = "foreach." + step_id + "." + std::to_string(i) + ".";
    out.updates[pre + "item"] = Value(texts[i]);
    out.updates[pre + "answer"] = Value(results[i]->answer);
    for (auto& [k, v] : results[i]->updates) out.updates[pre + "state." + k] = std::move(v);
    fe.outputs.push_back(std::move(results[i]->output));
    out.seen.absorb(std::move(results[i]->seen));
  }
  out.updates["foreach." + step_id + ".count"] = static_cast<std::uint64_t>(texts.size());
  out.answer = std::to_string(texts.size()) + " item(s) processed";
  fe.items = std::move(texts);
  out.output = std::move(fe);
  co_return out;
}

gax_async::Task<StepOutcome> WorkflowEngine::execute_dedup(const DedupStep& step, const State& state,
                                                           std::string step_id) const {
  std::vector<Value> items;
  if (auto it = state.find(step.items_from); it != state.end() && it->second.is_array())
    items.assign(it->second.get_array().begin(), it->second.get_array().end());
  const auto dir = dedup_dir_ ? *dedup_dir_ : default_dedup_dir();
  auto store = DedupStore::open(dir, step.store);
  if (!store) co_return std::unexpected(WorkflowError::stage_failed(step_id, "dedup store open failed: " + store.error()));
  if (stop_) {
    gax_base::LockWait wait;
    wait.stop = [stop = *stop_] { return stop.cancelled(); };
    store->set_lock_wait(std::move(wait));
  }
  std::optional<std::chrono::milliseconds> ttl;
  if (step.ttl_secs) {
    // Held as signed 64-bit milliseconds: a larger window cannot be represented.
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (*step.ttl_secs > max_secs)
      co_return std::unexpected(WorkflowError::stage_failed(
          step_id, "dedup failed: ttl_secs " + std::to_string(*step.ttl_secs) + " exceeds the largest window of " +
                       std::to_string(max_secs) + " seconds"));
    ttl = std::chrono::milliseconds(static_cast<std::int64_t>(*step.ttl_secs) * 1000);
  }
  SeenRecord rec;
  // Another process may hold the store's lock: wait on the blocking pool,
  // where the stop token (Ctrl-C) ends the wait, not on the caller's thread.
  auto filter = [&store, &items, &step, &ttl, &rec] {
    return store->filter_unseen(items, step.hash_fields, ttl, gax_base::now_utc(), &rec);
  };
  auto unseen = co_await gax_async::spawn_blocking(std::move(filter));
  if (!unseen) co_return std::unexpected(WorkflowError::stage_failed(step_id, "dedup failed: " + unseen.error()));
  StepResult out;
  const std::string pre = "stage." + step_id + ".";
  const auto n_unseen = static_cast<std::uint64_t>(unseen->size());
  const auto n_total = static_cast<std::uint64_t>(items.size());
  gax_json::Array into(unseen->begin(), unseen->end());
  out.updates[step.into] = std::move(into);
  out.updates[pre + "unseen_count"] = n_unseen;
  out.updates[pre + "total_count"] = n_total;
  out.answer = std::to_string(n_unseen) + "/" + std::to_string(n_total) + " item(s) new";
  out.output = DedupOutput{n_total, n_unseen};
  if (!rec.digests.empty()) out.seen.add(std::move(rec));
  co_return out;
}

}  // namespace gax_workflow
