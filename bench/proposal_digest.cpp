// An ActionProposal of 100 actions: read from JSON text, then its canonical JSON and SHA-256
// digest (the proposal's identity). Compared in the same run with Python doing the same job:
// json.loads + json.dumps(sort_keys=True, separators=(",", ":")) + hashlib.sha256. Prints the
// ratio python / ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "gax_base/hash.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/canonical.hpp"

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

std::string read_and_digest() {
  auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
  if (!p) std::abort();
  auto digest = gax_proto::canonical::canonical_sha256(*p);
  if (!digest) std::abort();
  return *digest;
}

const gax_ir::ActionProposal& proposal() {
  static const gax_ir::ActionProposal p = *gax_json::from_str<gax_ir::ActionProposal>(text());
  return p;
}

// The digest straight from the record, and through its JSON value (the same bytes).
void BM_DigestRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto d = gax_proto::canonical::canonical_sha256(proposal());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DigestRecord);

void BM_DigestThroughValue(benchmark::State& state) {
  for (auto _ : state) {
    auto d = gax_proto::canonical::canonical_sha256(gax_json::to_value(proposal()));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DigestThroughValue);

void BM_WriteText(benchmark::State& state) {
  for (auto _ : state) {
    auto s = gax_json::to_string(proposal());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteText);

void BM_ReadCanonicalDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto d = read_and_digest();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadCanonicalDigest);

// Best of five rounds, in nanoseconds per read and digest.
double ours_ns() {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const int n = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto d = read_and_digest();
      benchmark::DoNotOptimize(d);
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
  }
  return best;
}

// The same job in Python; negative when python3 cannot be run.
double python_ns() {
  char path[] = "/tmp/gax_bench_proposal_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path) << text();
  const std::string cmd = std::string("python3 -c 'import json,timeit,sys; s=open(sys.argv[1]).read(); "
                                      "import hashlib; f=lambda: hashlib.sha256(json.dumps(json.loads(s), sort_keys=True, separators=(\",\", \":\")).encode()).hexdigest(); "
                                      "print(min(timeit.repeat(f, number=200, repeat=5))/200*1e9)' ") +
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
  if (*gax_proto::canonical::canonical_sha256(proposal()) !=
      *gax_proto::canonical::canonical_sha256(gax_json::to_value(proposal()))) {
    std::fprintf(stderr, "the record's digest differs from its value's\n");
    return 1;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = ours_ns();
  const double py = python_ns();
  std::printf("\nActionProposal of 100 actions, %zu bytes\n", text().size());
  std::printf("  read + canonical JSON + SHA-256:   %10.1f us\n", ours / 1000);
  if (py > 0) {
    std::printf("  python3 loads + dumps + sha256:    %10.1f us\n", py / 1000);
    std::printf("  ratio python / ours:               %10.2f\n", py / ours);
  } else {
    std::printf("  python3: not measured (python3 not runnable)\n");
  }
  return 0;
}
