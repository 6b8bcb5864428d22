// The coordination patterns: swarm (parallel, sequential, debate), pipeline,
// supervisor, map-reduce, vote, tournament, delegator, spawn sub-task,
// adversarial review and fleet. Each runs its agents through one
// AgentRunner over one SharedInfra and returns its result record; a failed
// agent is data in the result unless the pattern says otherwise.
//
// Every run entry is a coroutine the workflow engine and the module
// functions await; each takes the runner and the infrastructure by shared
// handle and reads its configuration only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_multi/replies.hpp"
#include "gax_multi/runner.hpp"
#include "gax_multi/shared.hpp"
#include "gax_multi/types.hpp"
#include "gax_multi/workspace.hpp"

namespace gax_multi {

using RunnerRef = std::shared_ptr<AgentRunner>;

// How many agents of one fan-out (a parallel swarm, the tournament's
// competitors, a fleet) are in flight at once unless the caller says
// otherwise: 10,000 agents do not start 10,000 tasks.
inline constexpr std::size_t kDefaultMaxConcurrentAgents = 64;

// An output with no error and a non-empty answer.
bool answered(const AgentOutput& o);

// ----- Swarm ---------------------------------------------------------------------------------------

enum class SwarmMode { parallel, sequential, debate };

struct SwarmResult {
  std::string task;
  std::vector<AgentOutput> outputs;
  std::string final_summary;
};

struct Swarm {
  std::vector<AgentSpec> agents;
  SwarmMode mode = SwarmMode::parallel;
  std::optional<AgentSpec> synthesizer;
  std::optional<WorkspaceConfig> workspace;
  bool isolated = false;
  // The most agents of a parallel run in flight at once (at least 1).
  std::size_t max_concurrent = kDefaultMaxConcurrentAgents;

  Swarm with_synthesizer(AgentSpec spec) &&;

  // Runs the swarm in its mode. Fails with a refused max_concurrent of 0, a
  // debate round's failure, or the concurrency gate's rejection.
  gax_async::Task<std::expected<SwarmResult, MultiError>> run(std::string task, RunnerRef runner,
                                                              SharedInfra infra) const;
  // The summary over the answered outputs: the one answer, the synthesizer's
  // reply, or the "## {name}\n{answer}" concatenation. Never fails.
  gax_async::Task<std::string> synthesize(std::string task, const std::vector<AgentOutput>& outputs, RunnerRef runner,
                                          SharedInfra infra) const;

