// The engine's registry views and lanes, local admission, local back-end loading, managed server
// rows and outcome persistence, each against scripted neighbours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_secrets/key_pool.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

using namespace gax_inference::testing;

// Shared setup for the tests. A test fills in rows, lanes, env or a replacement fake, then calls
// make(), which wires them all into one engine. The fakes are held by shared pointer, so scripting
// them after make() still reaches the running engine, while a changed row list or a swapped fake
// needs another make().
struct EngineFixture : ::testing::Test {
  gax_testing::TempDir dir;
  std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<FakeAdmission> admission = std::make_shared<FakeAdmission>();
  std::shared_ptr<FakeManagement> management = std::make_shared<FakeManagement>();
  std::shared_ptr<FakeRegistryServices> registry_services = std::make_shared<FakeRegistryServices>();
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::shared_ptr<gax_base::FileEnv> files = gax_testing::FaultFileEnv::make();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  // The pool a remote back-end would lease from, its one variable set.
  std::shared_ptr<gax_secrets::KeyPool> key_pool = std::make_shared<gax_secrets::KeyPool>(
      [](const std::string& name) -> std::optional<std::string> {
        // One name resolves and all others come back empty, so a lease can only succeed for an
        // endpoint registered under this variable. The value is also what the persistence test
        // searches for in the saved statistics.
        if (name == "OPENAI_API_KEY") return "sk-test";
        return std::nullopt;
      },
      clock);
  std::map<std::string, std::string> env;
  std::vector<ModelSchema> rows;
  std::vector<LaneDefault> lanes;
  // Read through a callback at the time of the question, so a test can change it between calls
  // without rebuilding the engine. Empty stands for free memory that could not be measured.
  std::optional<std::uint64_t> free_mb;
  // Declared last so that it is destroyed first: the engine holds a callback that reads free_mb
  // through the fixture, and that member must outlive it.
  std::unique_ptr<InferenceEngine> engine;

  // Builds a fresh engine from the fixture's current fields and replaces any earlier one, so state
  // held inside the old engine, such as loaded back-ends, is gone. References returned by an
  // earlier call dangle after a second one.
  InferenceEngine& make() {
    EngineParts p;
    p.config.state_dir = dir.path() / "state";
    p.config.models_dir = dir.path() / "models";
    p.config.lanes = lanes;
    // The registry is built from the row list here, so later edits to rows stay unseen until the
    // next make().
    p.registry = std::make_shared<const UnifiedRegistry>(rows);
    p.credentials = credentials;
    p.remote = remote;
    p.registry_services = registry_services;
    p.management = management;
    p.admission = admission;
    p.local = local;
    p.vllm_pool = pool;
    p.key_pool = key_pool;
    p.files = files;
    p.clock = clock;
    p.env = env_from(env);
    p.free_memory_mb = [this] { return free_mb; };
    // Managed models have their files under this root, so a test that creates store/m in the
    // temporary directory is supplying the weights for model m.
    registry_services->root = dir.path() / "store";
    engine = std::make_unique<InferenceEngine>(std::move(p));
    return *engine;
  }
  template <class T>
  T wait(gax_async::Task<T> t) {
    // Runs the coroutine to its end before returning, so tests can check results and fake counters
    // straight afterwards.
    return gax_async::block_on(std::move(t));
  }
  // Where the engine writes its outcome files: under the state directory, which is not the
  // config.models_dir folder that holds model weights.
  std::filesystem::path models_dir() const { return dir.path() / "state" / "models"; }
};

// ----- Registry views and lanes ------------------------------------------------------------------

