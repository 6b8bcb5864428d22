#include "gax_local/fetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_base/file_env.hpp"
#include "gax_inference/engine/tls_client.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/readiness.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/crash_child.hpp"
#include "gax_testing/loopback_tls.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
namespace ev = download_event;
using namespace gax_local::testing;

struct Fixture {
  StubHub hub;
  gax_testing::TempDir d;
  std::shared_ptr<gax_testing::ManualClock> clock = std::make_shared<gax_testing::ManualClock>();
  gax_services::Services services = gax_services::test_services(
      {.clock = clock, .home = d / "home", .env = {{"HF_HUB_CACHE", d.str("hub")}, {"HF_ENDPOINT", hub.url()}}});
  ModelFetcher fetcher{services, FetchSettings{.listing_host = hub.url()}};
  std::vector<DownloadEvent> events;
  UnifiedRegistry reg{d / "models", d / "state", {}};

  Fixture() {
    reg.progress = ProgressSink([this](const DownloadEvent& e) { events.push_back(e); });
  }
  std::expected<fs::path, InferenceError> ensure(const std::string& id) {
    return gax_async::block_on(fetcher.ensure_local(reg, id));
  }
  std::string provenance() { return gax_testing::read_file(provenance_path(d / "state")); }
};

ModelSchema gguf(std::string id, std::string name, std::string repo, std::string tokenizer_repo) {
  auto r = row_with(std::move(id), std::move(name),
                    gax_inference::source::Local{std::move(repo), "q4.gguf", std::move(tokenizer_repo)});
  return r;
}

TEST(Fetch, GgufRowFetchesBothFilesWithEventsAndProvenanceThenReuses) {
  Fixture f;
  f.hub.put("org/weights", "q4.gguf", "GGUF-bytes");
  f.hub.put("org/tok", "tokenizer.json", "{}");
  auto row = gguf("org/model", "Model", "org/weights", "org/tok");
  row.cost.size_mb = 1;
  f.reg.insert(row);
  auto dir = f.ensure("model");  // by name, ignoring case
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, f.d / "models" / "Model");
  EXPECT_TRUE(fs::is_symlink(*dir / "model.gguf"));
  EXPECT_EQ(gax_testing::read_file(*dir / "model.gguf"), "GGUF-bytes");
  EXPECT_EQ(f.events,
            (std::vector<DownloadEvent>{ev::Started{1, "Model"}, ev::FileStarted{1, 2, 1, "model weights"},
                                        ev::FileFinished{"model weights"}, ev::FileStarted{2, 2, 0, "tokenizer"},
                                        ev::FileFinished{"tokenizer"}, ev::Finished{"Model"}}));
  const auto lines = f.provenance();
  EXPECT_NE(lines.find(R"("model_id":"org/model","repo":"org/tok")"), std::string::npos) << lines;
  EXPECT_NE(
      lines.find(R"("repo":"org/weights","revision":"0123456789abcdef0123456789abcdef01234567","files":["q4.gguf"])"),
      std::string::npos)
      << lines;
  // Present now: reused with no event, no request and no provenance line.
  f.events.clear();
  const int gets = f.hub.total_gets();
  ASSERT_TRUE(f.ensure("org/model").has_value());
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.hub.total_gets(), gets);
  EXPECT_EQ(f.provenance(), lines);
}

