// Reading an ActionProposal of 100 actions from JSON text, against Python's json.loads on the same
// text (run as a child process in the same session). Prints the ratio python / ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "gax_ir/actions.hpp"

namespace {

std::string proposal_text(int n) {
  std::string s = R"({"id":"p1","source":"planner","timestamp":"2026-03-01T08:15:30.250Z","context":{"goal":"sync files","attempt":1},"actions":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    const std::string id = "a" + std::to_string(i);
    s += R"({"id":")" + id + R"(","type":")" + (i % 3 == 0 ? "state_write" : "tool_call") +
         R"(","tool":"fs.write","parameters":{"key":"k)" + std::to_string(i % 7) +
         R"(","value":{"path":"/tmp/out/)" + id + R"(.txt","bytes":1024,"mode":"overwrite","tags":["a","b","c"]}},)"
         R"("preconditions":[{"key":"ready","operator":"eq","value":true,"description":"system ready"}],)"
         R"("expected_effects":{"k)" + std::to_string(i % 7) + R"(":1},"state_dependencies":["ready"],)"
         R"("read_set":[],"write_set":[],"assumptions":[{"key":"ready","expected_value":true,"read_version":3}],)"
         R"("invocation_mode":"one_shot","reversibility":"compensable","compensation":{"type":"tool","tool":"fs.delete","parameters":{"path":"/tmp/out/)" +
         id + R"(.txt"}},"idempotent":false,"max_retries":3,"failure_behavior":"retry","timeout_ms":30000,"metadata":{"capabilities":["fs"]}})";
  }
  s += "]}";
  return s;
}

const std::string& text() {
  static const std::string t = proposal_text(100);
  return t;
}

void BM_ReadActionProposal(benchmark::State& state) {
  for (auto _ : state) {
    auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadActionProposal);

void BM_ParseGenericValue(benchmark::State& state) {
  for (auto _ : state) {
    auto v = gax_json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseGenericValue);

// Best of five rounds, in nanoseconds per read.
double ours_ns() {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const int n = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
      benchmark::DoNotOptimize(p);
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
  }
  return best;
}

// The same measurement of Python's json.loads; negative when python3 cannot be run.
double python_ns() {
  char path[] = "/tmp/gax_bench_proposal_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path) << text();
  const std::string cmd = std::string("python3 -c 'import json,timeit,sys; s=open(sys.argv[1]).read(); "
                                      "print(min(timeit.repeat(lambda: json.loads(s), number=200, repeat=5))/200*1e9)' ") +
                          path;
  double ns = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &ns) != 1) ns = -1;
    pclose(p);
  }
  std::remove(path);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = ours_ns();
  const double py = python_ns();
  std::printf("\nActionProposal of 100 actions, %zu bytes\n", text().size());
  std::printf("  gax_json::from_str<ActionProposal>: %10.1f us\n", ours / 1000);
  if (py > 0) {
    std::printf("  python3 json.loads:                %10.1f us\n", py / 1000);
    std::printf("  ratio python / ours:               %10.2f\n", py / ours);
  } else {
    std::printf("  python3 json.loads: not measured (python3 not runnable)\n");
  }
  return 0;
}
