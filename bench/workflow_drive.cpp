// The drive loop's overhead per stage: a 1,000-stage linear workflow of no-op
// proposal steps, against the same 1,000 proposals run directly on fresh
// runtimes of the same infrastructure. Prints the difference per stage.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "gax_async/runtime.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"
#include "gax_services/system.hpp"
#include "gax_workflow/engine.hpp"

namespace {

constexpr int kStages = 1000;

class NoAgents : public gax_multi::AgentRunner {
 public:
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string) override {
    gax_multi::AgentOutput o;
    o.name = spec.name;
    co_return o;
  }
};

gax_workflow::Workflow linear() {
  std::string text = R"({"id":"bench","name":"Bench","start":"s0","stages":[)";
  std::string edges;
  for (int i = 0; i < kStages; ++i) {
    if (i) text += ",";
    text += R"({"id":"s)" + std::to_string(i) +
            R"(","name":"S","step":{"type":"proposal","proposal":{"id":"p","actions":[]}}})";
    if (i + 1 < kStages) {
      if (!edges.empty()) edges += ",";
      edges += R"({"from":"s)" + std::to_string(i) + R"(","to":"s)" + std::to_string(i + 1) + R"("})";
    }
  }
  text += R"(],"edges":[)" + edges + R"(],"max_iterations":100000})";
  return *gax_json::from_str<gax_workflow::Workflow>(text);
}

gax_async::Task<void> direct(const gax_multi::SharedInfra& infra, const gax_ir::ActionProposal& p) {
  for (int i = 0; i < kStages; ++i) {
    auto rt = infra.make_runtime();
    auto r = co_await rt->execute(p);
    benchmark::DoNotOptimize(r);
  }
}

double run_workflow_ns() {
  static const auto wf = linear();
  // The real clock, as a run from Python has it; no dedup step, so no home.
  gax_workflow::WorkflowEngine engine(
      gax_multi::SharedInfra::make(gax_base::system_clock(), gax_services::system_services().processes),
      std::make_shared<NoAgents>(), std::make_shared<gax_home::MapEnv>());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = gax_async::block_on(engine.run_with_state(wf, {}));
  const auto t1 = std::chrono::steady_clock::now();
  if (!r || r->status != gax_workflow::WorkflowStatus::completed) std::abort();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

double run_direct_ns() {
  static const auto p = *gax_json::from_str<gax_ir::ActionProposal>(R"({"id":"p","actions":[]})");
  auto infra = gax_multi::SharedInfra::make(gax_base::system_clock(), gax_services::system_services().processes);
  const auto t0 = std::chrono::steady_clock::now();
  gax_async::block_on(direct(infra, p));
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

void BM_Workflow1000Stages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_workflow_ns());
}
BENCHMARK(BM_Workflow1000Stages)->Unit(benchmark::kMillisecond);

void BM_Direct1000Proposals(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_direct_ns());
}
BENCHMARK(BM_Direct1000Proposals)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Progress events are not what is measured: keep them off the terminal.
  gax_base::logger(gax_base::log_target::workflow_engine)->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double wf = 1e300, dir = 1e300;
  for (int i = 0; i < 5; ++i) {
    wf = std::min(wf, run_workflow_ns());
    dir = std::min(dir, run_direct_ns());
  }
  std::printf("workflow: %.2f us/stage; direct proposals: %.2f us/proposal; drive overhead %.2f us/stage (aim <= 20)\n",
              wf / kStages / 1000, dir / kStages / 1000, (wf - dir) / kStages / 1000);
  benchmark::Shutdown();
  return 0;
}
