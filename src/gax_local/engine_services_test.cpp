// The engine's local GGUF road on the real parts of this layer: the registry services fetch from a
// loopback hub, the management store leases the model, admission books and publishes the load.
#include "gax_local/engine_services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "gax_async/runtime.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/management.hpp"
#include "gax_local/readiness.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
using namespace gax_local::testing;

class LoadedModel : public gax_inference::LocalBackend {};

// Loads whatever directory holds a usable model.gguf; the first `failures` loads fail as a torn
// weights file would.
class DirectoryLoader : public gax_inference::LocalExecution {
 public:
  int failures = 0;
  std::vector<fs::path> loaded;
  std::expected<gax_inference::LocalBackendPtr, InferenceError> load(const fs::path& dir,
                                                                     gax_inference::DeviceSetting) override {
    if (failures > 0) {
      --failures;
      return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"load weights: torn"}));
    }
    if (!cache_file_usable(dir / "model.gguf"))
      return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"no weights"}));
    loaded.push_back(dir);
    return std::make_shared<LoadedModel>();
  }
  gax_async::Task<std::expected<gax_inference::GenerationOutcome, InferenceError>> generate(
      gax_inference::LocalBackend&, gax_inference::GenerateRequest, std::uint64_t) override {
    gax_inference::GenerationOutcome o;
    o.text = "local";
    co_return o;
  }
  std::string render_chat_prompt(const gax_inference::GenerateRequest&) override { return ""; }
  std::pair<std::string, std::vector<gax_inference::ToolCall>> parse_tool_calls(std::string_view t) override {
    return {std::string(t), {}};
  }
  std::expected<std::unique_ptr<gax_inference::EmbeddingBackend>, InferenceError> load_embedding(
      const fs::path&, gax_inference::DeviceSetting) override {
    return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"none"}));
  }
};

class PlentyOfMemory : public LiveMemoryProbe {
 public:
  std::expected<std::optional<std::uint64_t>, std::string> available_mb() override {
    return std::optional<std::uint64_t>(100000);
  }
};

struct Wiring {
  StubHub hub;
  gax_testing::TempDir d;
  std::shared_ptr<gax_testing::ManualClock> clock = std::make_shared<gax_testing::ManualClock>();
  gax_services::Services services = gax_services::test_services(
      {.clock = clock, .home = d / "home", .env = {{"HF_HUB_CACHE", d.str("hub")}, {"HF_ENDPOINT", hub.url()}}});
  std::vector<ModelSchema> rows;
  std::shared_ptr<DirectoryLoader> loader = std::make_shared<DirectoryLoader>();
  std::shared_ptr<ManagementStore> store;
  std::shared_ptr<AdmissionCoordinator> admission;
  std::unique_ptr<gax_inference::InferenceEngine> engine;

  void make() {
    auto fetcher = std::make_shared<ModelFetcher>(services);
    auto probes = std::make_shared<FakeProbes>();
    auto registry_services = std::make_shared<LocalRegistryServices>(UnifiedRegistry(d / "models", d / "state", rows),
                                                                     services.env, probes, fetcher);
    store = std::make_shared<ManagementStore>(
        ManagementDirs{d / "mm/tombstones", d / "mm/operations", d / "mm/leases", d / "mm/last-used"}, clock);
    admission = AdmissionCoordinator::create(
        {.hardware = {65536}, .policy = {ResourcePolicyKind::Share80, {}}, .probe = std::make_shared<PlentyOfMemory>()});
    gax_inference::EngineParts p;
    p.config.state_dir = d / "state";
    p.config.models_dir = d / "models";
    p.registry = std::make_shared<const gax_inference::UnifiedRegistry>(rows);
    p.registry_services = registry_services;
    p.management = store;
    p.admission = admission;
    p.local = loader;
    p.files = services.files;
    p.clock = clock;
    p.env = services.env;
    engine = std::make_unique<gax_inference::InferenceEngine>(std::move(p));
  }
};

ModelSchema gguf(std::string id, std::string name) {
  auto r = row_with(std::move(id), std::move(name), gax_inference::source::Local{"org/w", "q4.gguf", "org/t"});
  r.cost.size_mb = 1;
  return r;
}