TEST(Fetch, RefusalsAndFailuresTable) {
  Fixture f;
  f.d.write("models/NoRepo/model.gguf", "w");
  f.reg.insert(gguf("no-repo", "NoRepo", "", ""));
  f.reg.insert(gguf("bare", "Bare", "", ""));
  f.reg.insert(remote_row("remote", "KEY"));
  auto huge = gguf("huge", "Huge", "org/w", "org/t");
  huge.cost.size_mb = UINT64_MAX - 4096;
  f.reg.insert(huge);
  f.reg.insert(gguf("gone", "Gone", "org/absent", "org/absent"));
  struct Case {
    const char* id;
    std::string error;
    std::vector<std::string> event_kinds;
  };
  const auto models = (f.d / "models").string();
  const std::vector<Case> cases = {
      {"nowhere", "model not found: nowhere", {}},
      {"no-repo",
       "inference failed: NoRepo: discovered on disk at " + models +
           "/NoRepo but not loadable — the GGUF backend reads `model.gguf` and `tokenizer.json` from the model "
           "directory, and this one is missing tokenizer.json. Rename the weight file to `model.gguf` and add the "
           "tokenizer, or register the model against its HuggingFace repo so GAX can fetch both.",
       {"started", "failed"}},
      {"bare", "missing model.gguf and tokenizer.json.", {"started", "failed"}},
      {"remote", "inference failed: model remote is not local", {"started", "failed"}},
      {"huge", "model download failed: not enough disk space: need ~", {"failed"}},
      {"gone", "model download failed: q4.gguf: 404 Not Found", {"started", "file", "failed"}},
  };
  for (const auto& c : cases) {
    f.events.clear();
    auto r = f.ensure(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.id << ": " << r.error().message();
    std::vector<std::string> kinds;
    for (const auto& e : f.events)
      kinds.push_back(std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ev::Started>) return "started";
            if constexpr (std::is_same_v<T, ev::Failed>) return "failed";
            if constexpr (std::is_same_v<T, ev::Finished>) return "finished";
            return "file";
          },
          e));
    EXPECT_EQ(kinds, c.event_kinds) << c.id;
    if (!f.events.empty() && std::holds_alternative<ev::Failed>(f.events.back())) {
      EXPECT_EQ(std::get<ev::Failed>(f.events.back()).message.find("not enough disk space") == 0,
                std::string(c.id) == "huge");
    }
  }
}

TEST(Fetch, ShardedMlxWeightsFetchEachMissingShardOnce) {
  Fixture f;
  f.hub.put("org/mlx", "config.json", "{}");
  f.hub.put("org/mlx", "tokenizer.json", "{}");
  f.hub.put("org/mlx", "model.safetensors.index.json",
            R"({"weight_map":{"a":"s1.safetensors","b":"s2.safetensors","c":"s2.safetensors","d":"s3.safetensors"}})");
  for (auto s : {"s1", "s2", "s3"}) f.hub.put("org/mlx", std::string(s) + ".safetensors", std::string("w-") + s);
  f.d.write("models/Mlx/s1.safetensors", "already here");
  f.reg.insert(mlx_row("mlx", "Mlx", "org/mlx"));
  auto dir = f.ensure("mlx");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  std::vector<DownloadEvent> shards;
  for (const auto& e : f.events)
    if (auto* fs_ = std::get_if<ev::FileStarted>(&e); fs_ && fs_->file.starts_with("weights part")) shards.push_back(e);
  EXPECT_EQ(shards, (std::vector<DownloadEvent>{ev::FileStarted{2, 3, 0, "weights part 2"},
                                                ev::FileStarted{3, 3, 0, "weights part 3"}}));
  EXPECT_EQ(f.hub.gets("org/mlx", "s2.safetensors"), 1);
  EXPECT_EQ(f.hub.gets("org/mlx", "s1.safetensors"), 0);
  EXPECT_TRUE(mlx_layout_complete(false, *dir));
  EXPECT_TRUE(std::holds_alternative<ev::Finished>(f.events.back()));
}

TEST(Fetch, MissingShardAfterPullTellsTheUserToResume) {
  Fixture f;
  f.hub.put("org/mlx", "config.json", "{}");
  f.hub.put("org/mlx", "model.safetensors.index.json", R"({"weight_map":{"a":"s1.safetensors"}})");
  f.reg.insert(mlx_row("mlx", "Mlx", "org/mlx"));
  auto r = f.ensure("mlx");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "model download failed: s1.safetensors: 404 Not Found");
  // A shard named outside the model directory is never fetched there; the pull then reports it.
  f.hub.put("org/evil", "config.json", "{}");
  f.hub.put("org/evil", "model.safetensors.index.json",
            R"({"weight_map":{"a":"s1.safetensors","b":"../evil.safetensors"}})");
  f.hub.put("org/evil", "s1.safetensors", "w");
  f.hub.put("org/evil", "../evil.safetensors", "w");
  f.reg.insert(mlx_row("evil", "Evil", "org/evil"));
  auto evil = f.ensure("evil");
  ASSERT_FALSE(evil.has_value());
  EXPECT_EQ(evil.error().message(),
            "model download failed: Evil: pull finished but 1 weight shard(s) are still missing: ../evil.safetensors. "
            "The download was interrupted; re-run the pull to resume it.");
  EXPECT_FALSE(fs::exists(f.d / "models" / "evil.safetensors"));
}