  gax_async::Task<std::expected<SwarmResult, MultiError>> run_parallel(std::string task, RunnerRef runner,
                                                                       SharedInfra infra) const;
  gax_async::Task<SwarmResult> run_sequential(std::string task, RunnerRef runner, SharedInfra infra) const;
  gax_async::Task<std::expected<SwarmResult, MultiError>> run_debate(std::string task, RunnerRef runner,
                                                                     SharedInfra infra) const;
};

// ----- Pipeline ------------------------------------------------------------------------------------

struct PipelineResult {
  std::string task;
  std::vector<AgentOutput> stages;
  std::string final_answer;
};

struct Pipeline {
  std::vector<AgentSpec> stages;
  gax_async::Task<std::expected<PipelineResult, MultiError>> run(std::string task, RunnerRef runner,
                                                                 SharedInfra infra) const;
};

// ----- Supervisor ----------------------------------------------------------------------------------

struct SupervisorResult {
  std::string task;
  std::vector<std::vector<AgentOutput>> rounds;
  std::vector<std::string> supervisor_feedback;
  std::string final_answer;
  bool approved = false;
};

struct Supervisor {
  std::vector<AgentSpec> workers;
  AgentSpec supervisor;
  std::uint32_t max_rounds = 0;
  gax_async::Task<std::expected<SupervisorResult, MultiError>> run(std::string task, RunnerRef runner,
                                                                   SharedInfra infra) const;
};

// ----- Map-reduce ----------------------------------------------------------------------------------

struct MapReduceResult {
  std::string task;
  std::vector<AgentOutput> map_outputs;
  std::string reduced_answer;
};

struct MapReduce {
  AgentSpec mapper;
  AgentSpec reducer;
  std::size_t max_concurrent = 5;  // at least 1
  // Fails only on a max_concurrent of 0.
  gax_async::Task<std::expected<MapReduceResult, MultiError>> run(std::string task, std::vector<std::string> items,
                                                                  RunnerRef runner, SharedInfra infra) const;
};

// ----- Vote ----------------------------------------------------------------------------------------

struct VoteResult {
  std::string task;
  std::vector<AgentOutput> votes;
  std::string winner;
  double agreement_ratio = 0.0;
};

struct Vote {
  std::vector<AgentSpec> agents;
  std::optional<AgentSpec> synthesizer;
  Vote with_synthesizer(AgentSpec spec) &&;
  gax_async::Task<std::expected<VoteResult, MultiError>> run(std::string task, RunnerRef runner,
                                                             SharedInfra infra) const;
};

// ----- Tournament ----------------------------------------------------------------------------------

struct MatchResult {
  std::uint32_t round = 0;
  std::string a;
  std::string b;
  std::string winner;
  std::string rationale;
};

struct TournamentResult {
  std::string task;
  std::vector<AgentOutput> candidates;
  std::vector<MatchResult> matches;
  std::string winner_name;
  std::string winner_answer;
  std::vector<std::string> ranking;
};

struct Tournament {
  std::vector<AgentSpec> competitors;
  AgentSpec judge;
  std::size_t max_concurrent = kDefaultMaxConcurrentAgents;
  gax_async::Task<std::expected<TournamentResult, MultiError>> run(std::string task, RunnerRef runner,
                                                                   SharedInfra infra) const;
};

// ----- Delegator -----------------------------------------------------------------------------------

struct DelegationRecord {
  std::string specialist;
  std::string subtask;
  std::string result;
  bool success = false;
};

struct DelegatorResult {
  std::string task;
  std::string final_answer;
  std::vector<DelegationRecord> delegations;
};

struct Delegator {
  AgentSpec lead;
  std::map<std::string, AgentSpec> specialists;
  // The first agent leads, the others are specialists under their names (a
  // later one replaces an earlier of the same name); an empty list gives a
  // lead "main" with no specialists.
  static Delegator split(const std::vector<AgentSpec>& agents);
  gax_async::Task<std::expected<DelegatorResult, MultiError>> run(std::string task, RunnerRef runner,
                                                                  SharedInfra infra) const;
};

// ----- Spawn sub-task ------------------------------------------------------------------------------

struct SubtaskRecord {
  std::string name;
  std::string task;
  std::vector<std::string> tools;
  std::string result;
  bool success = false;
};

struct SpawnSubtaskResult {
  std::string task;
  std::string final_answer;
  std::vector<SubtaskRecord> subtasks;
};

inline constexpr std::string_view kSubagentSystemPrompt =
    "You are a focused sub-agent. Complete the single task you are given using only the tools provided, then "
    "return a concise result.";

struct SpawnSubtask {
  AgentSpec main;
  std::string subagent_system_prompt{kSubagentSystemPrompt};
  std::uint32_t subagent_max_turns = 10;

  static SpawnSubtask make(AgentSpec main);
  gax_async::Task<std::expected<SpawnSubtaskResult, MultiError>> run(std::string task, RunnerRef runner,
                                                                     SharedInfra infra) const;
};

// The schema of the "spawn_subtask" tool for these parent tools.
gax_ir::ToolSchema spawn_subtask_schema(const std::vector<std::string>& parent_tools);

// ----- Adversarial review --------------------------------------------------------------------------

struct AdversarialReviewResult {
  AgentOutput output;
  std::string criteria;
  std::vector<ReviewFinding> findings;
  std::uint32_t blocker_count = 0;
  bool passed = false;
  bool inconclusive = false;
};

struct AdversarialReview {
  AgentSpec reviewer;
  std::vector<std::string> criteria;
  bool strict = true;

  using Parsed = ParsedFindings;
  static Parsed parse_findings(std::string_view answer) { return parse_review_findings(answer); }
  gax_async::Task<std::expected<AdversarialReviewResult, MultiError>> run(std::string work, RunnerRef runner,
                                                                          SharedInfra infra) const;
};

// ----- Fleet ---------------------------------------------------------------------------------------

struct FleetResult {
  std::vector<AgentOutput> outputs;
  double duration_ms = 0.0;
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
};

struct Fleet {
  std::optional<std::uint64_t> timeout_secs;
  std::vector<AgentSpec> agents;
  std::size_t max_concurrent = kDefaultMaxConcurrentAgents;
  gax_async::Task<FleetResult> run(RunnerRef runner, SharedInfra infra) const;
};

}  // namespace gax_multi

GAX_JSON_DECLARE(gax_multi::SwarmMode)
GAX_JSON_DECLARE(gax_multi::SwarmResult)
GAX_JSON_DECLARE(gax_multi::PipelineResult)
GAX_JSON_DECLARE(gax_multi::SupervisorResult)
GAX_JSON_DECLARE(gax_multi::MapReduceResult)
GAX_JSON_DECLARE(gax_multi::VoteResult)
GAX_JSON_DECLARE(gax_multi::MatchResult)
GAX_JSON_DECLARE(gax_multi::TournamentResult)
GAX_JSON_DECLARE(gax_multi::SubtaskRecord)
GAX_JSON_DECLARE(gax_multi::SpawnSubtaskResult)
