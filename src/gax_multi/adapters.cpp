#include "gax_multi/adapters.hpp"

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_multi/patterns.hpp"

namespace gax_multi::adapters {

namespace {

template <class T>
std::expected<T, std::string> read(const std::string& text, const char* label) {
  auto v = gax_json::from_str<T>(text);
  if (!v) return std::unexpected(gax_json::invalid_json(label, v.error()));
  return std::move(*v);
}

template <class R>
JsonResult finish(std::expected<R, MultiError> r, const char* prefix) {
  if (!r) return std::unexpected(std::string(prefix) + r.error().display());
  return gax_json::to_string(*r);
}

}  // namespace

std::expected<SharedInfra, std::string> infra_with_budget(const Text& budget_json,
                                                          std::shared_ptr<gax_base::Clock> clock,
                                                          std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto infra = SharedInfra::make(std::move(clock), std::move(processes)).with_concurrency_gating();
  if (!budget_json) return infra;
  // The array form reads its limits by position; an empty array names none
  // of them and is refused like any other shape that sets nothing by mistake.
  if (auto v = gax_json::from_str<gax_json::Value>(*budget_json); v && v->is_array() && v->get_array().empty()) {
    return std::unexpected(gax_json::invalid_json("budget", "invalid length 0, expected struct BudgetLimits"));
  }
  auto limits = read<BudgetLimits>(*budget_json, "budget");
  if (!limits) return std::unexpected(std::move(limits.error()));
  return std::move(infra).with_budget(std::move(*limits));
}

gax_async::Task<JsonResult> run_swarm(std::string mode, std::string agents_json, std::string task,
                                      std::shared_ptr<AgentRunner> runner, Text synthesizer_json, Text budget_json,
                                      std::shared_ptr<gax_base::Clock> clock,
                                      std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto agents = read<std::vector<AgentSpec>>(agents_json, "agents");
  if (!agents) co_return std::unexpected(agents.error());
  // The mode is read as the contents of a JSON string, so only the exact
  // lower-case names pass.
  auto m = gax_json::from_str<SwarmMode>("\"" + mode + "\"");
  if (!m) co_return std::unexpected("invalid mode '" + gax_base::excerpt(mode) + "': " + m.error().message());
  std::optional<AgentSpec> synth;
  if (synthesizer_json) {
    auto s = read<AgentSpec>(*synthesizer_json, "synthesizer");
    if (!s) co_return std::unexpected(s.error());
    synth = std::move(*s);
  }
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  Swarm swarm;
  swarm.agents = std::move(*agents);
  swarm.mode = *m;
  if (synth) swarm = std::move(swarm).with_synthesizer(std::move(*synth));
  co_return finish(co_await swarm.run(std::move(task), std::move(runner), std::move(*infra)), "swarm error: ");
}

gax_async::Task<JsonResult> run_vote(std::string agents_json, std::string task, std::shared_ptr<AgentRunner> runner,
                                     Text synthesizer_json, Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                     std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto agents = read<std::vector<AgentSpec>>(agents_json, "agents");
  if (!agents) co_return std::unexpected(agents.error());
  std::optional<AgentSpec> synth;
  if (synthesizer_json) {
    auto s = read<AgentSpec>(*synthesizer_json, "synthesizer");
    if (!s) co_return std::unexpected(s.error());
    synth = std::move(*s);
  }
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  Vote vote;
  vote.agents = std::move(*agents);
  if (synth) vote = std::move(vote).with_synthesizer(std::move(*synth));
  co_return finish(co_await vote.run(std::move(task), std::move(runner), std::move(*infra)), "vote error: ");
}

gax_async::Task<JsonResult> run_tournament(std::string competitors_json, std::string judge_json, std::string task,
                                           std::shared_ptr<AgentRunner> runner, Text budget_json,
                                           std::shared_ptr<gax_base::Clock> clock,
                                           std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto competitors = read<std::vector<AgentSpec>>(competitors_json, "competitors");
  if (!competitors) co_return std::unexpected(competitors.error());
  auto judge = read<AgentSpec>(judge_json, "judge");
  if (!judge) co_return std::unexpected(judge.error());
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  Tournament t{std::move(*competitors), std::move(*judge)};
  co_return finish(co_await t.run(std::move(task), std::move(runner), std::move(*infra)), "tournament error: ");
}

gax_async::Task<JsonResult> run_pipeline(std::string stages_json, std::string task, std::shared_ptr<AgentRunner> runner,
                                         Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                         std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto stages = read<std::vector<AgentSpec>>(stages_json, "stages");
  if (!stages) co_return std::unexpected(stages.error());
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  Pipeline p{std::move(*stages)};
  co_return finish(co_await p.run(std::move(task), std::move(runner), std::move(*infra)), "pipeline error: ");
}

gax_async::Task<JsonResult> run_map_reduce(std::string mapper_json, std::string reducer_json, std::string task,
                                           std::string items_json, std::shared_ptr<AgentRunner> runner,
                                           Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                           std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto mapper = read<AgentSpec>(mapper_json, "mapper");
  if (!mapper) co_return std::unexpected(mapper.error());
  auto reducer = read<AgentSpec>(reducer_json, "reducer");
  if (!reducer) co_return std::unexpected(reducer.error());
  auto items = read<std::vector<std::string>>(items_json, "items");
  if (!items) co_return std::unexpected(items.error());
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  MapReduce mr{std::move(*mapper), std::move(*reducer), 5};
  co_return finish(co_await mr.run(std::move(task), std::move(*items), std::move(runner), std::move(*infra)),
                   "map_reduce error: ");
}

gax_async::Task<JsonResult> run_supervisor(std::string workers_json, std::string supervisor_json, std::string task,
                                           std::uint32_t max_rounds, std::shared_ptr<AgentRunner> runner,
                                           Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                           std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto workers = read<std::vector<AgentSpec>>(workers_json, "workers");
  if (!workers) co_return std::unexpected(workers.error());
  auto sup = read<AgentSpec>(supervisor_json, "supervisor");
  if (!sup) co_return std::unexpected(sup.error());
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  Supervisor s{std::move(*workers), std::move(*sup), max_rounds};
  co_return finish(co_await s.run(std::move(task), std::move(runner), std::move(*infra)), "supervisor error: ");
}

gax_async::Task<JsonResult> run_subtask(std::string main_json, std::string task, std::shared_ptr<AgentRunner> runner,
                                        Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                        std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto main = read<AgentSpec>(main_json, "main agent");
  if (!main) co_return std::unexpected(main.error());
  auto infra = infra_with_budget(budget_json, std::move(clock), std::move(processes));
  if (!infra) co_return std::unexpected(infra.error());
  auto s = SpawnSubtask::make(std::move(*main));
  co_return finish(co_await s.run(std::move(task), std::move(runner), std::move(*infra)), "spawn_subtask error: ");
}

}  // namespace gax_multi::adapters