TEST(Fetch, DiffusersSnapshotByListing) {
  Fixture f;
  f.hub.listing("org/diff", R"({"siblings":[{"rfilename":"README.md"},{"rfilename":".gitattributes"},
      {"rfilename":"NOTES.MD"},{"rfilename":"guide.mdx"},{"rfilename":"transformer/diffusion.safetensors"},
      {"rfilename":"/etc/passwd"},{"rfilename":"a/../../x"}],"other":1})");
  f.hub.put("org/diff", "guide.mdx", "guide");
  f.hub.put("org/diff", "transformer/diffusion.safetensors", "weights");
  auto row = mlx_row("diff", "Diff", "org/diff");
  row.capabilities = {gax_inference::ModelCapability::ImageGeneration};
  f.reg.insert(row);
  auto dir = f.ensure("diff");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_TRUE(cache_file_usable(*dir / "transformer/diffusion.safetensors"));
  EXPECT_TRUE(cache_file_usable(*dir / "guide.mdx"));
  EXPECT_EQ(f.hub.total_gets(), 2);

  f.hub.listing("org/none", R"({"siblings":[{"rfilename":"README.md"},{"rfilename":".hidden"}]})");
  f.hub.listing("org/bad", "not json");
  f.hub.listing("org/wrong", R"({"siblings":[{"name":"x"}]})");
  struct Case {
    const char* repo;
    std::string error;
  };
  for (const Case& c :
       {Case{"org/none", "model download failed: org/none: repo lists no downloadable files"},
        Case{"org/bad", "model download failed: parse org/bad file list: "},
        Case{"org/wrong", "model download failed: parse org/wrong file list: missing field `rfilename`"},
        Case{"org/unlisted", "model download failed: list org/unlisted: 404 Not Found"}}) {
    auto r = mlx_row(c.repo, c.repo, c.repo);
    r.capabilities = {gax_inference::ModelCapability::ImageGeneration};
    f.reg.insert(r);
    auto got = f.ensure(c.repo);
    ASSERT_FALSE(got.has_value()) << c.repo;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

TEST(Fetch, TwoConcurrentFetchesOfOneModelDownloadOnce) {
  Fixture f;
  f.hub.put("org/w", "q4.gguf", std::string(1 << 20, 'q'));
  f.hub.put("org/t", "tokenizer.json", "{}");
  f.reg.insert(gguf("m", "M", "org/w", "org/t"));
  auto a = std::async(std::launch::async, [&] { return f.ensure("m"); });
  auto b = std::async(std::launch::async, [&] { return f.ensure("m"); });
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(f.hub.gets("org/w", "q4.gguf"), 1);
}

// The other process of the two-process fetch: the same model from the same hub into the same
// folders, reported once its files are in place.
TEST(FetchChild, FetchTheSharedModel) {
  const char* root = gax_testing::crash_child_env("GAX_FETCH_ROOT");
  const char* url = gax_testing::crash_child_env("GAX_HUB_URL");
  if (!root || !url) GTEST_SKIP() << "run by Fetch.TwoProcessesFetchingOneModelDownloadOnce";
  const fs::path r(root);
  auto services = gax_services::test_services({.clock = std::make_shared<gax_testing::ManualClock>(),
                                               .home = r / "home",
                                               .env = {{"HF_HUB_CACHE", (r / "hub").string()}, {"HF_ENDPOINT", url}}});
  ModelFetcher fetcher(services);
  UnifiedRegistry reg(r / "models", r / "state", {gguf("m", "M", "org/w", "org/t")});
  gax_testing::crash_report("READY");
  auto dir = gax_async::block_on(fetcher.ensure_local(reg, "m"));
  if (!dir || !cache_file_usable(*dir / "model.gguf")) gax_testing::crash_fail("fetch failed", 1);
  gax_testing::crash_report("fetched 1");
  for (;;) ::pause();
}

TEST(Fetch, TwoProcessesFetchingOneModelDownloadOnce) {
  Fixture f;
  f.hub.put("org/w", "q4.gguf", std::string(8 << 20, 'q'));
  f.hub.put("org/t", "tokenizer.json", "{}");
  f.reg.insert(gguf("m", "M", "org/w", "org/t"));
  gax_testing::CrashChildResult child;
  std::thread other([&] {
    child = gax_testing::run_crash_child("FetchChild.FetchTheSharedModel",
                                         {{"GAX_FETCH_ROOT", f.d.str("")}, {"GAX_HUB_URL", f.hub.url()}},
                                         std::chrono::milliseconds(1), 2);
  });
  auto here = f.ensure("m");
  other.join();
  ASSERT_TRUE(here.has_value()) << here.error().message();
  ASSERT_EQ(child.acked, std::vector<std::string>{"fetched 1"}) << child.error;
  EXPECT_EQ(f.hub.gets("org/w", "q4.gguf"), 1);
  EXPECT_EQ(gax_testing::read_file(f.d / "models/M/model.gguf").size(), 8u << 20);
}

TEST(Fetch, DownloadsTrustTheStoreTheEnvironmentNamesAndDegradeWhenItCannotBeLoaded) {
  gax_testing::LoopbackTlsServer server;
  gax_testing::TempDir d;
  const auto ca = d.write("private-ca.pem", server.ca_pem()).string();
  auto listing_with_store = [&](const std::string& store) {
    auto services = gax_services::test_services({.clock = std::make_shared<gax_testing::ManualClock>(),
                                                 .home = d / "home",
                                                 .env = {{"HF_HUB_CACHE", d.str("hub")}, {"SSL_CERT_FILE", store}}});
    ModelFetcher fetcher{services, FetchSettings{.listing_host = server.url()}};
    FetchNotes notes;
    return gax_async::block_on(fetcher.download_repo_snapshot("org/repo", d / "out", ProgressSink(), notes));
  };
  // The store names the private authority: the listing request reaches the server (whose reply
  // is no listing).
  auto trusted = listing_with_store(ca);
  ASSERT_FALSE(trusted);
  EXPECT_NE(trusted.error().message().find("parse org/repo file list"), std::string::npos) << trusted.error().message();
  EXPECT_EQ(server.answered(), 1);
  // An unreadable store: the client is still built, on the built-in public roots only, which
  // refuse the private authority; the download site has had its warning.
  auto degraded = listing_with_store((d / "missing.pem").string());
  ASSERT_FALSE(degraded);
  EXPECT_TRUE(degraded.error().message().starts_with("model download failed: list org/repo: "))
      << degraded.error().message();
  EXPECT_EQ(server.answered(), 1);
  EXPECT_TRUE(gax_inference::tls_client::MODEL_DOWNLOAD.reported.load());
}

TEST(Install, ReplacesUnusableDestinationsWithLinks) {
  gax_testing::TempDir d;
  auto cached = d.write("cache/blob", "data");
  d.write("model/empty", "");
  fs::create_symlink(d / "nowhere", d / "model" / "dangling");
  for (auto name : {"empty", "dangling", "fresh"}) {
    ASSERT_TRUE(install_fetched_file(*gax_base::FileEnv::real(), cached, d / "model" / name).has_value()) << name;
    EXPECT_EQ(fs::read_symlink(d / "model" / name), cached) << name;
  }
  d.write("model/dir/inside", "x");
  auto r = install_fetched_file(*gax_base::FileEnv::real(), cached, d / "model" / "dir");
  // A usable destination is kept; a non-empty directory cannot be replaced.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("model download failed: remove unusable destination "));
}

}  // namespace
}  // namespace gax_local
