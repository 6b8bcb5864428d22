// The step executors: a stage's step run by its kind (pattern, proposal, deliver, sub-workflow,
// loop, for-each, dedup) into the output, answer and state changes the drive loop applies.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_async/fanout.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/time.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"
#include "gax_workflow/internal/run.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_workflow {

namespace {

using ProposalOutcome = std::expected<std::pair<StageOutput, std::string>, WorkflowError>;

const std::shared_ptr<spdlog::logger>& step_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::workflow_engine);
  return l;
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
  if (!result.all_succeeded())
    co_return std::unexpected(WorkflowError::stage_failed("proposal", joined_errors(result)));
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
        step_log()->warn("delivery sink failed (continuing fan-out) stage={} sink={} error={}",
                         gax_base::excerpt(step_id), gax_base::excerpt(sink.id), gax_base::excerpt(err));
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
      step_log()->warn("delivery sink failed (continuing fan-out) stage={} sink={} error={}",
                       gax_base::excerpt(step_id), gax_base::excerpt(sink.id), gax_base::excerpt(*entry.error));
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
  std::function<gax_async::Task<StepOutcome>(std::size_t)> job = [this, &bodies, &state, &step_id](std::size_t i) {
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
  const auto dir = dedup_dir_ ? *dedup_dir_ : default_dedup_dir(*env_);
  auto store = DedupStore::open(dir, step.store);
  if (!store)
    co_return std::unexpected(WorkflowError::stage_failed(step_id, "dedup store open failed: " + store.error()));
  // Ctrl-C (the run's token) ends the lock wait; so does the stop of a cancelled wait for the job
  // (a stage's time limit), since that wait lasts until the job has returned.
  std::function<bool()> interrupted;
  if (stop_) interrupted = [stop = *stop_] { return stop.cancelled(); };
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
  // Another process may hold the store's lock: wait on the blocking pool,
  // where the stop token (Ctrl-C) ends the wait, not on the caller's thread.
  // The job owns what it uses; an interrupt or a stage's time limit cancels
  // this wait, which then lasts until the job has returned.
  struct Filter {
    DedupStore store;
    std::vector<Value> items;
    std::vector<std::string> hash_fields;
    std::optional<std::chrono::milliseconds> ttl;
    SeenRecord rec;
  };
  auto job = std::make_shared<Filter>(Filter{std::move(*store), std::move(items), step.hash_fields, ttl, {}});
  auto filter = [job, clock = infra_.clock, interrupted = std::move(interrupted)](std::stop_token cancelled) {
    gax_base::LockWait wait;
    wait.stop = [interrupted, cancelled] { return cancelled.stop_requested() || (interrupted && interrupted()); };
    job->store.set_lock_wait(std::move(wait));
    return job->store.filter_unseen(job->items, job->hash_fields, job->ttl, clock->utc_now(), &job->rec);
  };
  auto unseen = co_await gax_async::spawn_blocking(std::move(filter));
  if (!unseen) co_return std::unexpected(WorkflowError::stage_failed(step_id, "dedup failed: " + unseen.error()));
  SeenRecord rec = std::move(job->rec);
  const auto n_items = job->items.size();
  StepResult out;
  const std::string pre = "stage." + step_id + ".";
  const auto n_unseen = static_cast<std::uint64_t>(unseen->size());
  const auto n_total = static_cast<std::uint64_t>(n_items);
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
