// The model catalogue's hot paths: a snapshot of the 70 built-in rows (canonical form of each row,
// its SHA-256, the id ordering and the revision over all of them), and one adaptive routing
// decision over those rows with 1,000 outcome profiles in the tracker. Compared in the same run
// with the npm `canonicalize` package plus Node's SHA-256 doing the same snapshot (bench/node;
// `npm ci` there first). Times are CPU time of the working thread (the Node peer: its process's CPU
// time), best of several rounds. Aims: a snapshot under 200 us and at least 5x ahead of the Node pipeline;
// a routing decision under 50 us. The snapshot's two parts are timed alone as well: the rows'
// canonical texts, and SHA-256 over those bytes twice (the row digests and the revision), its floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "gax_base/hash.hpp"
#include "gax_inference/adaptive_router.hpp"
#include "gax_inference/builtin_catalog.hpp"
#include "gax_inference/catalog_identity.hpp"
#include "gax_json/json.hpp"
#include "gax_proto/canonical.hpp"

namespace {

using namespace gax_inference;

const std::vector<ModelSchema>& rows() {
  static const std::vector<ModelSchema> r = builtin_catalog();
  return r;
}

struct RoutingSetup {
  UnifiedRegistry registry;
  OutcomeTracker outcomes{gax_base::system_clock()};
  AdaptiveRouter router{AdaptiveRouterSettings{},
                        std::make_shared<SharedBreakers>(CircuitBreakerRegistry(60, 5, gax_base::system_clock())),
                        std::shared_ptr<const gax_home::Env>(std::shared_ptr<void>(), &gax_home::process_env())};
  RoutingSetup() {
    std::vector<ModelSchema> all = builtin_catalog();
    for (auto& r : all) r.available = true;
    registry = UnifiedRegistry(std::move(all));
    // 1,000 profiles: every built-in row, and other models the tracker has seen.
    std::size_t n = 0;
    for (const auto& r : registry.list()) {
      auto t = outcomes.record_start(r.id, InferenceTask::Code, "bench");
      outcomes.record_complete(t, 500 + 10 * (n % 50), 1000, 200 + n % 7);
      ++n;
    }
    for (; n < 1000; ++n) {
      auto t = outcomes.record_start("other/model-" + std::to_string(n), InferenceTask::Generate, "bench");
      outcomes.record_complete(t, 800, 100, 50);
    }
  }
};

RoutingSetup& routing() {
  static RoutingSetup s;
  return s;
}

constexpr std::string_view kPrompt =
    "Fix the failing test in the parser: the tokenizer drops the last character of a quoted string when "
    "it ends the input. Keep the public interface as it is.";

AdaptiveRoutingDecision decide() {
  RouteContext ctx;
  ctx.prompt = kPrompt;
  ctx.prompt_tokens = 40;
  ctx.max_output_tokens = 2048;
  ctx.needed_tokens = 2088;
  ctx.registry = &routing().registry;
  ctx.outcomes = &routing().outcomes;
  ctx.workload = RoutingWorkload::Interactive;
  ctx.has_tools = true;
  static const ExclusionObserver observer = [](RouterExclusion) {};
  return routing().router.route_with_exclusion_observer(ctx, observer);
}

void BM_CatalogSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ModelSchema> copy = rows();
    state.ResumeTiming();
    auto snap = CatalogSnapshot::create(std::move(copy));
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_CatalogSnapshot)->Unit(benchmark::kMicrosecond);

void BM_RouteDecision(benchmark::State& state) {
  for (auto _ : state) {
    auto d = decide();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RouteDecision)->Unit(benchmark::kMicrosecond);

// This thread's CPU time in microseconds: on a shared machine, wall time mostly measures the wait
// for a core.
double cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Best CPU microseconds per call of `job` over a few rounds.
template <class F>
double best_us(F job, int per_round) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const double start = cpu_us();
    for (int i = 0; i < per_round; ++i) job();
    best = std::min(best, (cpu_us() - start) / per_round);
  }
  return best;
}

struct NodeResult {
  std::string revision;
  double us = -1;
  std::string version;
};

