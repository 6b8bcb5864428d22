// The JSON-in, JSON-out entry points of the patterns for the host binding:
// each reads its arguments (in a fixed order, first failure reported), builds
// a fresh shared infrastructure with concurrency gating and an optional
// budget, runs its pattern and writes the result record as compact JSON.
// Errors are texts: "invalid {label} JSON: {reader error}", "invalid mode
// '{mode}': {reader error}", or the pattern's prefix and MultiError text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "gax_async/task.hpp"
#include "gax_multi/runner.hpp"
#include "gax_multi/shared.hpp"

namespace gax_multi::adapters {

using Text = std::optional<std::string>;
using JsonResult = std::expected<std::string, std::string>;

// SharedInfra on `clock` with gating on and, when `budget_json` is given, its budget;
// else "invalid budget JSON: {error}".
std::expected<SharedInfra, std::string> infra_with_budget(const Text& budget_json,
                                                          std::shared_ptr<gax_base::Clock> clock,
                                                          std::shared_ptr<gax_services::ProcessSpawner> processes);

gax_async::Task<JsonResult> run_swarm(std::string mode, std::string agents_json, std::string task,
                                      std::shared_ptr<AgentRunner> runner, Text synthesizer_json, Text budget_json,
                                      std::shared_ptr<gax_base::Clock> clock,
                                      std::shared_ptr<gax_services::ProcessSpawner> processes);
gax_async::Task<JsonResult> run_vote(std::string agents_json, std::string task, std::shared_ptr<AgentRunner> runner,
                                     Text synthesizer_json, Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                     std::shared_ptr<gax_services::ProcessSpawner> processes);
gax_async::Task<JsonResult> run_tournament(std::string competitors_json, std::string judge_json, std::string task,
                                           std::shared_ptr<AgentRunner> runner, Text budget_json,
                                           std::shared_ptr<gax_base::Clock> clock,
                                           std::shared_ptr<gax_services::ProcessSpawner> processes);
gax_async::Task<JsonResult> run_pipeline(std::string stages_json, std::string task, std::shared_ptr<AgentRunner> runner,
                                         Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                         std::shared_ptr<gax_services::ProcessSpawner> processes);
gax_async::Task<JsonResult> run_map_reduce(std::string mapper_json, std::string reducer_json, std::string task,
                                           std::string items_json, std::shared_ptr<AgentRunner> runner,
                                           Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                           std::shared_ptr<gax_services::ProcessSpawner> processes);
gax_async::Task<JsonResult> run_supervisor(std::string workers_json, std::string supervisor_json, std::string task,
                                           std::uint32_t max_rounds, std::shared_ptr<AgentRunner> runner,
                                           Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                           std::shared_ptr<gax_services::ProcessSpawner> processes);
gax_async::Task<JsonResult> run_subtask(std::string main_json, std::string task, std::shared_ptr<AgentRunner> runner,
                                        Text budget_json, std::shared_ptr<gax_base::Clock> clock,
                                        std::shared_ptr<gax_services::ProcessSpawner> processes);

}  // namespace gax_multi::adapters
