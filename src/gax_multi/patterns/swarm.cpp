// The swarm: dispatch by mode, the parallel run with its optional
// workspaces, isolation and commit barrier, the sequential and debate modes,
// and the synthesis all three end with.
#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_multi/internal/common.hpp"
#include "gax_multi/internal/concurrency.hpp"
#include "gax_state/state_store.hpp"

namespace gax_multi {

using detail::failed_output;

namespace {

constexpr std::string_view kNoAnswer = "[no agent produced an answer]";

std::string concatenation(const std::vector<AgentOutput>& outputs) {
  std::string out;
  for (const auto& o : outputs) {
    if (!answered(o)) continue;
    if (!out.empty()) out += "\n\n";
    out += "## " + o.name + "\n" + o.answer;
  }
  return out;
}

void write_answer(const SharedInfra& infra, const AgentOutput& o) {
  (void)infra.state->set("agent." + o.name + ".answer", gax_json::Value(o.answer), "swarm." + o.name);
}

MultiError zero_concurrency() { return MultiError::invalid_config("max_concurrent must be at least 1"); }

// Releases a workspace on the blocking pool: removing a worktree runs git.
gax_async::Task<void> release_workspace(std::optional<AgentWorkspace> ws) {
  if (!ws) co_return;
  auto shared = std::make_shared<AgentWorkspace>(std::move(*ws));
  // Removing a worktree is one git call: a cancelled wait lets it finish.
  auto job = [shared](std::stop_token) { shared->release(); };
  co_await gax_async::spawn_blocking(std::move(job));
}

// One admitted agent of a parallel run, waiting for its turn.
struct Pending {
  std::size_t slot = 0;
  AgentSpec spec;
  std::optional<AgentWorkspace> workspace;
};

// What one agent task hands back.
struct AgentRun {
  AgentResult result;
  std::shared_ptr<AgentContext> context;
  std::uint64_t read_at = 0;
  std::uint64_t commit_at = 0;
};

}  // namespace

Swarm Swarm::with_synthesizer(AgentSpec spec) && {
  synthesizer = std::move(spec);
  return std::move(*this);
}

gax_async::Task<std::expected<SwarmResult, MultiError>> Swarm::run(std::string task, RunnerRef runner,
                                                                   SharedInfra infra) const {
  detail::Span span("multi.swarm");
  switch (mode) {
    case SwarmMode::debate: co_return co_await run_debate(std::move(task), std::move(runner), std::move(infra));
    case SwarmMode::sequential: co_return co_await run_sequential(std::move(task), std::move(runner), std::move(infra));
    case SwarmMode::parallel: break;
  }
  co_return co_await run_parallel(std::move(task), std::move(runner), std::move(infra));
}

gax_async::Task<std::string> Swarm::synthesize(std::string task, const std::vector<AgentOutput>& outputs,
                                               RunnerRef runner, SharedInfra infra) const {
  std::size_t n = 0;
  const AgentOutput* only = nullptr;
  for (const auto& o : outputs) {
    if (!answered(o)) continue;
    ++n;
    only = &o;
  }
  if (n == 0) co_return std::string(kNoAnswer);
  if (n == 1) co_return only->answer;
  if (!synthesizer) co_return concatenation(outputs);
  const std::string prompt = "Original task: " + task + "\n\nAgent outputs:\n" + detail::answer_lines(outputs, 500) +
                             "\n\nSynthesize these into a single coherent answer.";
  if (infra.begin_agent()) co_return concatenation(outputs);
  auto r = co_await detail::run_fresh(runner, infra, *synthesizer, prompt, false);
  if (!r) co_return concatenation(outputs);
  co_await infra.record_output_metered(*r);
  co_return r->answer;
}

gax_async::Task<std::expected<SwarmResult, MultiError>> Swarm::run_parallel(std::string task, RunnerRef runner,
                                                                            SharedInfra infra) const {
  if (max_concurrent == 0) co_return std::unexpected(zero_concurrency());
  auto mailbox = std::make_shared<Mailbox>();
  const bool guard_active = isolated && infra.concurrency != nullptr;
  std::vector<std::string> initial_keys;
  if (guard_active) initial_keys = infra.state->keys();

  // Slots in agent order: an output made without running the agent, or the
  // index of its pending run.
  std::vector<std::optional<AgentOutput>> finished(agents.size());
  auto pending = std::make_shared<std::vector<Pending>>();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const AgentSpec& spec = agents[i];
    std::optional<AgentWorkspace> ws;
    if (workspace) {
      // Named first: GCC 12 destroys the captures of a lambda written inside
      // a co_await expression twice.
      auto provision = [cfg = *workspace, name = spec.name](std::stop_token) {
        return AgentWorkspace::provision(cfg, name);
      };
      auto made = co_await gax_async::spawn_blocking(std::move(provision));
      if (!made) {
        finished[i] = failed_output(spec.name, "workspace provisioning failed: " + made.error());
        continue;
      }
      ws.emplace(std::move(*made));
    }
    if (auto refused = infra.begin_agent()) {
      finished[i] = budget_skipped_output(spec.name, *refused);
      co_await release_workspace(std::move(ws));
      continue;
    }
    AgentSpec copy = ws ? ws->inject(spec) : spec;
    pending->push_back(Pending{i, std::move(copy), std::move(ws)});
  }

