// Pattern steps: one multi-agent pattern run through the engine's agent runner.
#include <limits>

#include "gax_base/unicode.hpp"
#include "gax_workflow/engine.hpp"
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

using Outcome = std::expected<std::pair<StageOutput, std::string>, WorkflowError>;

std::optional<std::uint64_t> config_u64(const Metadata& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  const Value& v = it->second;
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::vector<std::string> config_list(const Metadata& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end() || !it->second.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : it->second.get_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<std::string> config_text(const Metadata& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end() || !it->second.is_string()) return std::nullopt;
  return std::string(it->second.get_string());
}

std::optional<gax_multi::AgentSpec> extract_synthesizer(const Metadata& config,
                                                        const std::vector<gax_multi::AgentSpec>& agents) {
  auto i = config_u64(config, "synthesizer_index");
  if (i && *i < agents.size()) return agents[*i];
  return std::nullopt;
}

// Picks the agent at `index` (the last one when out of range) and the rest.
std::pair<gax_multi::AgentSpec, std::vector<gax_multi::AgentSpec>> split_role(
    const std::vector<gax_multi::AgentSpec>& agents, std::uint64_t index) {
  gax_multi::AgentSpec lead = index < agents.size() ? agents[index] : agents.back();
  std::vector<gax_multi::AgentSpec> rest;
  for (std::size_t i = 0; i < agents.size(); ++i)
    if (i != index) rest.push_back(agents[i]);
  return {std::move(lead), std::move(rest)};
}

Outcome pattern_output(std::vector<gax_multi::AgentOutput> outputs, std::string answer) {
  return std::pair<StageOutput, std::string>{PatternOutput{std::move(outputs), answer}, answer};
}

gax_multi::AgentOutput made_output(std::string name, std::string answer, std::uint32_t tool_calls) {
  gax_multi::AgentOutput o;
  o.name = std::move(name);
  o.answer = std::move(answer);
  o.turns = 0;
  o.tool_calls = tool_calls;
  o.duration_ms = 0.0;
  return o;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace

gax_async::Task<Outcome> WorkflowEngine::execute_pattern(const PatternStep& step, const State& state) const {
  std::string task = step.task;
  if (auto g = state.find("goal"); g != state.end() && g->second.is_string() &&
                                   !gax_base::trim_white_space(std::string_view(g->second.get_string())).empty())
    task = "Overall goal: " + std::string(g->second.get_string()) + "\n\nCurrent step: " + step.task;
  const auto& agents = step.agents;
  const auto& config = step.config;
  const std::string kind(to_string(step.pattern));
  using gax_multi::SwarmMode;
  switch (step.pattern) {
    case PatternKind::swarm_parallel:
    case PatternKind::swarm_sequential:
    case PatternKind::swarm_debate: {
      gax_multi::Swarm swarm;
      swarm.agents = agents;
      swarm.mode = step.pattern == PatternKind::swarm_parallel     ? SwarmMode::parallel
                   : step.pattern == PatternKind::swarm_sequential ? SwarmMode::sequential
                                                                   : SwarmMode::debate;
      if (step.pattern == PatternKind::swarm_parallel) swarm.synthesizer = extract_synthesizer(config, agents);
      auto r = co_await swarm.run(task, runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      co_return pattern_output(std::move(r->outputs), std::move(r->final_summary));
    }
    case PatternKind::pipeline: {
      gax_multi::Pipeline p{agents};
      auto r = co_await p.run(task, runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      co_return pattern_output(std::move(r->stages), std::move(r->final_answer));
    }
    case PatternKind::supervisor: {
      // Without agents nobody can supervise or work.
      if (agents.empty()) co_return std::unexpected(WorkflowError::stage_failed(kind, "requires at least 1 agent"));
      const auto index = config_u64(config, "supervisor_index").value_or(agents.size() - 1);
      auto [sup, workers] = split_role(agents, index);
      gax_multi::Supervisor s;
      s.supervisor = std::move(sup);
      s.workers = std::move(workers);
      s.max_rounds = saturate_u32(config_u64(config, "max_rounds").value_or(3));
      auto r = co_await s.run(task, runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      std::vector<gax_multi::AgentOutput> all;
      for (auto& round : r->rounds)
        for (auto& o : round) all.push_back(std::move(o));
      co_return pattern_output(std::move(all), std::move(r->final_answer));
    }
    case PatternKind::delegator: {
      auto d = gax_multi::Delegator::split(agents);
      auto r = co_await d.run(task, runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      auto out = made_output("delegator", r->final_answer, saturate_u32(r->delegations.size()));
      co_return pattern_output({std::move(out)}, std::move(r->final_answer));
    }
    case PatternKind::map_reduce: {
      if (agents.size() < 2)
        co_return std::unexpected(WorkflowError::stage_failed(kind, "requires at least 2 agents (mapper + reducer)"));
      gax_multi::MapReduce m;
      m.mapper = agents[0];
      m.reducer = agents[1];
      // 0 admits no mapper: run them one at a time, as for_each does.
      const auto mc = config_u64(config, "max_concurrent").value_or(5);
      m.max_concurrent = mc == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(mc, 1u << 20));
      auto r = co_await m.run(task, config_list(config, "items"), runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      co_return pattern_output(std::move(r->map_outputs), std::move(r->reduced_answer));
    }
    case PatternKind::vote: {
      gax_multi::Vote v;
      v.agents = agents;
      v.synthesizer = extract_synthesizer(config, agents);
      auto r = co_await v.run(task, runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      co_return pattern_output(std::move(r->votes), std::move(r->winner));
    }
    case PatternKind::fleet: {
      gax_multi::Fleet f;
      f.agents = agents;
      f.timeout_secs = config_u64(config, "timeout_secs");
      auto r = co_await f.run(runner_, infra_);
      std::string answer = std::to_string(r.succeeded) + " succeeded, " + std::to_string(r.failed) + " failed";
      co_return pattern_output(std::move(r.outputs), std::move(answer));
    }
    case PatternKind::adversarial_review: {
      if (agents.empty())
        co_return std::unexpected(WorkflowError::stage_failed(kind, "requires a reviewer agent (agents[0])"));
      std::string work;
      if (auto key = config_text(config, "review_key"))
        if (auto it = state.find(*key); it != state.end()) work = render_item(it->second);
      if (gax_base::trim_white_space(work).empty()) {
        const std::string fail = "FAIL (no work to review \xe2\x80\x94 missing or empty review_key)";
        ReviewOutput ro;
        ro.passed = false;
        ro.inconclusive = false;
        ro.blocker_count = 1;
        ro.reviewer = made_output("reviewer", fail, 0);
        co_return std::pair<StageOutput, std::string>{std::move(ro), fail};
      }
      gax_multi::AdversarialReview rev;
      rev.reviewer = agents[0];
      rev.criteria = config_list(config, "criteria");
      rev.strict = true;
      auto r = co_await rev.run(std::move(work), runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      std::string answer = r->inconclusive ? "INCONCLUSIVE (reviewer output unparseable; not verified)"
                           : r->passed     ? "PASS (" + std::to_string(r->findings.size()) + " finding(s))"
                                           : "FAIL (" + std::to_string(r->blocker_count) + " blocker(s))";
      ReviewOutput ro;
      ro.passed = r->passed;
      ro.blocker_count = r->blocker_count;
      ro.findings = std::move(r->findings);
      ro.reviewer = std::move(r->output);
      ro.inconclusive = r->inconclusive;
      co_return std::pair<StageOutput, std::string>{std::move(ro), std::move(answer)};
    }
    case PatternKind::tournament: {
      if (agents.size() < 3)
        co_return std::unexpected(
            WorkflowError::stage_failed(kind, "requires at least 3 agents (>=2 competitors + 1 judge)"));
      const auto index = config_u64(config, "judge_index").value_or(agents.size() - 1);
      auto [judge, competitors] = split_role(agents, index);
      gax_multi::Tournament t;
      t.judge = std::move(judge);
      t.competitors = std::move(competitors);
      auto r = co_await t.run(task, runner_, infra_);
      if (!r) co_return std::unexpected(WorkflowError::agent(std::move(r.error())));
      co_return pattern_output(std::move(r->candidates), std::move(r->winner_answer));
    }
  }
  co_return std::unexpected(WorkflowError::stage_failed(kind, "unknown pattern"));
}

}  // namespace gax_workflow

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
