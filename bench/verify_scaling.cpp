// How the plan analyses grow with the size of a proposal: verify, the transaction check, the intent
// check (derived from the plan) and the information-flow analysis on 100, 1,000 and 10,000 actions,
// plus the shapes that must stay linear: a run of writes to one key (the full dependency lists of
// such a run are quadratic by nature, so the ordering analyses use the reduced edges) and a
// 10,000-action chain, the module's intent check of a plan included (request text to report text); and, on 1,000 and
// 10,000 actions, the concurrency analysis of same-key writers, of a reversed dependency chain and of writers whose
// windows all overlap but follow one another through their dependencies, simulate, simulate with predictions,
// equivalent, rank and the transaction check of ordered same-key writers (each to stay within 15x per 10x). The report
// of unordered same-key writers is quadratic by nature and shown for its cost per pair. After the runs it prints each
// analysis's time per size and the growth factor per 10x: about 10 is linear, about 100 quadratic.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gax_analysis/analysis.hpp"
#include "gax_ir/actions.hpp"
#include "gax_ir/dag.hpp"
#include "gax_planner/planner.hpp"
#include "gax_verify/concurrency.hpp"
#include "gax_verify/cwm.hpp"
#include "gax_verify/infoflow.hpp"
#include "gax_verify/intent.hpp"
#include "gax_verify/transaction.hpp"
#include "gax_verify/verify.hpp"
#include "proposals.hpp"

namespace {

using gax_bench::mixed_proposal;
using gax_ir::Action;
using gax_ir::ActionProposal;
using gax_ir::ActionType;

// Every action a state_write to one key: the dependency function links each to every earlier one.
ActionProposal same_key_writes(std::size_t n) {
  ActionProposal p;
  for (std::size_t i = 0; i < n; ++i) {
    Action a;
    a.id = "w" + std::to_string(i);
    a.type = ActionType::state_write;
    a.tool = "t";
    a.parameters["key"] = gax_json::Value("k");
    p.actions.push_back(std::move(a));
  }
  return p;
}

// Each action reads what the one before it wrote.
ActionProposal chain(std::size_t n) {
  ActionProposal p;
  for (std::size_t i = 0; i < n; ++i) {
    Action a;
    a.id = "c" + std::to_string(i);
    a.type = ActionType::tool_call;
    a.tool = "t";
    a.expected_effects["k" + std::to_string(i)] = gax_json::Value(1);
    if (i) a.state_dependencies.push_back("k" + std::to_string(i - 1));
    p.actions.push_back(std::move(a));
  }
  return p;
}

// Operations that all read and write one key, one after another, each depending on the one before.
std::vector<gax_verify::AgentOp> same_key_ops(std::size_t n) {
  std::vector<gax_verify::AgentOp> ops(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& op = ops[i];
    op.id = "o" + std::to_string(i);
    op.read_set = {"k"};
    op.write_set = {"k"};
    if (i) op.depends_on = {"o" + std::to_string(i - 1)};
    op.read_at = 2 * i;
    op.commit_at = 2 * i + 1;
  }
  return ops;
}

// Each operation depends on the one listed after it: the worst order for a pass that walks the
// list until nothing changes.
std::vector<gax_verify::AgentOp> reversed_chain_ops(std::size_t n) {
  std::vector<gax_verify::AgentOp> ops(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& op = ops[i];
    op.id = "o" + std::to_string(i);
    op.write_set = {"k" + std::to_string(i)};
    if (i + 1 < n) {
      op.depends_on = {"o" + std::to_string(i + 1)};
      op.read_set = {"k" + std::to_string(i + 1)};
    }
    op.read_at = 2 * (n - i);
    op.commit_at = 2 * (n - i) + 1;
  }
  return ops;
}

// Writers of one key whose windows all overlap, each depending on the one before: every pair
// overlaps and every pair is causally ordered, so there is nothing to report.
std::vector<gax_verify::AgentOp> ordered_overlapping_ops(std::size_t n) {
  std::vector<gax_verify::AgentOp> ops(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& op = ops[i];
    op.id = "o" + std::to_string(i);
    op.write_set = {"k"};
    if (i) op.depends_on = {"o" + std::to_string(i - 1)};
    op.read_at = i;
    op.commit_at = n + i;
  }
  return ops;
}

void BM_ConcurrencyOrderedOverlap(benchmark::State& state) {
  const auto ops = ordered_overlapping_ops(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::analyze(ops));
}

void BM_ConcurrencySameKey(benchmark::State& state) {
  const auto ops = same_key_ops(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::analyze(ops));
}

void BM_ConcurrencyReversedChain(benchmark::State& state) {
  const auto ops = reversed_chain_ops(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::analyze(ops));
}

void BM_SimulateSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::simulate(p));
}

