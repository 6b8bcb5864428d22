// Next fire times of cron expressions: Google Benchmark cases for a few typical expressions, and a
// table mode for bench/cron_next_compare.py, which runs the same 1,000-expression table through
// python3-croniter and the npm cron-parser in the same run and prints the ratios.
//   bench_cron_next --table <file> <start seconds> <N> <rounds>  ->  {"best_s", "checksum", "first"}
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "gax_sched/cron.hpp"

namespace {

void next_times(benchmark::State& state, const char* expr) {
  auto s = *gax_sched::CronSchedule::parse(expr);
  for (auto _ : state) {
    std::int64_t t = 1735689600;
    for (int i = 0; i < 100; ++i) t = *s.next_after_seconds(t);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

BENCHMARK_CAPTURE(next_times, every_minute, "* * * * *");
BENCHMARK_CAPTURE(next_times, weekdays_9, "0 9 * * 1-5");
BENCHMARK_CAPTURE(next_times, leap_day, "0 0 29 2 *");
BENCHMARK_CAPTURE(next_times, dom_or_dow, "15 6 1,15 * 5");

int table_mode(const char* file, std::int64_t start, int n, int rounds) {
  std::ifstream in(file);
  std::vector<std::string> exprs;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) exprs.push_back(line);
  double best = 1e99, checksum = 0;
  std::vector<std::vector<std::int64_t>> first;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0;
    std::vector<std::vector<std::int64_t>> firsts;
    firsts.reserve(exprs.size());
    for (const auto& e : exprs) {
      auto s = gax_sched::CronSchedule::parse(e);  // parsing is part of the work, as for the peers
      if (!s) {
        std::cerr << "unreadable: " << e << ": " << s.error().display() << "\n";
        return 1;
      }
      std::vector<std::int64_t> mine;
      std::int64_t t = start;
      for (int i = 0; i < n; ++i) {
        t = *s->next_after_seconds(t);
        sum += static_cast<double>(t / 60);
        if (i < 3) mine.push_back(t);
      }
      firsts.push_back(std::move(mine));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, secs);
    checksum = sum;
    first = std::move(firsts);
  }
  std::printf("{\"best_s\":%.9f,\"checksum\":%.1f,\"first\":[", best, checksum);
  for (std::size_t i = 0; i < first.size(); ++i) {
    std::printf("%s[", i ? "," : "");
    for (std::size_t j = 0; j < first[i].size(); ++j)
      std::printf("%s%lld", j ? "," : "", static_cast<long long>(first[i][j]));
    std::printf("]");
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--table") {
    return table_mode(argv[2], std::stoll(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