TEST_F(EngineFixture, RoutingSnapshotDropsDisabledLocalRowsAndLeavesTheSharedRegistry) {
  auto managed = local_row("m");
  managed.source = source::ManagedVllmMlx{"repo", std::nullopt};
  rows = {local_row("on"), local_row("off"), remote_row("r"), managed};
  // Only "on" is listed, so "off" and the managed row "m" both count as disabled. Managed rows
  // follow the same rule as plain local ones.
  management->enabled = {"on"};
  make();
  const auto snap = engine->catalog_registry_snapshot(nullptr);
  EXPECT_TRUE(snap.get("on"));
  EXPECT_FALSE(snap.get("off"));
  EXPECT_FALSE(snap.get("m"));
  EXPECT_TRUE(snap.get("r"));  // a remote row cannot be disabled this way
  // The filter works on a copy: all four rows are still in the registry that other callers share.
  EXPECT_EQ(engine->current_registry()->list().size(), 4u);

  management->fail = ModelManagementError{"store unreadable"};  // an error counts as not enabled
  EXPECT_FALSE(engine->catalog_registry_snapshot(nullptr).get("on"));
}

TEST_F(EngineFixture, LastResortIsTheSmallestInstalledModelThatFitsInMemory) {
  // At 1 MB this row would win on size, and it is enabled and ready, so its absence from the
  // answers shows that it is ruled out on other grounds.
  auto apple = local_row("apple", 1);
  apple.source = source::AppleFoundationModels{};
  apple.available = false;
  auto unsized = local_row("unsized");
  unsized.cost.size_mb.reset();
  rows = {local_row("big", 9000), local_row("mid", 6000), unsized, apple, local_row("notready", 10)};
  management->enabled = {"big", "mid", "unsized", "apple", "notready"};
  // "notready" is enabled but missing here; being enabled is not enough, the files must be
  // installed too.
  registry_services->ready = {"big", "mid", "unsized", "apple"};
  free_mb = 10000;
  make();
  // A row without a size is not skipped. It ranks ahead of the 6000 MB row, so an unknown size is
  // treated as smaller than a known one.
  EXPECT_EQ(engine->first_installed_local_model(nullptr, false), "unsized-name");
  // Index 2 is the unsized row. With it gone, 6000 MB beats 9000 MB, and the registry has to be
  // rebuilt for the engine to notice.
  rows.erase(rows.begin() + 2);
  make();
  EXPECT_EQ(engine->first_installed_local_model(nullptr, false), "mid-name");
  // 100 MB is too little for 6000 or 9000, yet enough for the 1 MB and 10 MB rows, so an empty
  // answer also confirms that those two are excluded whatever the memory.
  free_mb = 100;
  EXPECT_EQ(engine->first_installed_local_model(nullptr, false), std::nullopt);
  free_mb.reset();
  EXPECT_EQ(engine->first_installed_local_model(nullptr, true), std::nullopt);  // none lists tool_use
}

TEST_F(EngineFixture, LaneDefaultsAndPins) {
  auto unavailable = remote_row("down");
  unavailable.available = false;
  rows = {remote_row("general"), remote_row("scoped"), unavailable};
  // Each entry gives the model, an optional scope and the lane. The scoped entry comes first on
  // purpose: a lookup that merely took the first match for the lane would answer "scoped" to
  // callers outside the team.
  lanes = {{"scoped", std::string("team"), Lane::General},
           {"general", std::nullopt, Lane::General},
           {"down", std::nullopt, Lane::Code}};
  make();
  EXPECT_EQ(engine->lane_default(std::nullopt, Lane::General), "general");  // a scoped entry never answers
  EXPECT_EQ(engine->lane_default(std::string("team"), Lane::General), "scoped");
  // A scope with no entry of its own falls back to the unscoped default for the lane.
  EXPECT_EQ(engine->lane_default(std::string("other"), Lane::General), "general");
  EXPECT_EQ(engine->lane_default(std::nullopt, Lane::Classify), std::nullopt);

  const auto reg = engine->current_registry();
  GenerateRequest r;
  EXPECT_EQ(engine->lane_pin_for(r, *reg), std::nullopt);  // no intent
  r.intent = IntentHint{};
  r.intent->task = TaskHint::Reasoning;
  // A reasoning task is served by the General lane, so its default becomes the pin.
  EXPECT_EQ(engine->lane_pin_for(r, *reg), "general");
  r.intent->task = TaskHint::Code;
  EXPECT_EQ(engine->lane_pin_for(r, *reg), std::nullopt);  // the code lane's row is not available
}

