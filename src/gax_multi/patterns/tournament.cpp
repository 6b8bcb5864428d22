// Tournament: competitors answer concurrently, then single-elimination
// matches decided by a judge agent.
#include "gax_base/unicode.hpp"
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

gax_async::Task<std::expected<TournamentResult, MultiError>> Tournament::run(std::string task, RunnerRef runner,
                                                                             SharedInfra infra) const {
  detail::Span span("multi.tournament");
  if (max_concurrent == 0) co_return std::unexpected(MultiError::invalid_config("max_concurrent must be at least 1"));
  TournamentResult out;
  out.task = task;

  // Gather: admission in competitor order, then the runs, at most
  // max_concurrent at once, over one shared mailbox.
  auto mailbox = std::make_shared<Mailbox>();
  std::vector<std::optional<AgentOutput>> candidates(competitors.size());
  auto admitted = std::make_shared<std::vector<std::size_t>>();
  for (std::size_t i = 0; i < competitors.size(); ++i) {
    if (auto refused = infra.begin_agent()) {
      candidates[i] = budget_skipped_output(competitors[i].name, *refused);
    } else {
      admitted->push_back(i);
    }
  }
  const auto* specs = &competitors;
  std::function<gax_async::Task<AgentResult>(std::size_t)> job =
      [admitted, specs, runner, infra, task, mailbox](std::size_t j) -> gax_async::Task<AgentResult> {
    const AgentSpec& spec = (*specs)[(*admitted)[j]];
    auto rt = infra.make_runtime();
    co_await detail::register_tools(rt, spec.tools);
    co_return co_await runner->run_in(spec, task, std::move(rt), mailbox);
  };
  auto runs = co_await detail::run_bounded<AgentResult>(admitted->size(), max_concurrent, std::move(job));
  for (std::size_t j = 0; j < admitted->size(); ++j) {
    const std::size_t i = (*admitted)[j];
    auto& r = runs[j];
    if (!r) {
      candidates[i] = detail::failed_output(competitors[i].name, r.error());
    } else if (!*r) {
      candidates[i] = detail::failed_output(competitors[i].name, r->error().display());
    } else {
      infra.record_output(**r);
      candidates[i] = std::move(**r);
    }
  }
  for (auto& c : candidates) out.candidates.push_back(std::move(*c));

  struct Entrant {
    std::string name;
    std::string answer;
  };
  std::vector<Entrant> entrants;
  for (const auto& c : out.candidates)
    if (answered(c)) entrants.push_back(Entrant{c.name, c.answer});
  if (entrants.empty()) co_return out;

  std::vector<std::string> eliminated;
  for (std::uint32_t round = 1; entrants.size() > 1; ++round) {
    std::vector<Entrant> next;
    for (std::size_t k = 0; k + 1 < entrants.size(); k += 2) {
      const Entrant& a = entrants[k];
      const Entrant& b = entrants[k + 1];
      Verdict verdict;
      if (infra.begin_agent()) {
        verdict.rationale = "budget exhausted: defaulted to first candidate";
      } else {
        const std::string prompt =
            "You are judging a head-to-head comparison for this task:\n\n## Task\n" + task + "\n\n## Candidate A\n" +
            a.answer + "\n\n## Candidate B\n" + b.answer +
            "\n\nDecide which candidate better accomplishes the task. Be decisive.\nRespond with a JSON "
            "object:\n```json\n{\"winner\": \"A\", \"rationale\": \"one sentence why\"}\n```\n`winner` must be exactly "
            "\"A\" or \"B\".";
        AgentSpec judge_copy = judge;
        judge_copy.name = judge.name + "_" + a.name + "_vs_" + b.name;
        auto r = co_await detail::run_fresh(runner, infra, judge_copy, prompt, false);
        if (!r) {
          verdict.rationale = "judge failed, defaulted to A: " + r.error().display();
        } else {
          infra.record_output(*r);
          verdict = parse_verdict(r->answer);
        }
      }
      const Entrant& win = verdict.b_wins ? b : a;
      const Entrant& lose = verdict.b_wins ? a : b;
      out.matches.push_back(MatchResult{round, a.name, b.name, win.name, std::move(verdict.rationale)});
      eliminated.push_back(lose.name);
      next.push_back(win);
    }
    if (entrants.size() % 2 == 1) next.push_back(entrants.back());
    entrants = std::move(next);
  }
  out.winner_name = entrants.front().name;
  out.winner_answer = entrants.front().answer;
  out.ranking.push_back(out.winner_name);
  for (auto it = eliminated.rbegin(); it != eliminated.rend(); ++it) out.ranking.push_back(*it);
  co_return out;
}

}  // namespace gax_multi
