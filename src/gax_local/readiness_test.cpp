#include "gax_local/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "gax_local/hf_cache.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
using namespace gax_local::testing;

void set_mtime(const fs::path& p, std::time_t t) {
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

TEST(UsableFile, FollowsLinksAndNeedsBytes) {
  gax_testing::TempDir d;
  auto full = d.write("full", "x");
  auto empty = d.write("empty", "");
  fs::create_symlink(full, d / "link");
  fs::create_symlink(d / "missing", d / "dangling");
  d.mkdir("dir");
  EXPECT_TRUE(cache_file_usable(full));
  EXPECT_TRUE(cache_file_usable(d / "link"));
  EXPECT_FALSE(cache_file_usable(empty));
  EXPECT_FALSE(cache_file_usable(d / "dangling"));
  EXPECT_FALSE(cache_file_usable(d / "dir"));
}

TEST(MlxLayout, ConfigAndWeightsTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    bool diffusers;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"config and single weights", {{"config.json", "{}"}, {"model.safetensors", "w"}}, false, true},
      {"empty config", {{"config.json", ""}, {"model.safetensors", "w"}}, false, false},
      {"diffusers need no config", {{"transformer/diffusion.safetensors", "w"}}, true, true},
      {"no weights", {{"config.json", "{}"}}, false, false},
      {"capital extension not counted", {{"config.json", "{}"}, {"model.SAFETENSORS", "w"}}, false, false},
      {"four levels down found", {{"config.json", "{}"}, {"a/b/c/d/w.safetensors", "w"}}, false, true},
      {"five levels down not found", {{"config.json", "{}"}, {"a/b/c/d/e/w.safetensors", "w"}}, false, false},
      {"sharded complete",
       {{"config.json", "{}"},
        {"model.safetensors.index.json", R"({"weight_map":{"a":"s1.safetensors","b":"s2.safetensors"}})"},
        {"s1.safetensors", "1"},
        {"s2.safetensors", "2"}},
       false,
       true},
      {"shard present but empty",
       {{"config.json", "{}"},
        {"model.safetensors.index.json", R"({"weight_map":{"a":"s1.safetensors"}})"},
        {"s1.safetensors", ""}},
       false,
       false},
      {"index not JSON hides single files",
       {{"config.json", "{}"}, {"model.safetensors.index.json", "nope"}, {"model.safetensors", "w"}},
       false,
       false},
      {"empty weight map",
       {{"config.json", "{}"}, {"model.safetensors.index.json", R"({"weight_map":{}})"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    gax_testing::TempDir d;
    for (const auto& [path, text] : c.files) d.write(path, text);
    EXPECT_EQ(mlx_layout_complete(c.diffusers, d.path()), c.complete) << c.name;
  }
}

TEST(MlxLayout, LinkToDirectoryIsPassedOver) {
  gax_testing::TempDir d;
  d.write("elsewhere/w.safetensors", "w");
  d.mkdir("model");
  fs::create_directory_symlink(d / "elsewhere", d / "model" / "linked");
  EXPECT_FALSE(mlx_dir_has_weights(d / "model"));
}

TEST(Shards, IndexParsing) {
  gax_testing::TempDir d;
  auto dup = d.write("dup.json", R"({"weight_map":{"a":"s2","b":"s1","c":"s2","d":3}})");
  auto arr = d.write("arr.json", R"({"weight_map":["s1"]})");
  EXPECT_EQ(sharded_weight_files(dup), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_FALSE(sharded_weight_files(arr).has_value());
  EXPECT_FALSE(sharded_weight_files(d / "absent.json").has_value());
}

TEST(Shards, MissingListsOnlyAbsentFiles) {
  gax_testing::TempDir d;
  d.write("model.safetensors.index.json", R"({"weight_map":{"a":"s1","b":"s2","c":"s3"}})");
  d.write("s1", "");  // present, even empty, is not missing
  fs::create_symlink(d / "nowhere", d / "s3");
  EXPECT_EQ(missing_weight_shards(d.path()), (std::vector<std::string>{"s2", "s3"}));
}

TEST(Flux, SecondTokenizerRequiredByName) {
  gax_testing::TempDir d;
  d.write("config.json", "{}");
  d.write("w.safetensors", "w");
  auto flux = mlx_row("flux", "Flux-1.lite-8B-MLX-Q4", "mlx-community/Flux-1.lite-8B-MLX-Q4");
  auto other = mlx_row("other", "other-name", "mlx-community/Flux-1.lite-8B-MLX-Q4");
  EXPECT_FALSE(mlx_snapshot_complete(flux, d.path()));
  EXPECT_TRUE(mlx_snapshot_complete(other, d.path()));
  EXPECT_TRUE(auxiliary_mlx_files_missing("other-name", "mlx-community/Flux-1.lite-8B-MLX-Q4", d.path()));
  EXPECT_FALSE(auxiliary_mlx_files_missing("x", "org/x", d.path()));
  d.write("tokenizer_2/tokenizer.json", "");
  EXPECT_FALSE(mlx_snapshot_complete(flux, d.path()));
  d.write("tokenizer_2/tokenizer.json", "{}");
  EXPECT_TRUE(mlx_snapshot_complete(flux, d.path()));
  EXPECT_FALSE(auxiliary_mlx_files_missing("Flux-1.lite-8B-MLX-Q4", "", d.path()));
}

TEST(Snapshots, RefsMainWinsWhenReadyElseNewest) {
  gax_testing::TempDir d;
  auto repo = d / "models--org--m";
  d.write("models--org--m/snapshots/old/config.json", "{}");
  d.write("models--org--m/snapshots/new/model.safetensors", "w");
  d.mkdir("models--org--m/snapshots/notready");
  set_mtime(repo / "snapshots" / "old", 1000);
  set_mtime(repo / "snapshots" / "new", 2000);
  set_mtime(repo / "snapshots" / "notready", 3000);
  EXPECT_EQ(latest_huggingface_repo_snapshot_in(repo), repo / "snapshots" / "new");
  d.write("models--org--m/refs/main", "old\n");
  EXPECT_EQ(latest_huggingface_repo_snapshot_in(repo), repo / "snapshots" / "old");
  d.write("models--org--m/refs/main", "missing");
  EXPECT_EQ(latest_huggingface_repo_snapshot_in(repo), repo / "snapshots" / "new");
}

TEST(Snapshots, EmptyCacheGivesNothingAndLinkCyclesEnd) {
  gax_testing::TempDir d;
  d.mkdir("models--org--m/snapshots");
  EXPECT_FALSE(latest_huggingface_repo_snapshot_in(d / "models--org--m").has_value());
  d.mkdir("cyc/a");
  fs::create_directory_symlink(d / "cyc", d / "cyc" / "a" / "back");
  EXPECT_FALSE(snapshot_contains_ext(d / "cyc"));
  d.write("cyc/a/W.SafeTensors", "w");
  EXPECT_TRUE(snapshot_contains_ext(d / "cyc"));
}

TEST(ReadyWithoutDownload, BySource) {
  gax_testing::TempDir d;
  gax_home::MapEnv env({{"HF_HUB_CACHE", (d / "hub").string()}});
  FakeProbes probes;
  probes.whisper_cached = {"base"};
  d.write("models/full/model.gguf", "g");
  d.write("models/full/tokenizer.json", "{}");
  d.write("models/empty/model.gguf", "");
  d.write("models/empty/tokenizer.json", "{}");
  // An MLX model complete only in the hub cache.
  d.write("hub/models--org--cached/refs/main", "rev");
  d.write("hub/models--org--cached/snapshots/rev/config.json", "{}");
  d.write("hub/models--org--cached/snapshots/rev/model.safetensors", "w");
  d.write("hub/models--org--cached/snapshots/rev/tokenizer.json", "{}");
  d.write("hub/models--org--notok/snapshots/rev/config.json", "{}");
  d.write("hub/models--org--notok/snapshots/rev/model.safetensors", "w");
  UnifiedRegistry reg(
      d / "models", d / "state",
      {gguf_row("full", "full"), gguf_row("empty", "empty"), mlx_row("cached", "cached", "org/cached"),
       mlx_row("notok", "notok", "org/notok"), row_with("w", "w", gax_inference::source::WhisperCpp{"base"}),
       row_with("w2", "w2", gax_inference::source::WhisperCpp{"large"}),
       row_with("ollama", "ollama", gax_inference::source::Ollama{})});
  EXPECT_EQ(ready_without_download(reg, "full", env, probes), true);
  EXPECT_EQ(ready_without_download(reg, "EMPTY", env, probes), false);
  EXPECT_EQ(ready_without_download(reg, "cached", env, probes), true);
  EXPECT_EQ(ready_without_download(reg, "notok", env, probes), false);
  EXPECT_EQ(ready_without_download(reg, "w", env, probes), true);
  EXPECT_EQ(ready_without_download(reg, "w2", env, probes), false);
  EXPECT_EQ(ready_without_download(reg, "ollama", env, probes), true);
  EXPECT_EQ(ready_without_download(reg, "neither", env, probes), std::nullopt);
  // Weights on disk need no tokenizer; a hub override replaces the environment's cache.
  EXPECT_TRUE(
      physical_weights_ready_with_huggingface_hub(*reg.get("notok"), reg.models_dir, std::nullopt, env, probes));
  EXPECT_FALSE(
      physical_weights_ready_with_huggingface_hub(*reg.get("notok"), reg.models_dir, d / "other-hub", env, probes));
  EXPECT_FALSE(
      physical_weights_ready_with_huggingface_hub(*reg.get("empty"), reg.models_dir, std::nullopt, env, probes));
}

}  // namespace
}  // namespace gax_local
