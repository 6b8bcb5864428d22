// The UI map of a large page: 5,000 accessibility nodes (a mix of buttons, links, text fields,
// headings, static text and unnamed containers, laid out on a grid) converted, ordered, summarised
// and digested as one observation does it, without OCR.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gax_browser/perception/pipeline.hpp"

namespace {

std::vector<gax_browser::A11yNode> page(int n) {
  static const char* roles[] = {"button", "link", "textbox", "heading", "StaticText", "generic", "listitem", "img"};
  std::vector<gax_browser::A11yNode> nodes;
  nodes.reserve(n);
  for (int i = 0; i < n; ++i) {
    gax_browser::A11yNode node;
    node.id = "ax_" + std::to_string(i);
    node.role = roles[i % 8];
    if (i % 8 != 5) node.name = "Item " + std::to_string(i) + (i % 13 == 0 ? " close" : "");
    node.bounds = {static_cast<double>((i * 37) % 1200), static_cast<double>(i / 10 * 24), 80, 20};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void ui_map_5000(benchmark::State& state) {
  auto nodes = page(static_cast<int>(state.range(0)));
  gax_browser::perception::VisionPerceptionPipeline pipeline(nullptr, "/tmp");
  for (auto _ : state) {
    auto map = pipeline.perceive({}, nodes, "http://bench.test/", {1280, 720}, {});
    benchmark::DoNotOptimize(map->format_summary());
    benchmark::DoNotOptimize(map->content_hash);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ui_map_5000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