bool lease_held(const fs::path& lease) {
  const int fd = ::open(lease.c_str(), O_RDONLY | O_CLOEXEC);
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

TEST(EngineWiring, LocalModelIsLeasedAdmittedFetchedLoadedAndPublished) {
  Wiring w;
  w.hub.put("org/w", "q4.gguf", std::string(3 << 20, 'g'));
  w.hub.put("org/t", "tokenizer.json", "{}");
  w.rows = {gguf("org/m", "M")};
  w.make();
  auto reservation = w.engine->reserve_local_request(w.rows[0], 100);
  ASSERT_TRUE(reservation.has_value()) << reservation.error().message();
  EXPECT_TRUE(lease_held(w.store->lease_path("org/m")));
  EXPECT_GT(w.admission->in_flight_mb(), 0u);
  auto loaded = gax_async::block_on(w.engine->ensure_backend(w.rows[0], **reservation));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(w.loader->loaded, std::vector<fs::path>{w.d / "models" / "M"});
  EXPECT_TRUE(fs::is_symlink(w.d / "models" / "M" / "model.gguf"));
  EXPECT_EQ(w.admission->resident().count("org/m"), 1u);
  EXPECT_NE(gax_testing::read_file(w.d / "state" / "model-management" / "hf-provenance.jsonl").find(R"("repo":"org/w")"),
            std::string::npos);
  // The lease lives with the resident allocation until the model is evicted.
  reservation->reset();
  EXPECT_TRUE(lease_held(w.store->lease_path("org/m")));
  w.admission->mark_evicted("org/m");
  EXPECT_FALSE(lease_held(w.store->lease_path("org/m")));
}

TEST(EngineWiring, CorruptBlobIsPurgedAndFetchedAgainOnce) {
  Wiring w;
  const std::string weights(1 << 20, 'w');
  w.hub.put("org/w", "q4.gguf", weights);
  w.hub.put("org/t", "tokenizer.json", "{}");
  w.rows = {gguf("org/m", "M")};
  w.make();
  // The weights arrive, then their blob rots on disk before the load.
  auto dir = gax_async::block_on(
      std::dynamic_pointer_cast<LocalRegistryServices>(w.engine->parts().registry_services)->acquire_and_ensure("org/m"));
  ASSERT_TRUE(dir.has_value());
  const auto blob = fs::canonical(*dir / "model.gguf");
  fs::remove(blob);
  std::ofstream(blob) << "rotten";
  w.loader->failures = 1;
  auto reservation = w.engine->reserve_local_request(w.rows[0], 0);
  ASSERT_TRUE(reservation.has_value());
  auto loaded = gax_async::block_on(w.engine->ensure_backend(w.rows[0], **reservation));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(w.hub.gets("org/w", "q4.gguf"), 2);
  EXPECT_EQ(gax_testing::read_file(*dir / "model.gguf"), weights);
}

TEST(EngineWiring, RemovedModelIsRefusedBeforeAnyBooking) {
  Wiring w;
  w.rows = {gguf("org/m", "M")};
  w.make();
  w.d.write("mm/tombstones/" + hashed_filename("org/m"), R"({"model_id":"org/m","removal_generation":1})");
  auto r = w.engine->reserve_local_request(w.rows[0], 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "inference failed: local model org/m was removed from GAX; reinstall it before use");
  EXPECT_EQ(w.admission->in_flight_mb(), 0u);
  EXPECT_FALSE(fs::exists(w.d / "mm/leases"));
}

}  // namespace
}  // namespace gax_local

namespace gax_local {
namespace {

TEST(EngineRegistryServices, PassesKeepTheEnginesRowOrderAndDropPrunedRows) {
  gax_testing::TempDir d;
  d.mkdir("models/Kept");
  UnifiedRegistry base(d / "models", d / "state", {});
  base.auto_discovered = {"gone"};
  auto services = gax_services::test_services({.clock = std::make_shared<gax_testing::ManualClock>(), .home = d / "home"});
  LocalRegistryServices rs(base, services.env, std::make_shared<FakeProbes>(), std::make_shared<ModelFetcher>(services));
  std::vector<ModelSchema> rows = {remote_row("z", "KEY"), gguf_row("gone", "Gone"), gguf_row("a", "Kept")};
  rs.prune_missing_on_disk_models(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "z");
  EXPECT_EQ(rows[1].id, "a");
  rs.refresh_availability_with(rows, false, false, false);
  EXPECT_EQ(rows[0].id, "z");
  EXPECT_TRUE(rows[1].available);  // fetchable from its repository
  EXPECT_FALSE(rows[0].available);
}

}  // namespace
}  // namespace gax_local
