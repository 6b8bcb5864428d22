// Hostile nesting: 48 MiB of "[" (a text that only opens arrays), and a record whose ignored
// member is nested 8 million levels deep. The first must fail where the nesting limit is passed,
// at a cost that does not grow with the text; the second must be read past at about a bit per
// level. Compared in the same run with Boost.JSON's parser at the same depth limit (128), which
// also stops there. After the timings the binary measures, in a fresh child process per case, how
// much the peak resident size grows, and prints the time ratio ours / Boost.JSON.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

namespace bench_depth {
struct Pair {
  std::string id;
  std::uint32_t n = 0;
};
}  // namespace bench_depth
GAX_JSON_DECLARE(bench_depth::Pair)
GAX_JSON_RECORD(bench_depth::Pair, "Pair", gax_json::field("id", &bench_depth::Pair::id),
                gax_json::field("n", &bench_depth::Pair::n).defaulted())

namespace {

const std::string& brackets() {
  static const std::string t(std::size_t(48) << 20, '[');
  return t;
}

const std::string& skipped_member() {
  static const std::string t = R"({"x":)" + std::string(std::size_t(8) << 20, '[') +
                               std::string(std::size_t(8) << 20, ']') + R"(,"id":"a","n":1})";
  return t;
}

bool ours_brackets() { return !gax_json::parse(brackets()).has_value(); }

bool boost_brackets() {
  boost::json::parse_options opt;
  opt.max_depth = 128;
  boost::system::error_code ec;
  auto v = boost::json::parse(brackets(), ec, {}, opt);
  benchmark::DoNotOptimize(v);
  return static_cast<bool>(ec);
}

bool ours_skipped() { return gax_json::from_str<bench_depth::Pair>(skipped_member()).has_value(); }

void BM_OursBrackets48MiB(benchmark::State& state) {
  brackets();
  for (auto _ : state) {
    if (!ours_brackets()) state.SkipWithError("the deep text was read");
  }
}
BENCHMARK(BM_OursBrackets48MiB)->Unit(benchmark::kMicrosecond);

void BM_BoostJsonBrackets48MiB(benchmark::State& state) {
  brackets();
  for (auto _ : state) {
    if (!boost_brackets()) state.SkipWithError("the deep text was read");
  }
}
BENCHMARK(BM_BoostJsonBrackets48MiB)->Unit(benchmark::kMicrosecond);

void BM_OursSkipped8MLevels(benchmark::State& state) {
  skipped_member();
  for (auto _ : state) {
    if (!ours_skipped()) state.SkipWithError("the record did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * skipped_member().size()));
}
BENCHMARK(BM_OursSkipped8MLevels)->Unit(benchmark::kMillisecond);

long maxrss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Growth of the peak resident size while `fn` runs once, in a fresh child (the input is built
// before the measurement starts).
template <class Prepare, class Fn>
long peak_growth_kib(Prepare prepare, Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prepare();
    const long before = maxrss_kib();
    fn();
    const long grown = maxrss_kib() - before;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

double millis_of(bool (*fn)(), int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(fn());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const long ours = peak_growth_kib([] { brackets(); }, [] { ours_brackets(); });
  const long boost = peak_growth_kib([] { brackets(); }, [] { boost_brackets(); });
  const long skipped = peak_growth_kib([] { skipped_member(); }, [] { ours_skipped(); });
  brackets();
  const double t_ours = millis_of(&ours_brackets, 20);
  const double t_boost = millis_of(&boost_brackets, 20);
  std::printf(
      "48 MiB of '[': ours %.3f ms, peak RSS +%ld KiB; Boost.JSON %.3f ms, peak RSS +%ld KiB; "
      "time ratio ours/Boost.JSON %.2fx\n",
      t_ours, ours, t_boost, boost, t_boost > 0 ? t_ours / t_boost : 0.0);
  std::printf("record with an ignored member 8M levels deep (%zu bytes): peak RSS +%ld KiB (%.3f bytes per level)\n",
              skipped_member().size(), skipped, skipped * 1024.0 / double(std::size_t(8) << 20));
  return 0;
}
