// The per-call costs the action runtime pays around a tool call: a result-cache hit (key hash,
// bounded map, parameter identity check) and an idempotency key. Each is compared in the same run
// with the least a memo of the same job can do: a plain unordered_map keyed by the parameters'
// compact JSON text, and the unescaped four-part join. Prints the ratios ours / peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "best_of.hpp"
#include "gax_base/clock.hpp"
#include "gax_engine/cache.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_json/value.hpp"

namespace {

gax_json::Value params() {
  gax_json::Object o;
  o["path"] = "/tmp/out/report-2026-03-01.txt";
  o["mode"] = "overwrite";
  o["bytes"] = 1024;
  o["tags"] = gax_json::Array{"a", "b", "c"};
  o["options"] = gax_json::Object{{"create", true}, {"sync", false}};
  return o;
}

gax_ir::Action action() {
  gax_ir::Action a;
  a.id = "a1";
  a.type = gax_ir::ActionType::tool_call;
  a.tool = "fs.write";
  const gax_json::Value p = params();
  for (const auto& [k, v] : p.as_object()) a.parameters[std::string(k)] = v;
  return a;
}

struct Fixture {
  gax_engine::cache::ResultCache cache{gax_base::system_clock()};
  std::unordered_map<std::string, gax_json::Value> plain;
  gax_json::Value p = params();
  Fixture() {
    cache.set_lifetime("fs.write", 3600);
    cache.store("fs.write", p, gax_json::Value("done"));
    plain.emplace("fs.write:" + gax_json::write(p), gax_json::Value("done"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

gax_json::Value ours_hit() { return *fixture().cache.lookup("fs.write", fixture().p); }

gax_json::Value peer_hit() {
  auto& f = fixture();
  return f.plain.find("fs.write:" + gax_json::write(f.p))->second;
}

std::string ours_key(const gax_ir::Action& a) { return gax_engine::executor::idempotency_key(a, std::nullopt); }

std::string peer_key(const gax_ir::Action& a) {
  gax_json::Object o;
  for (const auto& [k, v] : a.parameters) o[k] = v;
  return std::string(":\"") + std::string(gax_ir::to_string(a.type)) + "\":" + *a.tool + ":" +
         gax_json::write(gax_json::Value(std::move(o)));
}

void BM_CacheHit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours_hit());
}
BENCHMARK(BM_CacheHit);

void BM_PlainMapHit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(peer_hit());
}
BENCHMARK(BM_PlainMapHit);

void BM_IdempotencyKey(benchmark::State& state) {
  const auto a = action();
  for (auto _ : state) benchmark::DoNotOptimize(ours_key(a));
}
BENCHMARK(BM_IdempotencyKey);

void BM_PlainJoinKey(benchmark::State& state) {
  const auto a = action();
  for (auto _ : state) benchmark::DoNotOptimize(peer_key(a));
}
BENCHMARK(BM_PlainJoinKey);

// Best of several rounds, in nanoseconds per call.
template <class F>
double best_ns(F f) {
  return best_per_call<std::nano>(f, 20000);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto a = action();
  const double cache = best_ns(ours_hit);
  const double map = best_ns(peer_hit);
  const double key = best_ns([&] { return ours_key(a); });
  const double join = best_ns([&] { return peer_key(a); });
  std::printf("result cache hit:   %8.1f ns; plain map keyed by JSON text %8.1f ns; ratio ours / peer %5.2f\n", cache,
              map, cache / map);
  std::printf("idempotency key:    %8.1f ns; unescaped join              %8.1f ns; ratio ours / peer %5.2f\n", key,
              join, key / join);
  return 0;
}
