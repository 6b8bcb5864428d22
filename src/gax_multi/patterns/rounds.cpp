// The patterns built on swarms: pipeline (a sequential swarm), supervisor
// (parallel worker rounds under a reviewing agent) and vote (a parallel
// swarm, counted or synthesized).
#include <unordered_map>

#include "gax_base/unicode.hpp"
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

// ----- Pipeline ------------------------------------------------------------------------------------

gax_async::Task<std::expected<PipelineResult, MultiError>> Pipeline::run(std::string task, RunnerRef runner,
                                                                         SharedInfra infra) const {
  detail::Span span("multi.pipeline");
  Swarm swarm;
  swarm.agents = stages;
  swarm.mode = SwarmMode::sequential;
  auto r = co_await swarm.run(task, std::move(runner), std::move(infra));
  if (!r) co_return std::unexpected(std::move(r.error()));
  PipelineResult out{std::move(task), std::move(r->outputs), {}};
  if (!out.stages.empty() && answered(out.stages.back())) out.final_answer = out.stages.back().answer;
  co_return out;
}

// ----- Supervisor ----------------------------------------------------------------------------------

gax_async::Task<std::expected<SupervisorResult, MultiError>> Supervisor::run(std::string task, RunnerRef runner,
                                                                             SharedInfra infra) const {
  detail::Span span("multi.supervisor");
  SupervisorResult out;
  out.task = task;
  std::string worker_task = task;
  for (std::uint32_t r = 0;; ++r) {
    if (r >= max_rounds) {
      out.final_answer = "[max supervision rounds reached] " +
                         (out.supervisor_feedback.empty() ? std::string() : out.supervisor_feedback.back());
      co_return out;
    }
    Swarm swarm;
    swarm.agents = workers;
    auto round = co_await swarm.run(worker_task, runner, infra);
    if (!round) co_return std::unexpected(std::move(round.error()));
    out.rounds.push_back(round->outputs);
    const std::string n = std::to_string(r + 1);
    const std::string prompt = "Original task: " + task + "\n\nRound " + n + " results:\n" +
                               detail::answer_lines(round->outputs, 300) +
                               "\n\nReview these results. If they are satisfactory, respond with APPROVED followed by "
                               "a final summary. Otherwise, provide specific feedback for improvement.";
    if (auto refused = infra.begin_agent()) {
      const std::string text = refused->display();
      out.supervisor_feedback.push_back(text);
      out.final_answer = "[coordination budget exhausted] " + text;
      co_return out;
    }
    auto reply = co_await detail::run_fresh(runner, infra, supervisor, prompt, false);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    infra.record_output(*reply);
    out.supervisor_feedback.push_back(reply->answer);
    if (is_approval(reply->answer)) {
      out.final_answer = strip_approved_prefix(reply->answer);
      out.approved = true;
      co_return out;
    }
    worker_task = task + "\n\nSupervisor feedback from round " + n + ":\n" + reply->answer;
  }
}

// ----- Vote ----------------------------------------------------------------------------------------

Vote Vote::with_synthesizer(AgentSpec spec) && {
  synthesizer = std::move(spec);
  return std::move(*this);
}

gax_async::Task<std::expected<VoteResult, MultiError>> Vote::run(std::string task, RunnerRef runner,
                                                                 SharedInfra infra) const {
  detail::Span span("multi.vote");
  Swarm swarm;
  swarm.agents = agents;
  auto r = co_await swarm.run(task, runner, infra);
  if (!r) co_return std::unexpected(std::move(r.error()));
  VoteResult out{task, std::move(r->outputs), {}, 0.0};
  std::vector<const AgentOutput*> valid;
  for (const auto& o : out.votes)
    if (answered(o)) valid.push_back(&o);
  if (valid.empty()) co_return out;

  // The most frequent normalised answer; of tied forms the one met first in
  // vote order wins, so the result does not depend on hashing.
  std::unordered_map<std::string, std::size_t> counts;
  std::vector<std::string> forms;
  forms.reserve(valid.size());
  for (const auto* o : valid) {
    forms.push_back(gax_base::to_lower(gax_base::trim_white_space(o->answer)));
    ++counts[forms.back()];
  }
  std::size_t best = 0;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::size_t c = counts[forms[i]];
    if (c > best_count) {
      best_count = c;
      best = i;
    }
  }
  out.agreement_ratio = static_cast<double>(best_count) / static_cast<double>(valid.size());

  if (!synthesizer) {
    out.winner = valid[best]->answer;
    co_return out;
  }
  std::string lines;
  for (const auto* o : valid) {
    if (!lines.empty()) lines += '\n';
    lines += "- " + o->name + ": " + excerpt(o->answer, 200);
  }
  const std::string prompt =
      "Task: " + task + "\n\nVotes:\n" + lines + "\n\nPick the best answer or synthesize a consensus.";
  out.winner = valid.front()->answer;
  if (infra.begin_agent()) co_return out;
  auto s = co_await detail::run_fresh(runner, infra, *synthesizer, prompt, false);
  if (s) {
    infra.record_output(*s);
    out.winner = s->answer;
  }
  co_return out;
}

}  // namespace gax_multi