// The same snapshot through the Node peer; us < 0 when it cannot be run.
NodeResult node_snapshot(const std::string& node_dir) {
  NodeResult out;
  if (!std::filesystem::exists(node_dir + "/node_modules/canonicalize")) return out;
  char path[] = "/tmp/gax_bench_catalog_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return out;
  close(fd);
  std::ofstream(path) << gax_json::to_string(rows());
  const std::string cmd = "node " + node_dir + "/catalog_snapshot.js " + path;
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
  }
  std::remove(path);
  struct Reply {
    std::string revision;
    double us = 0;
    std::string version;
  };
  const auto find = [&](std::string_view key) -> std::string {
    const std::string k = "\"" + std::string(key) + "\":";
    const auto at = text.find(k);
    if (at == std::string::npos) return {};
    std::size_t i = at + k.size();
    if (text[i] == '"') {
      const auto end = text.find('"', i + 1);
      return text.substr(i + 1, end - i - 1);
    }
    const auto end = text.find_first_of(",}", i);
    return text.substr(i, end - i);
  };
  out.revision = find("revision");
  const std::string us = find("us");
  if (!us.empty()) out.us = std::strtod(us.c_str(), nullptr);
  out.version = find("version");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto snap = CatalogSnapshot::create(rows());
  if (!snap) {
    std::fprintf(stderr, "snapshot failed: %s\n", snap.error().c_str());
    return 1;
  }
  if (decide().model_id.empty()) {
    std::fprintf(stderr, "routing chose nothing\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The snapshot takes its rows by value: the copy handed to it is timed alone and taken off.
  const double with_copy = best_us([] { benchmark::DoNotOptimize(CatalogSnapshot::create(rows())); }, 300);
  const double copy_only = best_us([] { benchmark::DoNotOptimize(std::vector<ModelSchema>(rows())); }, 300);
  const double ours = with_copy - copy_only;
  // Where the snapshot's time goes: the rows' canonical texts alone, and SHA-256 over those texts
  // twice (each row's digest and the revision read every byte of them), the floor of any snapshot.
  std::string all_text;
  const double canonical_only = best_us(
      [&] {
        all_text.clear();
        for (const auto& r : rows()) all_text += *gax_proto::canonical::canonical_json(r);
      },
      300);
  const double hash_twice = best_us(
      [&] {
        benchmark::DoNotOptimize(gax_base::sha256(all_text));
        benchmark::DoNotOptimize(gax_base::sha256(all_text));
      },
      300);
  const double route = best_us([] { benchmark::DoNotOptimize(decide()); }, 2000);
  // bench/node of the source tree: beside this binary's build/bench, or GAX_BENCH_NODE_DIR.
  const char* dir = std::getenv("GAX_BENCH_NODE_DIR");
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string node_dir =
      dir ? dir : std::filesystem::weakly_canonical(exe.parent_path() / "../../bench/node", ec).string();
  const NodeResult node = node_snapshot(node_dir);

  std::printf("\nCatalogue of %zu built-in rows, revision %s\n", rows().size(), snap->revision().c_str());
  std::printf("  snapshot (canonical rows, digests, order, revision): %8.1f us   (aim: under 200)\n", ours);
  std::printf("    of which the rows' canonical texts (%zu bytes):   %8.1f us\n", all_text.size(), canonical_only);
  std::printf("    SHA-256 over those bytes twice (row digests, revision): %5.1f us\n", hash_twice);
  std::printf("  adaptive routing decision, 1000 outcome profiles:   %8.1f us   (aim: under 50)\n", route);
  if (node.us > 0) {
    std::printf("  node canonicalize %s + crypto SHA-256 snapshot:    %8.1f us%s\n", node.version.c_str(), node.us,
                node.revision == snap->revision() ? "" : "  (its revision differs from ours)");
    std::printf("  ratio node / ours:                                   %8.2f   (aim: at least 5)\n", node.us / ours);
  } else {
    std::printf("  node peer: not measured (run `npm ci` in %s)\n", node_dir.c_str());
  }
  return 0;
}