TEST_F(EngineFixture, MediaCandidatesAndExclusions) {
  auto img = local_row("img", 500, {ModelCapability::ImageGeneration});
  auto img_big = local_row("img-big", 100, {ModelCapability::ImageGeneration});
  // This row is listed first and is the smaller of the two, 100 against 500, so only its
  // availability can push it behind "img" in the result below.
  img_big.available = false;
  rows = {img_big, img, remote_row("r")};
  make();
  // Naming a known model that lacks the capability and naming an unknown model give different
  // errors, and neither falls back to the other candidates.
  auto named = engine->media_generation_candidates(nullptr, ModelCapability::ImageGeneration, std::string("r"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "inference failed: model r-name does not support ImageGeneration");
  auto unknown = engine->media_generation_candidates(nullptr, ModelCapability::ImageGeneration, std::string("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "model not found: x");
  auto all = engine->media_generation_candidates(nullptr, ModelCapability::ImageGeneration, std::nullopt);
  ASSERT_TRUE(all);
  // An unavailable row is still a candidate; it is ordered last, not dropped.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "img");  // available first
  auto none = engine->media_generation_candidates(nullptr, ModelCapability::VideoGeneration, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "inference failed: no models registered for capability VideoGeneration");

  const auto reg = engine->current_registry();
  EXPECT_FALSE(InferenceEngine::model_is_excluded({}, *reg, "r"));
  EXPECT_TRUE(InferenceEngine::model_is_excluded({"r"}, *reg, "r-name"));  // resolved to the id
  // A name the registry cannot resolve is compared as it stands, so excluding an unregistered
  // model still works.
  EXPECT_TRUE(InferenceEngine::model_is_excluded({"ghost"}, *reg, "ghost"));
}

TEST_F(EngineFixture, WorkContextSnapshotReportsACredentialThatCouldNotBeHad) {
  rows = {remote_row("r")};
  make();
  gax_context::WorkContext ctx{"https://api.example", "acct", std::nullopt};
  auto [named, note1] = wait(engine->work_context_routing_snapshot(nullptr, ctx, std::string("r")));
  EXPECT_FALSE(note1);
  EXPECT_EQ(credentials->context_reads, 0);  // a named model needs no credential lookup
  EXPECT_EQ(registry_services->work_context_refreshes.back(),
            (std::pair<std::string, bool>{"https://api.example", false}));

  credentials->context_credential = std::unexpected(ContextCredentialError{"membership denied"});
  // A missing credential is not a failure of the call: a registry still comes back, with a note
  // beside it saying why the context could not be used fully.
  auto [reg, note] = wait(engine->work_context_routing_snapshot(nullptr, ctx, std::nullopt));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->message, "Work-context credentials unavailable: membership denied");
  EXPECT_EQ(note->error_text, "membership denied");
  EXPECT_EQ(note->said_at, kNoServiceWords);
  // A token endpoint's description the failure quotes stays marked in the note.
  credentials->context_credential = std::unexpected(ContextCredentialError{"renewal (bad_request: token expired)", 22});
  auto [marked_reg, marked] = wait(engine->work_context_routing_snapshot(nullptr, ctx, std::nullopt));
  ASSERT_TRUE(marked);
  // The mark moves with the text. The failure puts it at 22, just past "renewal (bad_request: ",
  // and the note's own prefix is 38 characters long, so it must land at 60 in the finished
  // message. A mark copied over unchanged would cut inside the prefix.
  EXPECT_EQ(marked->message.substr(marked->said_at), "token expired)");

  ctx.organization_id = "org-1";
  credentials->context_credential = true;
  (void)wait(engine->work_context_routing_snapshot(nullptr, ctx, std::nullopt));
  // The flag passed to the refresh is true now that a credential was obtained, where the
  // named-model call above passed false.
  EXPECT_TRUE(registry_services->work_context_refreshes.back().second);
}

// ----- Local admission ---------------------------------------------------------------------------

TEST_F(EngineFixture, ReservationTakesTheLeaseFirstAndNeverKeepsItOnRefusal) {
  rows = {local_row("l")};
  make();
  auto removed = engine->reserve_local_request(local_row("l"), 10);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "inference failed: local model l was removed from GAX; reinstall it before use");
  // The enabled check comes before the lease, so a removed model is turned away without touching
  // the lease count.
  EXPECT_EQ(management->leases_taken, 0);

  management->enabled = {"l"};
  // The scripted refusal is used up by one call, which is why the identical request further down
  // is granted.
  admission->refusals["l"].push_back(refusal("l"));
  auto refused = engine->reserve_local_request(local_row("l"), 10);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::LocalAdmission>());
  // A lease left behind here would keep the model marked as in use although nothing was reserved.
  EXPECT_EQ(*management->leases_held, 0);

  auto granted = engine->reserve_local_request(local_row("l"), 10);
  ASSERT_TRUE(granted);
  EXPECT_EQ(*management->leases_held, 1);  // lives with the reservation
  // Resets the reservation itself, not the result that wraps it; the lease has no separate release
  // and ends with the reservation.
  granted->reset();
  EXPECT_EQ(*management->leases_held, 0);

  // Here a store error reaches the caller under its own kind, unlike the routing snapshot, where
  // the same error merely hides the row.
  management->fail = ModelManagementError{"store broke"};
  auto broken = engine->reserve_local_request(local_row("l"), 10);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<error::ModelManagement>());
}