void BM_EquivalentSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::equivalent(p, p));
}

void BM_SimulateChain(benchmark::State& state) {
  const auto p = chain(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::simulate(p));
}

// Candidates of writers of one key with no declared order, ranked together.
void BM_RankSameKey(benchmark::State& state) {
  const std::vector<ActionProposal> candidates{same_key_writes(static_cast<std::size_t>(state.range(0))),
                                               same_key_writes(static_cast<std::size_t>(state.range(0)) / 2)};
  const gax_planner::Planner planner;
  for (auto _ : state) benchmark::DoNotOptimize(planner.rank(candidates, nullptr, nullptr));
}

void BM_Verify(benchmark::State& state) {
  const auto p = mixed_proposal(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::verify(p, nullptr, nullptr, 100));
}

void BM_TransactionCheck(benchmark::State& state) {
  const auto p = mixed_proposal(static_cast<std::size_t>(state.range(0)));
  const gax_verify::Versions versions;
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::check_transaction(p, versions, nullptr));
}

// Writers of one key, each ordered after the one before by the dependency function: no conflict,
// yet every pair shares the key.
void BM_TransactionSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  const gax_verify::Versions versions;
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::check_transaction(p, versions, nullptr));
}

// Writers of one key that declare no order: every pair is a conflict, listed twice (as a conflict
// and as its warning) in the report text; quadratic by nature, for the memory and time per pair.
// The report as the module's verify writes it.
void BM_VerifyReportSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::verify_report_text(p, nullptr, nullptr, nullptr, 100));
}

void BM_IntentCheck(benchmark::State& state) {
  const auto p = mixed_proposal(static_cast<std::size_t>(state.range(0)));
  const gax_verify::IntentSpec spec{{"fetch", "vault"}, {"k"}, {"net"}};
  for (auto _ : state) {
    auto actions = gax_verify::intent_actions_from(p.actions, {"fetch"}, {});
    benchmark::DoNotOptimize(gax_verify::check_intent(spec, actions));
  }
}

// The plan entry of the intent check: derives the actions over the reduced edges.
void BM_IntentSameKeyWrites(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  const gax_verify::IntentSpec spec{{"other"}, {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::check_intent_plan(spec, p.actions, {"t"}, {}));
}

// The module's check_intent_plan on the same plans, from the request's JSON text to the report's:
// the reading and writing must stay linear too.
void BM_IntentPlanAdapterSameKeyWrites(benchmark::State& state) {
  gax_verify::IntentPlanRequest request;
  request.intent.allowed_tools = {"other"};
  request.actions = same_key_writes(static_cast<std::size_t>(state.range(0))).actions;
  request.untrusted_tools = {"t"};
  const std::string text = gax_json::to_string(request);
  for (auto _ : state) benchmark::DoNotOptimize(gax_analysis::check_intent_plan(text));
}

// The full dependency lists of the same plans, as intent_actions_from shows them: quadratic in
// the run's length by nature (the last write lists every earlier one); the reference the reduced
// analyses are measured against.
void BM_DependencyEdgesSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_ir::dependency_edges(p.actions));
}

// The reduced edges and the levels over them on the same plans.
void BM_OrderingEdgesSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_ir::ordering_edges(p.actions));
}

void BM_LevelsSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gax_ir::build_dag(p.actions));
}

void BM_IntentChain(benchmark::State& state) {
  const auto p = chain(static_cast<std::size_t>(state.range(0)));
  const gax_verify::IntentSpec spec{{"other"}, {}, {}};
  for (auto _ : state) {
    auto actions = gax_verify::intent_actions_from(p.actions, {}, {"c0"});
    benchmark::DoNotOptimize(gax_verify::check_intent(spec, actions));
  }
}

// Playing a plan with a prediction for every other action (the rest fall back to their declared
// effects), as simulate_with_predictions does.
gax_verify::GatedEffectModel predictions_for(const ActionProposal& p) {
  std::map<std::string, gax_verify::GatedPrediction> predictions;
  for (std::size_t i = 0; i < p.actions.size(); i += 2) {
    gax_verify::GatedPrediction g;
    g.effects["p" + std::to_string(i % 97)] = gax_json::Value(static_cast<std::int64_t>(i));
    g.accuracy = 0.9;
    predictions.emplace(p.actions[i].id, std::move(g));
  }
  return gax_verify::GatedEffectModel(std::move(predictions), 0.5);
}

