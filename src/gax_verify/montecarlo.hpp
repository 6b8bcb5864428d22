// Monte Carlo roll-outs of a proposal: every tool call succeeds or fails by its tool's success rate,
// failures cascade through the state, and the result is a distribution over trials. Reproducible:
// one SplitMix64 generator seeded from the configuration supplies every draw.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_verify/goal.hpp"

namespace gax_verify {
inline namespace montecarlo {

// Upper bounds of a roll-out's size; the entry points run holding the interpreter lock, so a
// request beyond them is refused rather than left to run for hours.
inline constexpr std::uint32_t kMaxTrials = 1'000'000;
inline constexpr std::uint32_t kMaxRetryAttempts = 100;
// Trials times actions: each trial walks every action, so the product is the work (10,000 actions
// at the default 1,000 trials still fit; a few seconds at most).
inline constexpr std::uint64_t kMaxTrialActions = 10'000'000;

struct MonteCarloConfig {
  std::uint32_t trials = 1000;
  std::uint64_t seed = 0x0CA10CA10CA10CA1ULL;
  double default_success_rate = 0.5;
  std::uint32_t retry_attempts = 0;  // further attempts after a failed call
};

struct Distribution {
  double mean = 0.0;
  std::uint32_t min = 0;
  std::uint32_t p50 = 0;
  std::uint32_t p95 = 0;
  std::uint32_t max = 0;
};

struct ValueFrequency {
  gax_json::Value value;
  double probability = 0.0;
};

struct KeyOutcome {
  std::string key;
  double p_present = 0.0;
  std::vector<ValueFrequency> values;  // by descending probability, then canonical text
};

struct ActionOutcome {
  std::string action_id;
  double p_rejected = 0.0;
  double p_failed = 0.0;
  double p_effects_landed = 0.0;
  double mean_blast_radius = 0.0;
};

struct MonteCarloResult {
  std::uint32_t trials = 0;
  std::uint64_t seed = 0;
  std::optional<double> p_goal_reached;  // written as null without a goal
  std::vector<std::string> goal_underivable_conditions;
  double p_all_effects_landed = 0.0;
  Distribution tool_calls;
  Distribution actions_executed;
  std::vector<KeyOutcome> state_distribution;  // by key
  std::vector<ActionOutcome> action_outcomes;  // in proposal order
};

using ToolSuccessRates = std::map<std::string, double>;

// The 64-bit SplitMix generator and its uniform draw in [0, 1).
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next_u64() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Refuses `trials` above kMaxTrials and `retry_attempts` above kMaxRetryAttempts.
std::expected<void, std::string> validate_config(const MonteCarloConfig& config);

// Null `initial_state` and `goal` mean none. Fails on a configuration validate_config refuses, and
// when trials times the proposal's actions exceeds kMaxTrialActions.
std::expected<MonteCarloResult, std::string> simulate_monte_carlo(const gax_ir::ActionProposal& proposal,
                                                                  const gax_ir::ValueMap* initial_state,
                                                                  const ToolSuccessRates& tool_success_rates,
                                                                  const GoalCondition* goal,
                                                                  const MonteCarloConfig& config);

// Appends the names of the goal's parts that no simulated state can establish.
void collect_underivable(const GoalCondition& goal, std::vector<std::string>& out);

// The spread of per-trial counts: mean, extremes and nearest-rank percentiles; all zero when empty.
Distribution make_distribution(std::vector<std::uint32_t> counts);

// Compact JSON with object members in ascending key order at every depth.
std::string canonical(const gax_json::Value& value);

}  // namespace montecarlo
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::MonteCarloConfig)
GAX_JSON_DECLARE(gax_verify::Distribution)
GAX_JSON_DECLARE(gax_verify::ValueFrequency)
GAX_JSON_DECLARE(gax_verify::KeyOutcome)
GAX_JSON_DECLARE(gax_verify::ActionOutcome)
GAX_JSON_DECLARE(gax_verify::MonteCarloResult)