TEST_F(EngineFixture, WorkerAdmissionKeepsTheEstimateAsAFloor) {
  rows = {local_row("l")};
  make();
  // The weights are looked up under config.models_dir by the row's name, "l-name", and not by its
  // id "l".
  const auto model_dir = dir.mkdir("models/l-name");
  {
    std::ofstream f(model_dir / "model.gguf");
    f << std::string(1000, 'x');
  }
  auto book = std::make_shared<FakeReservation::Book>();
  FakeReservation r("l", 4096, book);
  auto w = engine->prepare_worker_admission(local_row("l"), r);
  ASSERT_TRUE(w);
  // The file holds 1000 bytes and the reservation was made for 4096 MB, which is 4294967296 bytes.
  // The larger figure wins, so a small measurement cannot shrink what was already reserved.
  EXPECT_EQ(w->weight_bytes, 4096ull << 20);
  EXPECT_EQ(w->settings, (AdmissionSettings{8192, 1024, true}));
  FakeReservation small("l", 0, book);
  // With an estimate of 0 the measured size is the larger one and comes through unchanged.
  EXPECT_EQ(engine->prepare_worker_admission(local_row("l"), small)->weight_bytes, 1000u);
  // Reconciling the reservation with the measured weight can itself be refused, and that refusal
  // must fail the preparation.
  book->refuse_reconcile = refusal("l");
  EXPECT_FALSE(engine->prepare_worker_admission(local_row("l"), small));
}

// ----- Local back-end loading --------------------------------------------------------------------

TEST_F(EngineFixture, LoadsOnceAndReusesTheLoadedBackend) {
  rows = {local_row("l")};
  make();
  auto book = std::make_shared<FakeReservation::Book>();
  FakeReservation r("l", 0, book);
  ASSERT_TRUE(wait(engine->ensure_backend(local_row("l"), r)));
  ASSERT_TRUE(wait(engine->ensure_backend(local_row("l"), r)));
  EXPECT_EQ(local->loads, 1);
  // One fetch, one load and one publication for two calls: the second finds the loaded back-end
  // and skips all three steps.
  EXPECT_EQ(registry_services->ensured, std::vector<std::string>{"l-name"});
  EXPECT_EQ(book->published.size(), 1u);
  EXPECT_NE(wait(engine->loaded_backend("l")), nullptr);
}