void BM_SimulateWithPredictionsSameKey(benchmark::State& state) {
  const auto p = same_key_writes(static_cast<std::size_t>(state.range(0)));
  const auto model = predictions_for(p);
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::simulate_with_model(p, nullptr, model));
}

void BM_SimulateWithPredictionsChain(benchmark::State& state) {
  const auto p = chain(static_cast<std::size_t>(state.range(0)));
  const auto model = predictions_for(p);
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::simulate_with_model(p, nullptr, model));
}

void BM_InformationFlow(benchmark::State& state) {
  const auto p = mixed_proposal(static_cast<std::size_t>(state.range(0)));
  gax_verify::LabelTable labels;
  labels["vault"].confidentiality = gax_verify::Confidentiality::secret;
  labels["vault"].capability = "read_secret";
  labels["mail"].sink = true;
  labels["mail"].capability = "send";
  gax_verify::FlowPolicy policy;
  policy.forbidden_sequences.push_back({"read_secret", "send"});
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::check_information_flow(p, labels, policy));
}

void BM_InformationFlowChain(benchmark::State& state) {
  const auto p = chain(static_cast<std::size_t>(state.range(0)));
  gax_verify::LabelTable labels;
  labels["t"].capability = "x";
  gax_verify::FlowPolicy policy;
  policy.forbidden_sequences.push_back({"y", "x"});
  for (auto _ : state) benchmark::DoNotOptimize(gax_verify::check_information_flow(p, labels, policy));
}

#define SIZES ->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Verify) SIZES;
BENCHMARK(BM_TransactionCheck) SIZES;
BENCHMARK(BM_IntentCheck) SIZES;
#define SAME_KEY_SIZES ->Arg(400)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_IntentSameKeyWrites) SAME_KEY_SIZES;
BENCHMARK(BM_IntentPlanAdapterSameKeyWrites) SAME_KEY_SIZES;
BENCHMARK(BM_OrderingEdgesSameKey) SAME_KEY_SIZES;
BENCHMARK(BM_LevelsSameKey) SAME_KEY_SIZES;
BENCHMARK(BM_DependencyEdgesSameKey)->Arg(40)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntentChain) SIZES;
BENCHMARK(BM_InformationFlow) SIZES;
BENCHMARK(BM_InformationFlowChain) SIZES;
#define GROWTH_SIZES ->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ConcurrencySameKey) GROWTH_SIZES;
BENCHMARK(BM_ConcurrencyReversedChain) GROWTH_SIZES;
BENCHMARK(BM_ConcurrencyOrderedOverlap) GROWTH_SIZES;
BENCHMARK(BM_SimulateWithPredictionsSameKey) GROWTH_SIZES;
BENCHMARK(BM_SimulateWithPredictionsChain) GROWTH_SIZES;
BENCHMARK(BM_SimulateSameKey) GROWTH_SIZES;
BENCHMARK(BM_SimulateChain) GROWTH_SIZES;
BENCHMARK(BM_EquivalentSameKey) GROWTH_SIZES;
BENCHMARK(BM_RankSameKey) GROWTH_SIZES;
BENCHMARK(BM_TransactionSameKey) GROWTH_SIZES;
BENCHMARK(BM_VerifyReportSameKey)->Arg(500)->Arg(1500)->Unit(benchmark::kMillisecond);

// Collects the mean real time of each run so the growth table can be printed afterwards.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      const std::string arg = r.run_name.args;
      times_[name].emplace_back(arg, r.GetAdjustedRealTime());
    }
  }
  void PrintGrowth() const {
    std::printf("\n%-26s %12s %12s %12s   growth per 10x\n", "analysis", "size", "time (ms)", "");
    for (const auto& [name, points] : times_) {
      for (std::size_t i = 0; i < points.size(); ++i) {
        std::printf("%-26s %12s %12.3f", name.c_str(), points[i].first.c_str(), points[i].second);
        if (i > 0 && points[i - 1].second > 0) std::printf("   x%.1f", points[i].second / points[i - 1].second);
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::vector<std::pair<std::string, double>>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintGrowth();
  benchmark::Shutdown();
  return 0;
}
