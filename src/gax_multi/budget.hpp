// The coordination budget of one run: limits on the tokens, money and agents
// its agents may spend, the running totals, and admission against them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "gax_json/json.hpp"
#include "gax_multi/types.hpp"

namespace gax_multi {

// Every limit is optional: absent (or null in JSON) means no limit.
struct BudgetLimits {
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<double> max_cost_usd;
  std::optional<std::uint32_t> max_agents;
};

// A dollar amount in micro-dollars: finite and positive amounts times 10^6,
// rounded half away from zero and saturated; anything else 0.
std::uint64_t micro_usd(double usd);

struct BudgetSnapshot {
  BudgetLimits limits;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;  // saturating sum
  double cost_usd = 0.0;
  std::uint32_t agents_started = 0;
  bool exhausted = false;
};

// A refusal of admission.
struct BudgetError {
  struct Exhausted {
    BudgetSnapshot snapshot;
    std::string reason;
  };
  struct AgentCapReached {
    std::uint32_t max_agents = 0;
    std::uint32_t started = 0;
  };
  std::variant<Exhausted, AgentCapReached> kind;

  // "coordination budget exhausted: {reason}" or "coordination budget agent
  // cap reached: {started} of {max_agents} agents already started".
  std::string display() const;
};

class CoordinationBudget {
 public:
  CoordinationBudget() = default;
  explicit CoordinationBudget(BudgetLimits limits) : limits_(std::move(limits)) {}

  const BudgetLimits& limits() const { return limits_; }

  // Admits one agent. Spend is checked first; with an agent cap, a
  // compare-and-swap loop makes sure at most max_agents admissions succeed
  // however many tasks race. Admission never reverts.
  std::optional<BudgetError> try_begin_agent();
  // The reason text of the first spend limit reached, or none.
  std::optional<std::string> spend_exhaustion() const;
  BudgetSnapshot snapshot() const;

  // Adds one output's usage (nothing when it has no token accounting).
  void record(const AgentOutput& output);

  std::uint64_t input_tokens() const { return input_tokens_.load(); }
  std::uint64_t output_tokens() const { return output_tokens_.load(); }
  std::uint64_t cost_micro_usd() const { return cost_micro_usd_.load(); }
  std::uint32_t agents_started() const { return agents_started_.load(); }

 private:
  BudgetLimits limits_;
  std::atomic<std::uint64_t> input_tokens_{0};
  std::atomic<std::uint64_t> output_tokens_{0};
  std::atomic<std::uint64_t> cost_micro_usd_{0};
  std::atomic<std::uint32_t> agents_started_{0};
};

// The placeholder output of an agent the budget kept from running: empty
// answer, the refusal as error, a give-up outcome whose second evidence item
// (stop_reason) carries {"budget_skipped": true}, no tokens.
AgentOutput budget_skipped_output(std::string agent_name, const BudgetError& error);

}  // namespace gax_multi

GAX_JSON_DECLARE(gax_multi::BudgetLimits)