TEST_F(EngineFixture, ConcurrentFirstLoadsLoadOnce) {
  rows = {local_row("l")};
  make();
  auto book = std::make_shared<FakeReservation::Book>();
  FakeReservation r1("l", 0, book), r2("l", 0, book);
  // The coroutine uses the lambda's captures after it suspends, so the closure has to stay alive
  // until the task finishes. Keeping it in a named variable does that; calling a temporary could
  // leave the captures dangling.
  auto both = [&]() -> gax_async::Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Deferred means nothing starts yet. Both loads are launched together by the parallel group,
    // so the second can arrive while the first is still unfinished.
    auto a = boost::asio::co_spawn(ex, engine->ensure_backend(local_row("l"), r1), boost::asio::deferred);
    auto b = boost::asio::co_spawn(ex, engine->ensure_backend(local_row("l"), r2), boost::asio::deferred);
    // The result holds the completion order first, then an exception pointer and a value for each
    // operation, in the order they were passed in.
    auto [order, ea, ra, eb, rb] = co_await boost::asio::experimental::make_parallel_group(std::move(a), std::move(b))
                                       .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
    co_return (ra ? 1 : 0) + (rb ? 1 : 0);
  };
  // Both callers succeed although there was one load: the later one gets the shared result and not
  // an error about a load in progress.
  EXPECT_EQ(wait(both()), 2);
  EXPECT_EQ(local->loads, 1);
}

TEST_F(EngineFixture, FailedLoadIsRepulledOnceOnlyWhenThePurgeDeletedSomething) {
  struct Case {
    const char* name;
    // Scripted results, taken one for each load. Once the queue is empty a load succeeds, which is
    // how the middle case recovers on its second attempt.
    std::deque<std::optional<InferenceError>> loads;
    std::deque<std::size_t> purges;
    std::optional<std::string> error;
    // Expected number of fetches: 1 when no retry happens, 2 when the purge deleted something and
    // the files were pulled again.
    std::size_t fetches;
  };
  // A purge that deletes nothing means another fetch would give the same files, so the first error
  // stands. A purge of 1 allows one more fetch and load; if that fails too, the second error is
  // reported and there is no third attempt.
  std::vector<Case> cases = {
      {"nothing to purge", {failed("load weights: torn")}, {0}, "inference failed: load weights: torn", 1},
      {"purged then loaded", {failed("load weights: torn")}, {1}, std::nullopt, 2},
      {"second attempt fails", {failed("first"), failed("second")}, {1}, "inference failed: second", 2},
  };
  for (auto& c : cases) {
    // New fakes for each case keep the counters from adding up across cases. They must be in place
    // before make(), which hands their pointers to the engine.
    local = std::make_shared<FakeLocal>();
    registry_services = std::make_shared<FakeRegistryServices>();
    rows = {local_row("l")};
    make();
    local->load_results = c.loads;
    registry_services->purges = c.purges;
    auto book = std::make_shared<FakeReservation::Book>();
    FakeReservation r("l", 0, book);
    auto out = wait(engine->ensure_backend(local_row("l"), r));
    EXPECT_EQ(out.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(out.error().message(), *c.error) << c.name;
      EXPECT_EQ(wait(engine->loaded_backend("l")), nullptr) << c.name;
    }
    EXPECT_EQ(registry_services->ensured.size(), c.fetches) << c.name;
  }
}

TEST_F(EngineFixture, AdmissionRefusalWhileReconcilingLoadsNothing) {
  rows = {local_row("l")};
  make();
  auto book = std::make_shared<FakeReservation::Book>();
  book->refuse_reconcile = refusal("l", LocalLoadVerdict::ExceedsConfiguredCeiling);
  FakeReservation r("l", 0, book);
  auto out = wait(engine->ensure_backend(local_row("l"), r));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error::LocalAdmission>());
  // Reconciling comes before loading, so a refused model never takes up the memory it was refused.
  EXPECT_EQ(local->loads, 0);
  EXPECT_EQ(wait(engine->loaded_backend("l")), nullptr);
}

// ----- Managed server rows -----------------------------------------------------------------------

