#include "gax_verify/montecarlo.hpp"

#include "gax_ir/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "gax_ir/dag.hpp"
#include "gax_ir/precondition.hpp"
#include "gax_json/record.hpp"
#include "gax_verify/internal/index_set.hpp"
#include "gax_verify/verify.hpp"

namespace gax_verify {
inline namespace montecarlo {
namespace {

using gax_ir::Action;
using gax_ir::ActionType;

struct UnderivableWalker {
  std::vector<std::string>& out;
  void operator()(const AllOfGoal& g) const {
    for (const auto& c : g.conditions) std::visit(*this, c.node);
  }
  void operator()(const AnyOfGoal& g) const {
    for (const auto& c : g.conditions) std::visit(*this, c.node);
  }
  void operator()(const ToolReceiptsGroundedGoal&) const { out.emplace_back("tool_receipts_grounded"); }
  void operator()(const PlanAchievedGoal&) const { out.emplace_back("plan_achieved"); }
  void operator()(const StateConsistentGoal&) const { out.emplace_back("state_consistent"); }
  void operator()(const StatePredicateGoal&) const {}
  void operator()(const CommandGoal& g) const { out.push_back("command:" + g.id); }
  void operator()(const ModelJudgeGoal& g) const { out.push_back("model_judge:" + g.id); }
};

}  // namespace

Distribution make_distribution(std::vector<std::uint32_t> xs) {
  Distribution d;
  if (xs.empty()) return d;
  std::sort(xs.begin(), xs.end());
  std::uint64_t sum = 0;
  for (auto x : xs) sum += x;
  const double n = static_cast<double>(xs.size());
  d.mean = static_cast<double>(sum) / n;
  d.min = xs.front();
  d.max = xs.back();
  auto rank = [&](double q) {
    const double idx = std::ceil(q * n) - 1.0;
    if (idx <= 0.0) return xs.front();
    const auto i = static_cast<std::size_t>(idx);
    return xs[std::min(i, xs.size() - 1)];
  };
  d.p50 = rank(0.5);
  d.p95 = rank(0.95);
  return d;
}

namespace {

double clamp_rate(double r) { return r < 0.0 ? 0.0 : r > 1.0 ? 1.0 : r; }

}  // namespace

std::string canonical(const gax_json::Value& value) { return gax_json::write(value); }

void collect_underivable(const GoalCondition& goal, std::vector<std::string>& out) {
  std::visit(UnderivableWalker{out}, goal.node);
}

std::expected<void, std::string> validate_config(const MonteCarloConfig& config) {
  if (config.trials > kMaxTrials)
    return std::unexpected("trials must be at most " + std::to_string(kMaxTrials) + ", got " +
                           std::to_string(config.trials));
  if (config.retry_attempts > kMaxRetryAttempts)
    return std::unexpected("retry_attempts must be at most " + std::to_string(kMaxRetryAttempts) + ", got " +
                           std::to_string(config.retry_attempts));
  return {};
}

std::expected<MonteCarloResult, std::string> simulate_monte_carlo(const gax_ir::ActionProposal& proposal,
                                                                  const gax_ir::ValueMap* initial_state,
                                                                  const ToolSuccessRates& tool_success_rates,
                                                                  const GoalCondition* goal,
                                                                  const MonteCarloConfig& config) {
  if (auto ok = validate_config(config); !ok) return std::unexpected(std::move(ok.error()));
  const auto& actions = proposal.actions;
  const std::size_t n = actions.size();
  if (static_cast<std::uint64_t>(config.trials) * n > kMaxTrialActions)
    return std::unexpected("trials x actions must be at most " + std::to_string(kMaxTrialActions) + ", got " +
                           std::to_string(config.trials) + " x " + std::to_string(n));

  MonteCarloResult r;
  r.trials = config.trials;
  r.seed = config.seed;
  if (goal) {
    collect_underivable(*goal, r.goal_underivable_conditions);
    auto& u = r.goal_underivable_conditions;
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
  }
  r.action_outcomes.reserve(n);
  for (const Action& a : actions) r.action_outcomes.push_back({a.id, 0.0, 0.0, 0.0, 0.0});
  if (config.trials == 0) {
    if (goal) r.p_goal_reached = 0.0;
    return r;
  }

  // Shared by every trial.
  const auto levels = gax_ir::build_dag(actions);
  const auto edges = gax_ir::ordering_edges(actions);  // only the closure is used
  std::vector<IndexSet> dependants(n);
  for (std::size_t j = n; j-- > 0;) {
    for (std::size_t i : edges[j]) {
      dependants[i].insert(j);
      dependants[i].merge(dependants[j]);
    }
  }
  // Per action: its success rate when it is a tool call that names a tool.
  std::vector<double> rates(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (actions[i].type != ActionType::tool_call || !actions[i].tool) continue;
    auto it = tool_success_rates.find(*actions[i].tool);
    rates[i] = clamp_rate(it == tool_success_rates.end() ? config.default_success_rate : it->second);
  }
  const std::uint64_t attempts =
      std::min<std::uint64_t>(std::uint64_t{config.retry_attempts} + 1, std::numeric_limits<std::uint32_t>::max());

  SplitMix64 rng(config.seed);
  const gax_ir::ValueMap empty;
  const gax_ir::ValueMap& initial = initial_state ? *initial_state : empty;

  std::vector<std::uint32_t> rejected_count(n, 0), failed_count(n, 0), landed_count(n, 0);
  std::vector<std::uint64_t> blast_sum(n, 0);
  std::map<std::string, std::unordered_map<std::string, std::uint32_t>> value_counts;
  std::uint32_t goal_met = 0, all_landed = 0;
  std::vector<std::uint32_t> tool_calls_per_trial, landed_per_trial;
  tool_calls_per_trial.reserve(config.trials);
  landed_per_trial.reserve(config.trials);

  enum : std::uint8_t { none, landed, rejected, failed };
  std::vector<std::uint8_t> outcome(n);

  for (std::uint32_t t = 0; t < config.trials; ++t) {
    StaticState state(initial);
    std::fill(outcome.begin(), outcome.end(), none);
    std::uint32_t calls = 0, landed_here = 0;
    bool any_rejected = false;

    for (const auto& level : levels) {
      for (std::size_t i : level) {
        gax_ir::poll_interrupt();
        const Action& a = actions[i];
        bool ok = true;
        for (const auto& p : a.preconditions) {
          if (!gax_ir::check_precondition(p, state)) {
            ok = false;
            break;
          }
        }
        if (ok) {
          for (const auto& k : a.state_dependencies) {
            if (!state.exists(k) && !state.is_unknown(k)) {
              ok = false;
              break;
            }
          }
        }
        if (!ok || (a.type == ActionType::tool_call && !a.tool)) {
          outcome[i] = rejected;
          any_rejected = true;
          continue;
        }
        if (a.type == ActionType::tool_call) {
          bool success = false;
          for (std::uint64_t k = 0; k < attempts && !success; ++k) {
            ++calls;
            success = rates[i] > rng.next_f64();
          }
          if (!success) {
            outcome[i] = failed;
            continue;
          }
        }
        apply_action_effects(a, state);
        outcome[i] = landed;
        ++landed_here;
      }
    }

    IndexSet rejected_set;
    if (any_rejected)
      for (std::size_t i = 0; i < n; ++i)
        if (outcome[i] == rejected) rejected_set.insert(i);
    bool every_landed = true;
    for (std::size_t i = 0; i < n; ++i) {
      switch (outcome[i]) {
        case rejected:
          ++rejected_count[i];
          every_landed = false;
          break;
        case failed:
          ++failed_count[i];
          blast_sum[i] += dependants[i].count_common(rejected_set);
          every_landed = false;
          break;
        case landed: ++landed_count[i]; break;
        default: every_landed = false; break;
      }
    }
    if (every_landed) ++all_landed;
    if (goal) {
      GoalInputs inputs;
      inputs.state = state.to_state();
      if (eval(*goal, inputs).met) ++goal_met;
    }
    for (const auto& [k, v] : state.values()) ++value_counts[k][canonical(v)];
    tool_calls_per_trial.push_back(calls);
    landed_per_trial.push_back(landed_here);
  }

  const double T = static_cast<double>(config.trials);
  if (goal) r.p_goal_reached = static_cast<double>(goal_met) / T;
  r.p_all_effects_landed = static_cast<double>(all_landed) / T;
  r.tool_calls = make_distribution(std::move(tool_calls_per_trial));
  r.actions_executed = make_distribution(std::move(landed_per_trial));
  for (std::size_t i = 0; i < n; ++i) {
    auto& o = r.action_outcomes[i];
    o.p_rejected = static_cast<double>(rejected_count[i]) / T;
    o.p_failed = static_cast<double>(failed_count[i]) / T;
    o.p_effects_landed = static_cast<double>(landed_count[i]) / T;
    o.mean_blast_radius =
        failed_count[i] == 0 ? 0.0 : static_cast<double>(blast_sum[i]) / static_cast<double>(failed_count[i]);
  }
  for (auto& [key, counts] : value_counts) {
    std::vector<std::pair<std::string, std::uint32_t>> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    KeyOutcome ko{key, 0.0, {}};
    std::uint64_t present = 0;
    for (auto& [text, count] : sorted) {
      present += count;
      auto v = gax_json::parse(text);
      ko.values.push_back({v ? std::move(*v) : gax_json::Value(), static_cast<double>(count) / T});
    }
    ko.p_present = static_cast<double>(present) / T;
    r.state_distribution.push_back(std::move(ko));
  }
  return r;
}

}  // namespace montecarlo
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::MonteCarloConfig, "MonteCarloConfig", field("trials", &gv::MonteCarloConfig::trials).defaulted(),
                field("seed", &gv::MonteCarloConfig::seed).defaulted(),
                field("default_success_rate", &gv::MonteCarloConfig::default_success_rate).defaulted(),
                field("retry_attempts", &gv::MonteCarloConfig::retry_attempts).defaulted())