  // The agents run on this task's executor, at most max_concurrent at once;
  // each makes its runtime only when its turn comes.
  auto clock = guard_active ? infra.concurrency->clock : nullptr;
  std::function<gax_async::Task<AgentRun>(std::size_t)> job =
      [pending, runner, infra, task, mailbox, clock, iso = isolated](std::size_t j) -> gax_async::Task<AgentRun> {
    Pending& p = (*pending)[j];
    AgentRun out;
    std::shared_ptr<Runtime> rt;
    if (iso) {
      std::tie(rt, out.context) = infra.make_isolated_runtime(p.spec.name);
    } else {
      rt = infra.make_runtime();
    }
    co_await detail::register_tools(rt, p.spec.tools);
    if (clock) out.read_at = clock->fetch_add(1);
    auto result = co_await runner->run_in(p.spec, task, std::move(rt), mailbox);
    if (clock) out.commit_at = clock->fetch_add(1);
    co_await release_workspace(std::move(p.workspace));
    p.workspace.reset();
    out.result = std::move(result);
    co_return out;
  };
  auto runs = co_await detail::run_bounded<AgentRun>(pending->size(), max_concurrent, std::move(job));

  // Resolve, in agent order.
  struct Entry {
    AgentOutput output;
    std::shared_ptr<AgentContext> context;
    bool agent = false;  // returned by the runner (commits), else made by the run
  };
  std::vector<Entry> entries;
  entries.reserve(agents.size());
  std::vector<gax_verify::AgentOp> ops;
  std::size_t next_pending = 0;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (finished[i]) {
      entries.push_back(Entry{std::move(*finished[i]), nullptr, false});
      continue;
    }
    const std::size_t j = next_pending++;
    auto& r = runs[j];
    if (!r) {
      entries.push_back(Entry{failed_output(agents[i].name, r.error()), nullptr, false});
      continue;
    }
    if (!r->result) {
      entries.push_back(Entry{failed_output(agents[i].name, r->result.error().display()), nullptr, false});
      continue;
    }
    AgentOutput& o = *r->result;
    if (guard_active && r->context) {
      gax_verify::AgentOp op;
      op.id = o.name;
      op.agent = o.name;
      const auto keys = r->context->state->keys();
      for (const auto& k : keys) {
        if (std::find(initial_keys.begin(), initial_keys.end(), k) != initial_keys.end()) op.read_set.push_back(k);
      }
      op.write_set = keys;
      op.tools_read = o.tools_used;
      op.read_at = r->read_at;
      op.commit_at = r->commit_at;
      ops.push_back(std::move(op));
    }
    entries.push_back(Entry{std::move(o), std::move(r->context), true});
  }

  // Commit barrier.
  std::optional<ConcurrencyGuard> guard;
  if (guard_active) {
    guard = co_await ConcurrencyGuard::guard(*infra.concurrency, std::move(ops), infra.event_log);
    if (guard->abort()) {
      for (const auto& e : entries)
        if (e.agent) co_await infra.record_output_metered(e.output);
      co_return std::unexpected(MultiError::concurrency_gate_aborted(guard->anomaly_summary()));
    }
  }

  // Commit, in agent order.
  std::vector<AgentOutput> outputs;
  outputs.reserve(entries.size());
  std::vector<std::shared_ptr<AgentContext>> to_merge;
  for (auto& e : entries) {
    if (!e.agent) {
      outputs.push_back(std::move(e.output));
      continue;
    }
    if (guard && guard->blocked().contains(e.output.name)) {
      co_await infra.record_output_metered(e.output);
      AgentOutput rejected = std::move(e.output);
      rejected.answer.clear();
      rejected.error = guard->rejection_reason(rejected.name).value_or("concurrency gate rejected commit");
      rejected.outcome.reset();
      outputs.push_back(std::move(rejected));
      continue;
    }
    if (e.context) to_merge.push_back(std::move(e.context));
    co_await infra.record_output_metered(e.output);
    write_answer(infra, e.output);
    outputs.push_back(std::move(e.output));
  }
  if (guard_active) {
    std::stable_sort(to_merge.begin(), to_merge.end(),
                     [](const auto& a, const auto& b) { return a->agent_name < b->agent_name; });
  }
  for (const auto& ctx : to_merge) ctx->merge_to_parent();

  SwarmResult result{task, std::move(outputs), {}};
  result.final_summary = co_await synthesize(task, result.outputs, runner, infra);
  co_return result;
}

