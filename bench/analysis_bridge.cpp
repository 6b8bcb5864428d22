// The JSON adapters behind the module's analysis functions, timed from C++: verify,
// check_information_flow and analyze_concurrency on 100 and 10,000 actions, each as the whole
// adapter (read the JSON text once, analyse, write the result once) and as the analysis alone on
// records already read. bench/analysis_bridge_compare.py times the same calls through the Python
// module on the same inputs (written by --export=DIR) and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gax_analysis/analysis.hpp"
#include "gax_ir/actions.hpp"
#include "gax_verify/concurrency.hpp"
#include "gax_verify/infoflow.hpp"
#include "gax_verify/verify.hpp"
#include "proposals.hpp"

namespace {

using gax_bench::mixed_proposal;
using gax_ir::Action;
using gax_ir::ActionProposal;
using gax_ir::ActionType;

// Operations of several agents over shared keys, ordered in time, with some causal links.
std::vector<gax_verify::AgentOp> agent_ops(std::size_t n) {
  std::vector<gax_verify::AgentOp> ops;
  const std::size_t shared = n / 10 + 1;
  for (std::size_t i = 0; i < n; ++i) {
    gax_verify::AgentOp op;
    op.id = "o" + std::to_string(i);
    op.agent = "agent" + std::to_string(i % 5);
    op.read_set.push_back("k" + std::to_string(i % shared));
    op.write_set.push_back("w" + std::to_string(i));
    if (i % 3 == 0) op.write_set.push_back("k" + std::to_string((i / 3) % shared));
    if (i > 0 && i % 2 == 0) op.depends_on.push_back("o" + std::to_string(i - 1));
    op.read_at = 2 * i;
    op.commit_at = 2 * i + 1;
    ops.push_back(std::move(op));
  }
  return ops;
}

const char* kLabels =
    R"({"vault":{"confidentiality":"secret"},"mail":{"sink":true},"fetch":{"confidentiality":"internal"}})";

struct Inputs {
  std::string proposal;
  std::string ops;
};

const Inputs& inputs(std::size_t n) {
  static std::map<std::size_t, Inputs> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    it = cache.emplace(n, Inputs{gax_json::to_string(mixed_proposal(n, "bench")), gax_json::to_string(agent_ops(n))})
             .first;
  }
  return it->second;
}

void BM_AdapterVerify(benchmark::State& s) {
  const auto& in = inputs(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) {
    auto r = gax_analysis::verify(in.proposal, std::nullopt, std::nullopt, 100000, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
void BM_AdapterInformationFlow(benchmark::State& s) {
  const auto& in = inputs(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) {
    auto r = gax_analysis::check_information_flow(in.proposal, kLabels, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
void BM_AdapterConcurrency(benchmark::State& s) {
  const auto& in = inputs(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) {
    auto r = gax_analysis::analyze_concurrency(in.ops);
    benchmark::DoNotOptimize(r);
  }
}

void BM_AnalysisVerify(benchmark::State& s) {
  const auto p = mixed_proposal(static_cast<std::size_t>(s.range(0)), "bench");
  for (auto _ : s) benchmark::DoNotOptimize(gax_verify::verify(p, nullptr, nullptr, 100000));
}
void BM_AnalysisInformationFlow(benchmark::State& s) {
  const auto p = mixed_proposal(static_cast<std::size_t>(s.range(0)), "bench");
  const auto labels = *gax_json::from_str<gax_verify::LabelTable>(kLabels);
  for (auto _ : s) benchmark::DoNotOptimize(gax_verify::check_information_flow(p, labels, gax_verify::FlowPolicy{}));
}
void BM_AnalysisConcurrency(benchmark::State& s) {
  const auto ops = agent_ops(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(gax_verify::analyze(ops));
}

#define SIZES ->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_AdapterVerify) SIZES;
BENCHMARK(BM_AdapterInformationFlow) SIZES;
BENCHMARK(BM_AdapterConcurrency) SIZES;
BENCHMARK(BM_AnalysisVerify) SIZES;
BENCHMARK(BM_AnalysisInformationFlow) SIZES;
BENCHMARK(BM_AnalysisConcurrency) SIZES;

// --export=DIR: the inputs as files (proposal_N.json, ops_N.json, labels.json) for the Python side.
bool export_inputs(const std::string& dir) {
  for (std::size_t n : {std::size_t{100}, std::size_t{10000}}) {
    std::ofstream(dir + "/proposal_" + std::to_string(n) + ".json") << inputs(n).proposal;
    std::ofstream(dir + "/ops_" + std::to_string(n) + ".json") << inputs(n).ops;
  }
  std::ofstream(dir + "/labels.json") << kLabels;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--export=", 9) == 0) return export_inputs(argv[i] + 9) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
