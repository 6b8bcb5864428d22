// Memory retrieval: personalised PageRank over the memory graph (with its propagation arrays cached,
// and right after a change to the graph), seed selection plus PageRank, and full context assembly,
// on synthetic graphs of 1,000, 10,000 and 50,000 nodes. The PageRank counters show the sweeps a
// call ran and whether it met its stop rule before the sweep limit.
//
// The peers are igraph's PRPACK, a numpy power iteration with the same rules and networkx, on the
// same graphs: run bench/memory_retrieval_compare.py, which calls this binary with --export=FILE
// to get the graphs, this side's timings, sweeps and rankings, then times the peers in the same run
// and prints the speed ratios and how far the top results agree.
#include "gax_memory/engine.hpp"
#include "gax_memory/log.hpp"
#include "gax_memory/test_support.hpp"
#include "gax_memory/text.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace gax_memory;

constexpr const char* kQuery = "invoice rate deadline for the billing database";

// The tests' configuration, with a larger budget, window and clusters, and the usage and
// exploration terms on.
RoderorConfig bench_config() {
  RoderorConfig c = gax_memory::testing::test_config();
  c.context_token_budget = 8000;
  c.summary_promotion_trigger = 1.5;
  c.environment_limit = 10;
  c.token_divisor_structured = 1.5;
  c.conversation_keep_recent = 10;
  c.max_cluster_size = 8;
  c.window_reserve_tokens = 2000;
  c.window_fraction = 0.5;
  c.usage_weight = 0.1;
  c.exploration = 0.5;
  return c;
}

// Facts over a fixed vocabulary with same-key, dependency and supersession links, a conversation
// chain and a few skills; deterministic for a given size.
std::unique_ptr<RoderorEngine> build_engine(std::size_t nodes) {
  auto engine = std::make_unique<RoderorEngine>(bench_config(), gax_base::system_clock());
  std::mt19937 rng(42);
  std::vector<std::string> vocab = {"invoice",  "rate",   "deadline", "billing", "database", "deploy", "server",
                                    "customer", "budget", "report",   "query",   "cache",    "error",  "release",
                                    "contract", "vendor", "schedule", "payment", "refund",   "ticket", "policy"};
  for (int i = 0; i < 2000; ++i) vocab.push_back("term" + std::to_string(i));
  auto word = [&] { return vocab[std::uniform_int_distribution<std::size_t>(0, vocab.size() - 1)(rng)]; };
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const std::size_t turns = nodes / 10;
  const std::size_t skills = nodes / 50;
  const std::size_t facts = nodes - turns - 2 * skills;
  std::vector<std::string> ids;
  const auto base = gax_base::now_utc() - std::chrono::hours(24 * 30);
  for (std::size_t i = 0; i < facts; ++i) {
    std::string content;
    for (int w = 0; w < 10; ++w) content += word() + " ";
    const std::string key = "key" + std::to_string(i % (facts / 4 + 1));
    std::vector<std::string> deps;
    if (!ids.empty() && coin(rng) < 0.3)
      deps.push_back(ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)]);
    std::optional<std::string> supersedes;
    if (!ids.empty() && coin(rng) < 0.05)
      supersedes = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
    const std::string id = "f" + std::to_string(i);
    engine->ingest_fact(id, key, content, "bench", "user", base + std::chrono::seconds(i), "global", supersedes,
                        std::move(deps), coin(rng) < 0.01);
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < skills; ++i) {
    SkillTrigger trigger{"", "", {word(), word()}, std::nullopt};
    engine->ingest_skill_full("skill" + std::to_string(i), "run " + word(), "linux", trigger, "handles " + word(),
                              i % 3 == 0 ? SkillScope::global() : SkillScope::of_domain("billing"), "", std::nullopt,
                              {ids[i % ids.size()]}, {ids[(i * 7) % ids.size()]});
  }
  for (std::size_t i = 0; i < turns; ++i) {
    MemNode t;
    t.key = i % 2 ? "assistant" : "user";
    t.content = "we talked about " + word() + " and " + word();
    t.kind = MemKind::Turn;
    t.layer = layer::kConversation;
    t.content_type = content_type::kProse;
    t.ts = base + std::chrono::seconds(facts + i);
    engine->graph.insert(std::move(t));
  }
  return engine;
}

struct Fixture {
  std::unique_ptr<RoderorEngine> engine;
  std::vector<NodeIndex> seeds;
  std::vector<float> weights;
};

Fixture& fixture(std::size_t nodes) {
  static std::map<std::size_t, Fixture> cache;
  auto it = cache.find(nodes);
  if (it == cache.end()) {
    Fixture f{build_engine(nodes), {}, {}};
    std::tie(f.seeds, f.weights) = f.engine->graph.find_seeds_weighted(kQuery, 5);
    it = cache.emplace(nodes, std::move(f)).first;
  }
  return it->second;
}