ModelSchema managed_row(std::string id) {
  auto r = local_row(std::move(id));
  r.family = "qwen3";
  r.source = source::ManagedVllmMlx{"repo", std::nullopt};
  return r;
}

TEST_F(EngineFixture, OtherRowsPassThroughUntouched) {
  rows = {remote_row("r")};
  make();
  auto out = wait(engine->vllm_live_schema(nullptr, remote_row("r"), nullptr, 5));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, remote_row("r"));
  EXPECT_EQ(out->second, nullptr);
  // A row that is not managed needs no server, so the pool is not called, nothing is acquired and
  // no reservation is made.
  EXPECT_TRUE(pool->calls.empty());
  EXPECT_TRUE(registry_services->acquired.empty());
}

TEST_F(EngineFixture, ManagedRowBecomesALiveRowOnOneServer) {
  rows = {managed_row("m")};
  management->enabled = {"m"};
  admission->estimate_mb = 4096;
  make();
  // A sparse 1 GiB weight file: smaller than the 4096 MB estimate, which stays the floor.
  const auto weights = dir.mkdir("store/m");
  // Extending the file with truncate gives it a size of 1 GiB without writing the data, which
  // keeps the test fast.
  ASSERT_EQ(::truncate(dir.write("store/m/w.safetensors", "").c_str(), 1LL << 30), 0);
  auto first = wait(engine->vllm_live_schema(nullptr, managed_row("m"), nullptr, 5));
  ASSERT_TRUE(first) << first.error().message();
  auto expected = managed_row("m");
  // Only the source changes: the repository reference becomes the server's local address plus the
  // directory of its weights. Comparing whole rows catches any other field being lost on the way.
  expected.source = source::VllmMlx{"http://127.0.0.1:8001", weights.string()};
  EXPECT_EQ(first->first, expected);
  ASSERT_NE(first->second, nullptr);
  // 4096 MB is 4294967296 bytes against 1073741824 in the file, so the estimate is kept, as it is
  // for models loaded by a worker.
  EXPECT_EQ(admission->book->reconciled.back(), 4096ull << 20);
  // The memory is published under the server process's allocation id rather than the plain model
  // id.
  EXPECT_EQ(admission->book->published_as.back(),
            (std::pair<std::string, std::uint64_t>{vllm_process_allocation_id("m"), 4096ull << 20}));
  // The pool guard is given back by the time the call returns; what the caller keeps is the
  // reservation.
  EXPECT_EQ(*pool->guards_held, 0);

  // The running server is reused; a reservation for this model is reused, one for another model
  // is released and a new one made.
  auto again = wait(engine->vllm_live_schema(nullptr, managed_row("m"), std::move(first->second), 5));
  ASSERT_TRUE(again);
  EXPECT_EQ(pool->starts, 1);
  EXPECT_EQ(admission->reserved.size(), 1u);
  auto foreign = std::make_unique<FakeReservation>("other", 0, admission->book);
  // Read before the call because the foreign reservation is moved in and released inside it.
  const int released_before = admission->book->released;
  auto swapped = wait(engine->vllm_live_schema(nullptr, managed_row("m"), std::move(foreign), 5));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->second->model_id(), "m");
  EXPECT_EQ(admission->reserved.size(), 2u);
  EXPECT_GE(admission->book->released, released_before + 1);
}

TEST_F(EngineFixture, PendingTeardownTimesOutAfterFiveSeconds) {
  rows = {managed_row("m")};
  management->enabled = {"m"};
  pool->connected = true;
  admission->pending_teardown = {"m"};
  make();
  clock->set_auto_advance(true);  // each poll's wait moves the clock on
  const auto start = clock->monotonic_now();
  auto out = wait(engine->vllm_live_schema(nullptr, managed_row("m"), nullptr, 5));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "inference failed: timed out waiting for supervised vllm-mlx process-group teardown for m");
  // The wait is measured on the manual clock. It may not give up before 5000 ms, and the 10 ms of
  // slack above that leaves room for the last poll to overshoot.
  EXPECT_GE(clock->monotonic_now() - start, std::chrono::milliseconds(5000));
  EXPECT_LE(clock->monotonic_now() - start, std::chrono::milliseconds(5010));
  // Waiting for the old process group comes before reaping, so on a timeout the dispatch is the
  // pool's only recorded call.
  EXPECT_EQ(pool->calls, std::vector<std::string>{"dispatch:m"});  // never reaped
  EXPECT_EQ(*pool->guards_held, 0);
}

