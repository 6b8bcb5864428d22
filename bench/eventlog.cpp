// Hash-chained EventLog appends (no journal), single thread, against the machine's SHA-256
// throughput for a 256-byte message: each chained append hashes one such message plus its own
// bookkeeping, so the ratio shows what the log adds on top of the hash itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "gax_base/hash.hpp"
#include "gax_eventlog/event_log.hpp"

namespace {

void BM_Sha256_256B(benchmark::State& state) {
  std::string msg(256, 'x');
  for (auto _ : state) {
    auto d = gax_base::sha256(msg);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256_256B);

void BM_EventLogChainedAppend(benchmark::State& state) {
  gax_eventlog::EventLog log;
  log.set_chain_hashes(true);
  log.set_binding(gax_eventlog::EventBinding{"run-1", "client-1", std::nullopt});
  log.set_max_events(10000);  // keep memory flat over long runs
  std::uint64_t i = 0;
  for (auto _ : state) {
    gax_eventlog::EventData d;
    d["duration_ms"] = 12.5;
    d["tool"] = "search";
    d["n"] = ++i;
    const auto& e = log.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"),
                               std::string("proposal-1"), std::move(d));
    benchmark::DoNotOptimize(&e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogChainedAppend);

void BM_EventLogPlainAppend(benchmark::State& state) {
  gax_eventlog::EventLog log;
  log.set_max_events(10000);
  for (auto _ : state) {
    gax_eventlog::EventData d;
    d["tool"] = "search";
    const auto& e = log.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"), std::nullopt,
                               std::move(d));
    benchmark::DoNotOptimize(&e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogPlainAppend);

// Rates measured outside the framework for the printed ratio.
double rate(auto&& body, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) body(i);
  std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
  return n / s.count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::string msg(256, 'x');
  constexpr int kN = 200000;
  double sha = rate([&](int) { benchmark::DoNotOptimize(gax_base::sha256(msg)); }, kN);
  gax_eventlog::EventLog log;
  log.set_chain_hashes(true);
  log.set_max_events(10000);
  double chained = rate(
      [&](int i) {
        gax_eventlog::EventData d;
        d["duration_ms"] = 12.5;
        d["tool"] = "search";
        d["n"] = i;
        benchmark::DoNotOptimize(&log.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"),
                                             std::string("proposal-1"), std::move(d)));
      },
      kN);
  std::printf("sha256(256 B): %.0f /s; chained appends: %.0f /s; ratio %.2f (goal >= 0.25)\n", sha, chained,
              chained / sha);
  return 0;
}
