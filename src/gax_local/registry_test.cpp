#include "gax_local/registry.hpp"

#include <gtest/gtest.h>

#include "gax_inference/builtin_catalog.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

using namespace gax_local::testing;
using gax_inference::ApiProtocol;

std::vector<std::string> ids(const std::vector<const ModelSchema*>& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows) out.push_back(r->id);
  return out;
}

TEST(RegistryLookup, GetIsByIdAndFindByNameIgnoresAsciiCaseOnly) {
  UnifiedRegistry reg("/m", "/s", {gguf_row("org/embed", "Qwen3-Embedding"), gguf_row("named-like-id", "org/embed")});
  ASSERT_NE(reg.find_by_name("QWEN3-EMBEDDING"), nullptr);
  EXPECT_EQ(reg.find_by_name("QWEN3-EMBEDDING")->id, "org/embed");
  EXPECT_EQ(reg.get("Qwen3-Embedding"), nullptr);  // a name is not an id
  // An id matches by name only when some row is named like it.
  ASSERT_NE(reg.find_by_name("org/embed"), nullptr);
  EXPECT_EQ(reg.find_by_name("org/embed")->id, "named-like-id");
  EXPECT_EQ(reg.find_by_name("Qwen3-Embeddin"), nullptr);
  EXPECT_EQ(reg.resolve("qwen3-embedding")->id, "org/embed");
}

TEST(RegistryLookup, ListSortsByIdBytesWithPrefixFirst) {
  UnifiedRegistry reg("/m", "/s", {gguf_row("b", "b"), gguf_row("a/x", "ax"), gguf_row("a", "a"), gguf_row("B", "B")});
  EXPECT_EQ(ids(reg.list()), (std::vector<std::string>{"B", "a", "a/x", "b"}));
}

TEST(RegistryQuery, FilterConditionsTable) {
  auto remote = remote_row("remote", "K");
  remote.cost.size_mb = 5000;
  remote.tags = {"fast", "chat"};
  remote.performance.latency_p50_ms = 300;
  remote.cost.output_per_mtok = 2.0;
  auto mlx = mlx_row("mlx", "mlx", "org/mlx");
  mlx.cost.size_mb = 5000;
  auto unsized = mlx_row("unsized", "unsized", "org/u");
  auto nan_price = remote_row("nan", "K");
  nan_price.cost.output_per_mtok = std::nan("");
  nan_price.tags = {"fast"};
  UnifiedRegistry reg("/m", "/s", {remote, mlx, unsized, nan_price});
  gax_home::MapEnv env;

  struct Case {
    const char* name;
    ModelFilter filter;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"size applies to device-local rows only", ModelFilter{.max_size_mb = 1000}, {"nan", "remote", "unsized"}});
  cases.push_back({"tags drop untagged rows", ModelFilter{.tags = {"fast"}}, {"nan", "remote"}});
  cases.push_back({"every tag must match", ModelFilter{.tags = {"fast", "chat"}}, {"remote"}});
  cases.push_back({"latency", ModelFilter{.max_latency_ms = 100}, {"mlx", "nan", "unsized"}});
  cases.push_back({"NaN price is not rejected", ModelFilter{.max_output_price = 1.0}, {"mlx", "nan", "unsized"}});
  cases.push_back({"provider is case-sensitive", ModelFilter{.provider = "Example"}, {}});
  cases.push_back({"provider", ModelFilter{.provider = "example"}, {"nan", "remote"}});
  cases.push_back({"local only", ModelFilter{.local_only = true}, {"mlx", "unsized"}});
  for (const auto& c : cases) EXPECT_EQ(ids(reg.query(c.filter, env)), c.expected) << c.name;
}

TEST(RegistryQuery, AvailableOnlyNeedsAnOpenRouterCredentialSource) {
  auto router = remote_row("router", "", ApiProtocol::OpenRouter);
  router.available = true;
  auto plain = remote_row("plain", "K");
  plain.available = true;
  UnifiedRegistry reg("/m", "/s", {router, plain});
  gax_home::MapEnv env;
  gax_inference::remember_openrouter_credential_source(std::nullopt);
  EXPECT_EQ(ids(reg.query(ModelFilter{.available_only = true}, env)), std::vector<std::string>{"plain"});
  env.set("OPENROUTER_API_KEY", "sk-x");
  EXPECT_EQ(ids(reg.query(ModelFilter{.available_only = true}, env)), (std::vector<std::string>{"plain", "router"}));
}

TEST(RegistryQuery, ByCapabilityIgnoresAvailability) {
  auto a = gguf_row("a", "a");
  a.capabilities = {ModelCapability::Embed};
  auto b = gguf_row("b", "b");
  UnifiedRegistry reg("/m", "/s", {a, b});
  EXPECT_EQ(ids(reg.query_by_capability(ModelCapability::Embed)), std::vector<std::string>{"a"});
}

TEST(RegistryEdit, UnregisterRemovesRowAndDiscoveryMark) {
  UnifiedRegistry reg("/m", "/s", {gguf_row("a", "a")});
  reg.auto_discovered = {"a", "ghost"};
  EXPECT_FALSE(reg.unregister("nope").has_value());
  auto removed = reg.unregister("a");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->id, "a");
  EXPECT_EQ(reg.get("a"), nullptr);
  EXPECT_EQ(reg.auto_discovered, std::set<std::string>{"ghost"});
}

TEST(RegistryEdit, PruneDropsOnlyVanishedAutoDiscoveredRows) {
  gax_testing::TempDir dir;
  dir.mkdir("models/kept");
  dir.write("models/file-not-dir", "x");
  UnifiedRegistry reg(dir / "models", dir / "state",
                      {gguf_row("kept", "kept"), gguf_row("gone", "gone"), gguf_row("catalogue", "gone"),
                       gguf_row("file", "file-not-dir")});
  reg.auto_discovered = {"kept", "gone", "file", "rowless"};
  reg.prune_missing_on_disk_models();
  EXPECT_NE(reg.get("kept"), nullptr);
  EXPECT_EQ(reg.get("gone"), nullptr);
  EXPECT_EQ(reg.get("file"), nullptr);
  EXPECT_NE(reg.get("catalogue"), nullptr);  // not discovered: never pruned
  EXPECT_EQ(reg.auto_discovered, std::set<std::string>{"kept"});
}

TEST(RegistryCopy, CopiesAreIndependentAndShareTheProgressSink) {
  int calls = 0;
  UnifiedRegistry reg("/m", "/s", gax_inference::builtin_catalog());
  reg.progress = ProgressSink([&](const DownloadEvent&) { ++calls; });
  UnifiedRegistry copy = reg;
  ASSERT_FALSE(copy.models.empty());
  const auto first = copy.models.begin()->first;
  copy.unregister(first);
  EXPECT_NE(reg.get(first), nullptr);
  copy.progress.emit(download_event::Finished{"m"});
  EXPECT_EQ(calls, 1);
}

TEST(Progress, EmitWithoutCallbackIsDropped) {
  ProgressSink none;
  EXPECT_FALSE(none.has_callback());
  none.emit(download_event::Failed{"x"});
  std::vector<DownloadEvent> seen;
  ProgressSink sink([&](const DownloadEvent& e) { seen.push_back(e); });
  ProgressSink clone = sink;
  clone.emit(download_event::FileStarted{1, 2, 30, "model weights"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<download_event::FileStarted>(seen[0]).file, "model weights");
}

}  // namespace
}  // namespace gax_local
