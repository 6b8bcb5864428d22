// StateStore set and get with 10,000 and 100,000 keys, and the cost of a full snapshot at
// 100,000 keys (every value copied under the lock).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gax_state/state_store.hpp"

namespace {

std::vector<std::string> make_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back("task/" + std::to_string(i) + "/status");
  return keys;
}

std::shared_ptr<gax_state::StateStore> filled(const std::vector<std::string>& keys) {
  auto s = gax_state::StateStore::create();
  for (const auto& k : keys) (void)s->set(k, gax_json::Value("pending"), "fill");
  return s;
}

void BM_StateStoreSet(benchmark::State& state) {
  auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i % keys.size()];
    ++i;
    auto t = s->set(key, gax_json::Value(static_cast<std::uint64_t>(i)), "bench");
    benchmark::DoNotOptimize(t);
    if (s->transition_count() > 4 * keys.size()) {
      state.PauseTiming();
      (void)s->restore(s->snapshot(), 0);  // keeps the transition list from growing without bound
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateStoreSet)->Arg(10000)->Arg(100000);

void BM_StateStoreGet(benchmark::State& state) {
  auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = s->get(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateStoreGet)->Arg(10000)->Arg(100000);

void BM_StateStoreSnapshot(benchmark::State& state) {
  auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  for (auto _ : state) {
    auto snap = s->snapshot();
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateStoreSnapshot)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StateStoreVersionedSnapshot(benchmark::State& state) {
  auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  for (auto _ : state) {
    auto snap = s->versioned_snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_StateStoreVersionedSnapshot)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