TEST_F(EngineFixture, PoolFailuresBecomeInferenceFailures) {
  rows = {managed_row("m")};
  management->enabled = {"m"};
  make();
  // The pool's own message is kept word for word behind the usual "inference failed" prefix.
  pool->reap_error = "supervised vllm-mlx process-group teardown is still pending for m";
  auto reaped = wait(engine->vllm_live_schema(nullptr, managed_row("m"), nullptr, 5));
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().message(),
            "inference failed: supervised vllm-mlx process-group teardown is still pending for m");
  // Reaping comes before starting, so this error must be cleared for the call to get as far as the
  // start failure.
  pool->reap_error.reset();
  pool->ensure_error = "could not start";
  const int released = admission->book->released;
  auto start = wait(engine->vllm_live_schema(nullptr, managed_row("m"), nullptr, 5));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "inference failed: could not start");
  // Exactly one release: the reservation made for this start must not outlive it, or its memory
  // would stay booked for a server that never ran.
  EXPECT_EQ(admission->book->released, released + 1);  // the new reservation was let go
}

// ----- Outcome persistence -----------------------------------------------------------------------

struct PersistFixture : EngineFixture {
  // Records one failed request, which queues one ledger line and marks the profiles as changed.
  // The write lock is held across start and failure, until the function returns.
  void book_one(const std::string& model) {
    auto w = engine->tracker_lock().write_blocking();
    const auto t = engine->tracker().record_start(model, InferenceTask::Generate, "r");
    engine->tracker().record_failure(t, "boom");
  }
  std::size_t ledger_lines() {
    std::ifstream in(models_dir() / "outcome_ledger.jsonl");
    std::size_t n = 0;
    // A missing file cannot be read from, so it counts as 0 lines rather than an error.
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST_F(PersistFixture, SavesAtMostOnceAMinuteButStatisticsEveryTime) {
  make();
  book_one("a");
  // The first save is due at once; the one-minute spacing counts from a save that wrote something.
  wait(engine->auto_save_outcomes());
  EXPECT_EQ(ledger_lines(), 1u);
  EXPECT_TRUE(std::filesystem::exists(models_dir() / "outcome_profiles.json"));
  // Removed so that the file read further down can only have come from the second call.
  std::filesystem::remove(models_dir() / "key_pool_stats.json");
  // The statistics saved are those of the pool the remote back-end leases from.
  key_pool->register_endpoint("openai", {"OPENAI_API_KEY"});
  const auto lease = key_pool->lease("openai");
  ASSERT_TRUE(lease.has_value());
  key_pool->report_success("openai", lease->env_var, 40, 3, 2);
  book_one("a");
  // Thirty seconds is inside the minute, so the ledger must stay at one line while the statistics
  // are written anyway.
  clock->advance(std::chrono::seconds(30));
  wait(engine->auto_save_outcomes());
  EXPECT_EQ(ledger_lines(), 1u);  // not due yet
  const auto stats = gax_testing::read_file(models_dir() / "key_pool_stats.json");
  EXPECT_NE(stats.find("\"OPENAI_API_KEY\""), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"total_latency_ms\": 40,"), std::string::npos) << stats;
  // The statistics identify a key by its variable name; the key's value must never reach the disk.
  EXPECT_EQ(stats.find("sk-test"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\n  \"openai\": [\n"), std::string::npos);  // two-space indentation
  // 30 + 30 makes exactly 60 seconds, so a save is due at the full minute and not only after it.
  clock->advance(std::chrono::seconds(30));
  wait(engine->auto_save_outcomes());
  EXPECT_EQ(ledger_lines(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((models_dir() / "outcome_ledger.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PersistFixture, NothingWrittenLeavesTheSaveDue) {
  make();
  wait(engine->auto_save_outcomes());  // nothing queued, nothing changed
  EXPECT_FALSE(std::filesystem::exists(models_dir() / "outcome_ledger.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(models_dir() / "key_pool_stats.json"));  // its folder is made
  book_one("a");
  // The clock has not moved since the empty save. Had that one started the minute, this outcome
  // would still be waiting.
  wait(engine->auto_save_outcomes());  // still due at once
  EXPECT_EQ(ledger_lines(), 1u);
}

TEST_F(PersistFixture, LedgerCanBeTurnedOffWhileProfilesAreStillSaved) {
  // Set before make(), which passes the environment on to the engine.
  env["GAX_NO_OUTCOME_LEDGER"] = "";
  make();
  book_one("a");
  wait(engine->auto_save_outcomes());
  EXPECT_FALSE(std::filesystem::exists(models_dir() / "outcome_ledger.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(models_dir() / "outcome_profiles.json"));
  // The queue is emptied even though nothing is written; otherwise it would go on growing for as
  // long as the process runs.
  EXPECT_EQ(engine->tracker().ledger_size(), 0u);  // drained and discarded
}

TEST_F(PersistFixture, AnOffloadWorkerWritesNothing) {
  env["GAX_INFERENCE_WORKER"] = "1";
  make();
  book_one("a");
  wait(engine->auto_save_outcomes());
  // Not even the folder exists, so a worker skips the statistics too, which other engines write on
  // each call.
  EXPECT_FALSE(std::filesystem::exists(models_dir()));
}

TEST_F(PersistFixture, DiskFaultsAreSwallowedAndKeepThePreviousProfiles) {
  auto faults = gax_testing::FaultFileEnv::make();
  // Must be swapped in before make(). The separate faults variable keeps the concrete type, which
  // has the calls that arm failures.
  files = faults;
  make();
  book_one("a");
  wait(engine->auto_save_outcomes());
  const auto before = gax_testing::read_file(models_dir() / "outcome_profiles.json");

  // A failed append skips the profile save; the change mark stays, so a later due call saves it.
  book_one("b");
  clock->advance(std::chrono::seconds(61));
  faults->fail_writes(1, ENOSPC);
  wait(engine->auto_save_outcomes());
  // The ledger append comes first and uses up the one failed write, so the profiles are never
  // reached and keep their earlier content.
  EXPECT_EQ(gax_testing::read_file(models_dir() / "outcome_profiles.json"), before);
  EXPECT_TRUE(engine->tracker().dirty());

  // A failed profile write leaves the previous document whole.
  faults->fail_creates(1, EROFS);
  // No clock step is needed before this call or the next: a save that failed does not start a new
  // minute, so each retry is due immediately.
  wait(engine->auto_save_outcomes());
  EXPECT_EQ(gax_testing::read_file(models_dir() / "outcome_profiles.json"), before);
  wait(engine->auto_save_outcomes());
  // With both faults used up, the third try writes the profiles, including the outcome for "b",
  // and only then is the change mark cleared.
  EXPECT_NE(gax_testing::read_file(models_dir() / "outcome_profiles.json"), before);
  EXPECT_FALSE(engine->tracker().dirty());
}

TEST_F(PersistFixture, AGenerationSucceedsOnAnUnwritableDisk) {
  auto faults = gax_testing::FaultFileEnv::make();
  // A hundred failures of each kind, so that the faults do not run out partway through the
  // generation.
  faults->fail_opens(100, EACCES);
  faults->fail_creates(100, EROFS);
  files = faults;
  rows = {remote_row("a")};
  make();
  auto r = wait(engine->generate_tracked(GenerateRequest{.prompt = "q", .model = std::string("a")}));
  // The caller gets the model's answer even though its outcome cannot be saved; a storage fault
  // must not turn into a failed request.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "ok");
}

}  // namespace
}  // namespace gax_inference