gax_async::Task<SwarmResult> Swarm::run_sequential(std::string task, RunnerRef runner, SharedInfra infra) const {
  auto mailbox = std::make_shared<Mailbox>();
  std::vector<AgentOutput> outputs;
  for (const auto& spec : agents) {
    if (auto refused = infra.begin_agent()) {
      outputs.push_back(budget_skipped_output(spec.name, *refused));
      continue;
    }
    std::string text =
        outputs.empty() ? task : task + "\n\nPrior agents' findings:\n" + detail::answer_lines(outputs, 300);
    auto rt = infra.make_runtime();
    co_await detail::register_tools(rt, spec.tools);
    const auto start = infra.clock->monotonic_now();
    auto r = co_await runner->run_in(spec, std::move(text), std::move(rt), mailbox);
    if (r) {
      co_await infra.record_output_metered(*r);
      write_answer(infra, *r);
      outputs.push_back(std::move(*r));
    } else {
      outputs.push_back(failed_output(spec.name, r.error().display(), detail::elapsed_ms(*infra.clock, start)));
    }
  }
  SwarmResult result{task, std::move(outputs), {}};
  result.final_summary = co_await synthesize(task, result.outputs, runner, infra);
  co_return result;
}

gax_async::Task<std::expected<SwarmResult, MultiError>> Swarm::run_debate(std::string task, RunnerRef runner,
                                                                          SharedInfra infra) const {
  Swarm first;
  first.agents = agents;
  first.max_concurrent = max_concurrent;
  auto one = co_await first.run(task, runner, infra);
  if (!one) co_return std::unexpected(std::move(one.error()));
  Swarm second;
  second.max_concurrent = max_concurrent;
  second.agents.reserve(agents.size());
  for (const auto& spec : agents) {
    AgentSpec c = spec;
    const std::string others = detail::answer_lines(one->outputs, 300, spec.name, true);
    c.name = spec.name + "_critique";
    c.system_prompt = spec.system_prompt + "\n\nOriginal task: " + task + "\n\nOther agents' answers:\n" + others +
                      "\n\nCritique these answers and provide your improved response.";
    second.agents.push_back(std::move(c));
  }
  auto two = co_await second.run(task, runner, infra);
  if (!two) co_return std::unexpected(std::move(two.error()));
  std::vector<AgentOutput> outputs = std::move(one->outputs);
  for (auto& o : two->outputs) outputs.push_back(std::move(o));
  SwarmResult result{task, std::move(outputs), {}};
  result.final_summary = co_await synthesize(task, result.outputs, runner, infra);
  co_return result;
}

}  // namespace gax_multi
