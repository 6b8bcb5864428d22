// StateStore get and set at 10,000 and 1,000,000 keys, beside the same operations on a bare
// hash map (the limit: one mutex-guarded std::unordered_map with view lookups, a copied value on
// get, an assignment on set, and nothing else), plus the cost of a full snapshot at 100,000 keys.
// After the runs it prints operations per second and the store's ratio to the bare map.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_state/state_store.hpp"

namespace {

// 17 to 21 bytes, past the small-string buffer: a lookup that built a std::string would allocate.
std::vector<std::string> make_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back("task/" + std::to_string(i) + "/status");
  return keys;
}

// Lookups go in a scrambled order so a large map is not read in insertion order.
std::size_t scrambled(std::size_t i, std::size_t n) { return (i * 2654435761u) % n; }

std::shared_ptr<gax_state::StateStore> filled(const std::vector<std::string>& keys) {
  auto s = gax_state::StateStore::create(gax_base::system_clock());
  for (const auto& k : keys) (void)s->set(k, gax_json::Value("pending"), "fill");
  (void)s->restore(s->snapshot(), 0);  // drops the fill's transitions
  return s;
}

// Kept across runs of one size, so filling a million keys happens once per benchmark.
const std::vector<std::string>& keys_of(std::size_t n) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_keys(n)).first;
  return it->second;
}

void BM_StateStoreGet(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view key = keys[scrambled(i++, keys.size())];
    auto v = s->get(key);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StateStoreSet(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[scrambled(i, keys.size())];
    ++i;
    auto t = s->set(key, gax_json::Value(static_cast<std::uint64_t>(i)), "bench");
    benchmark::DoNotOptimize(t);
    if (s->transition_count() > 200000) {
      state.PauseTiming();
      (void)s->restore(s->snapshot(), 0);  // keeps the transition list from growing without bound
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct BareMap {
  std::mutex m;
  gax_state::StateMap values;
};

std::unique_ptr<BareMap> bare_filled(const std::vector<std::string>& keys) {
  auto b = std::make_unique<BareMap>();
  b->values.reserve(keys.size());
  for (const auto& k : keys) b->values.emplace(k, gax_json::Value("pending"));
  return b;
}

void BM_BareMapGet(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  auto b = bare_filled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view key = keys[scrambled(i++, keys.size())];
    std::optional<gax_json::Value> v;
    {
      std::lock_guard lk(b->m);
      if (auto it = b->values.find(key); it != b->values.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareMapSet(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  auto b = bare_filled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[scrambled(i, keys.size())];
    ++i;
    std::lock_guard lk(b->m);
    b->values.insert_or_assign(key, gax_json::Value(static_cast<std::uint64_t>(i)));
  }
  state.SetItemsProcessed(state.iterations());
}

#define SIZES ->Arg(10000)->Arg(1000000)
BENCHMARK(BM_StateStoreGet) SIZES;
BENCHMARK(BM_BareMapGet) SIZES;
BENCHMARK(BM_StateStoreSet) SIZES;
BENCHMARK(BM_BareMapSet) SIZES;

void BM_StateStoreSnapshot(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  for (auto _ : state) {
    auto snap = s->snapshot();
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateStoreSnapshot)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StateStoreVersionedSnapshot(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  auto s = filled(keys);
  for (auto _ : state) {
    auto snap = s->versioned_snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_StateStoreVersionedSnapshot)->Arg(100000)->Unit(benchmark::kMillisecond);

// Collects operations per second so the store can be set beside the bare map.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[{r.run_name.function_name, r.run_name.args}] = it->second;
    }
  }
  void PrintRatios() const {
    std::printf("\n%-6s %10s %16s %16s %8s\n", "op", "keys", "store ops/s", "bare map ops/s", "ratio");
    for (const char* op : {"Get", "Set"}) {
      for (const char* n : {"10000", "1000000"}) {
        auto store = rates_.find({std::string("BM_StateStore") + op, n});
        auto bare = rates_.find({std::string("BM_BareMap") + op, n});
        if (store == rates_.end() || bare == rates_.end()) continue;
        std::printf("%-6s %10s %16.0f %16.0f %7.2fx\n", op, n, store->second, bare->second,
                    bare->second / store->second);
      }
    }
    std::printf("(ratio: how many times faster the bare map is)\n");
  }

 private:
  std::map<std::pair<std::string, std::string>, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