GAX_JSON_RECORD(gv::Distribution, "Distribution", field("mean", &gv::Distribution::mean),
                field("min", &gv::Distribution::min), field("p50", &gv::Distribution::p50),
                field("p95", &gv::Distribution::p95), field("max", &gv::Distribution::max))

GAX_JSON_RECORD(gv::ValueFrequency, "ValueFrequency", field("value", &gv::ValueFrequency::value),
                field("probability", &gv::ValueFrequency::probability))

GAX_JSON_RECORD(gv::KeyOutcome, "KeyOutcome", field("key", &gv::KeyOutcome::key),
                field("p_present", &gv::KeyOutcome::p_present), field("values", &gv::KeyOutcome::values))

GAX_JSON_RECORD(gv::ActionOutcome, "ActionOutcome", field("action_id", &gv::ActionOutcome::action_id),
                field("p_rejected", &gv::ActionOutcome::p_rejected), field("p_failed", &gv::ActionOutcome::p_failed),
                field("p_effects_landed", &gv::ActionOutcome::p_effects_landed),
                field("mean_blast_radius", &gv::ActionOutcome::mean_blast_radius))

GAX_JSON_RECORD(gv::MonteCarloResult, "MonteCarloResult", field("trials", &gv::MonteCarloResult::trials),
                field("seed", &gv::MonteCarloResult::seed),
                field("p_goal_reached", &gv::MonteCarloResult::p_goal_reached).write_null(),
                field("goal_underivable_conditions", &gv::MonteCarloResult::goal_underivable_conditions),
                field("p_all_effects_landed", &gv::MonteCarloResult::p_all_effects_landed),
                field("tool_calls", &gv::MonteCarloResult::tool_calls),
                field("actions_executed", &gv::MonteCarloResult::actions_executed),
                field("state_distribution", &gv::MonteCarloResult::state_distribution),
                field("action_outcomes", &gv::MonteCarloResult::action_outcomes))
