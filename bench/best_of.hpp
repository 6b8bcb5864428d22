// The time of one call, as the best of several rounds of many calls: the least disturbed round
// says most about the code, on a machine that other work shares.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ratio>

// Per call, in Unit (std::nano for nanoseconds, std::micro for microseconds).
template <class Unit, class F>
double best_per_call(F f, int calls, int rounds = 7) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, Unit>(t1 - t0).count() / calls);
  }
  return best;
}