// Repeated retrieval on an unchanged graph: the propagation arrays come from the cache.
void BM_PersonalisedPageRank(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  PprStats stats;
  for (auto _ : state) {
    auto hits = f.engine->graph.retrieve_ppr_inner(f.seeds, &f.weights, 0.5f, 50, true, &stats);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["edges"] = static_cast<double>(f.engine->graph.edge_count());
  state.counters["iterations"] = stats.iterations;
  state.counters["converged"] = stats.converged ? 1 : 0;
}

// Retrieval right after the graph changed: every call rebuilds the propagation arrays.
void BM_PersonalisedPageRankAfterChange(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  auto& g = f.engine->graph.graph;
  EdgeIndex any_edge = 0;
  while (!g.contains_edge(any_edge)) ++any_edge;
  PprStats stats;
  for (auto _ : state) {
    g.edge(any_edge);  // handing out an edge for change moves the graph's version
    auto hits = f.engine->graph.retrieve_ppr_inner(f.seeds, &f.weights, 0.5f, 50, true, &stats);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["iterations"] = stats.iterations;
}

void BM_SeedsAndPageRank(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto [seeds, weights] = f.engine->graph.find_seeds_weighted(kQuery, 5);
    auto hits = f.engine->graph.retrieve_ppr_inner(seeds, &weights, 0.5f, 50, true);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_AssembleContextFull(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ctx = f.engine->assemble_context_now(kQuery, std::nullopt, ContextMode::Full, std::nullopt, false);
    benchmark::DoNotOptimize(ctx);
  }
}

void BM_AssembleContextFast(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ctx = f.engine->assemble_context_now(kQuery, std::nullopt, ContextMode::Fast, std::nullopt, false);
    benchmark::DoNotOptimize(ctx);
  }
}

BENCHMARK(BM_PersonalisedPageRank)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonalisedPageRankAfterChange)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeedsAndPageRank)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleContextFull)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleContextFast)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The teleport vector exactly as retrieval builds it: normalised seed weights, capped once at 0.4.
std::map<NodeIndex, double> teleport(const Fixture& f) {
  std::map<NodeIndex, float> p;
  float total = 0.0f;
  for (std::size_t k = 0; k < f.seeds.size(); ++k) {
    p[f.seeds[k]] = f.weights[k];
    total += f.weights[k];
  }
  bool capped = false;
  for (auto& [n, v] : p) {
    v /= total;
    if (v > 0.4f) {
      v = 0.4f;
      capped = true;
    }
  }
  float sum = 0.0f;
  for (auto& [n, v] : p) sum += v;
  std::map<NodeIndex, double> out;
  for (auto& [n, v] : p) out[n] = capped ? v / sum : v;
  return out;
}

// One JSON line per graph size for the comparison script.
int export_graphs(const char* path) {
  std::ofstream out(path);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  for (std::size_t nodes : {1000u, 10000u, 50000u}) {
    auto& f = fixture(nodes);
    const auto& g = f.engine->graph;
    std::vector<double> times;
    std::vector<RetrievalHit> hits;
    PprStats stats;
    for (int i = 0; i < 15; ++i) {
      const auto start = std::chrono::steady_clock::now();
      hits = g.retrieve_ppr_inner(f.seeds, &f.weights, 0.5f, 1u << 30, false, &stats);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // The same call right after a change to the graph, which rebuilds the propagation arrays.
    std::vector<double> cold;
    EdgeIndex any_edge = 0;
    while (!g.graph.contains_edge(any_edge)) ++any_edge;
    for (int i = 0; i < 15; ++i) {
      f.engine->graph.graph.edge(any_edge);  // moves the graph's version
      const auto start = std::chrono::steady_clock::now();
      auto again = g.retrieve_ppr_inner(f.seeds, &f.weights, 0.5f, 1u << 30, false);
      cold.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(again);
    }
    std::sort(cold.begin(), cold.end());
    out << "{\"nodes\":" << g.node_count() << ",\"damping\":0.5,\"max_iter\":30,\"cpp_ms\":" << times[times.size() / 2]
        << ",\"cpp_cold_ms\":" << cold[cold.size() / 2] << ",\"cpp_iterations\":" << stats.iterations
        << ",\"cpp_converged\":" << (stats.converged ? "true" : "false");
    out << ",\"teleport\":{";
    bool first = true;
    for (const auto& [n, v] : teleport(f)) {
      out << (first ? "" : ",") << "\"" << n << "\":" << v;
      first = false;
    }
    out << "},\"dead\":[";
    first = true;
    for (NodeIndex i = 0; i < g.graph.node_bound(); ++i) {
      const MemNode* node = g.node(i);
      if (node && is_dead_kind(node->kind)) {
        out << (first ? "" : ",") << i;
        first = false;
      }
    }
    out << "],\"top\":[";
    for (std::size_t k = 0; k < hits.size() && k < 50; ++k) out << (k ? "," : "") << hits[k].node;
    out << "],\"edges\":[";
    first = true;
    for (NodeIndex v = 0; v < g.graph.node_bound(); ++v) {
      if (!g.node(v)) continue;
      g.graph.for_each_edge(v, Direction::Outgoing, [&](EdgeIndex, NodeIndex u, const MemEdge& e) {
        const double s = static_cast<double>(e.weight) * edge_kind_weight(e.kind);
        out << (first ? "" : ",") << "[" << v << "," << u << "," << s << "]";
        first = false;
        if (edge_kind_both_ways(e.kind)) out << ",[" << u << "," << v << "," << s << "]";
      });
    }
    out << "]}\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Building the fixtures ingests tens of thousands of facts; their spans would drown the results.
  gax_memory::logger(gax_base::log_target::roderor_engine)->set_level(spdlog::level::warn);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--export=", 9) == 0) return export_graphs(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
