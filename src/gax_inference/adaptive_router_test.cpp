#include "gax_inference/adaptive_router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gax_inference/internal/test_support.hpp"

namespace gax_inference {
namespace {

ModelSchema remote(std::string id, std::vector<ModelCapability> caps, std::vector<std::string> tags = {}) {
  ModelSchema r;
  r.id = id;
  r.name = id + "-name";
  r.provider = "openai";
  r.capabilities = std::move(caps);
  r.context_length = 131072;
  r.source = source::RemoteApi{"https://e", "K", {}, {}, ApiProtocol::OpenAiResponses};
  r.tags = std::move(tags);
  r.available = true;
  return r;
}

ModelSchema local(std::string id, std::vector<ModelCapability> caps, std::uint64_t size_mb) {
  ModelSchema r;
  r.id = id;
  r.name = id + "-name";
  r.provider = "qwen";
  r.capabilities = std::move(caps);
  r.context_length = 32768;
  r.source = source::Local{"r", "f", "t"};
  r.cost.size_mb = size_mb;
  r.available = true;
  return r;
}

const std::vector<ModelCapability> kGen = {ModelCapability::Generate};
const std::vector<ModelCapability> kAll = {ModelCapability::Generate, ModelCapability::Code, ModelCapability::Reasoning,
                                           ModelCapability::ToolUse, ModelCapability::Vision};

struct RouterFixture : ::testing::Test {
  std::shared_ptr<gax_testing::ManualClock> clock = clock_at(100'000);
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
  }
  std::shared_ptr<SharedBreakers> breakers = std::make_shared<SharedBreakers>(CircuitBreakerRegistry(60, 2, clock));
  AdaptiveRouterSettings settings;
  OutcomeTracker outcomes{clock};
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::vector<RouterExclusion> excluded;
  ExclusionObserver observer = [this](RouterExclusion e) { excluded.push_back(std::move(e)); };

  AdaptiveRoutingDecision route(const UnifiedRegistry& reg, std::string_view prompt, RouteContext ctx = {}) {
    AdaptiveRouter router(settings, breakers, env);
    ctx.prompt = prompt;
    ctx.registry = &reg;
    ctx.outcomes = &outcomes;
    return router.route_with_exclusion_observer(ctx, observer);
  }
};

TEST_F(RouterFixture, ScoresLatencyCostAndContext) {
  AdaptiveRouter router(settings, breakers, env);
  const ProfileMap none;
  AdaptiveRouter::ScoreInput in;
  in.workload = RoutingWorkload::Batch;            // weights 0.60 / 0.15 / 0.25
  ModelSchema fast_local = local("l", kGen, 100);  // quality estimate 0.30
  fast_local.performance.tokens_per_second = 100;  // L = 0.8
  EXPECT_NEAR(router.score_model(fast_local, in, none), 0.6 * 0.30 + 0.15 * 0.8 + 0.25 * 1.0 + 0.15 + 0.08, 1e-12);
  fast_local.tags = {"moe"};  // tps 10 for a GGUF MoE without a median latency: L = 0
  EXPECT_NEAR(router.score_model(fast_local, in, none), 0.6 * 0.30 + 0.25 * 1.0 + 0.15 + 0.08, 1e-12);

  ModelSchema r = remote("r", kGen);    // estimate 0.6
  r.performance.latency_p50_ms = 2500;  // L = 0.75
  r.cost.output_per_mtok = 10;          // 0.01 $/1k: C = 0.9
  EXPECT_NEAR(router.score_model(r, in, none), 0.6 * 0.6 + 0.15 * 0.75 + 0.25 * 0.9, 1e-12);
  r.cost.output_per_mtok.reset();
  r.cost.input_per_mtok = 5;             // no output price: C = 0.5
  r.performance.latency_p50_ms.reset();  // L = 0.3
  EXPECT_NEAR(router.score_model(r, in, none), 0.6 * 0.6 + 0.15 * 0.3 + 0.25 * 0.5, 1e-12);

  // A young profile blends the observed latency: 5 of 20 calls at 1000 ms.
  ProfileMap profiles;
  ModelProfile p = ModelProfile::create("r", 0);
  p.total_calls = 5;
  p.total_latency_ms = 5000;
  p.ema_quality = 0.6;  // no observations: reliability stays the estimate
  profiles.emplace("r", p);
  EXPECT_NEAR(router.score_model(r, in, profiles), 0.6 * 0.6 + 0.15 * (0.3 * 0.75 + 0.25 * 0.9) + 0.25 * 0.5, 1e-12);

  // Context: too small, four times the need, twice the need.
  in.needed_tokens = 10'000;
  const double base = router.score_model(r, AdaptiveRouter::ScoreInput{in.task, in.workload}, none);
  for (auto [ctx_len, bonus] : {std::pair{8000ull, -0.15}, {40'000ull, 0.1}, {20'000ull, 0.1 / 3}}) {
    r.context_length = ctx_len;
    EXPECT_NEAR(router.score_model(r, in, none) - base, bonus, 1e-9) << ctx_len;
  }
  // A model server gets its bonus, except under the quality workload.
  ModelSchema server = remote("s", kGen);
  server.source = source::VllmMlx{"http://127.0.0.1:1", "m"};
  in.needed_tokens = 0;
  const double batch = router.score_model(server, in, none);
  in.workload = RoutingWorkload::Quality;
  EXPECT_NEAR(batch - router.score_model(server, in, none),
              (0.6 - 0.85) * 0.6 + (0.15 - 0.05) * 0.3 + (0.25 - 0.1) * 0.5 + 0.2, 1e-12);
  // Code requests weigh quality more under interactive.
  in.workload = RoutingWorkload::Interactive;
  in.task = InferenceTask::Code;
  const double code = router.score_model(r, in, none);
  in.task = InferenceTask::Generate;
  EXPECT_NEAR(code - router.score_model(r, in, none), (0.62 - 0.45) * 0.6 + (0.28 - 0.40) * 0.3 + (0.10 - 0.15) * 0.5,
              1e-12);
}

TEST(RouterRequirements, MultiStepToolRequests) {
  EXPECT_TRUE(needs_multi_tool_call("please 1. add x 2. remove y"));
  EXPECT_FALSE(needs_multi_tool_call("please 1. add x"));
  EXPECT_TRUE(needs_multi_tool_call("- add a\n- fix b"));
  EXPECT_TRUE(needs_multi_tool_call("Additionally, rename it"));
  auto caps = route_requirements(TaskComplexity::Simple, InferenceTask::Generate, nullptr, false, true, "additionally");
  EXPECT_EQ(caps, (std::vector<ModelCapability>{ModelCapability::Generate, ModelCapability::ToolUse,
                                                ModelCapability::MultiToolCall}));
  caps = route_requirements(TaskComplexity::Simple, InferenceTask::Generate, nullptr, false, false, "additionally");
  EXPECT_EQ(caps, kGen);
  IntentHint hint;
  hint.require = {ModelCapability::Vision, ModelCapability::Generate};
  caps = route_requirements(TaskComplexity::Code, InferenceTask::Classify, &hint, true, false, "");
  EXPECT_EQ(caps, (std::vector<ModelCapability>{ModelCapability::Code, ModelCapability::Classify,
                                                ModelCapability::Vision, ModelCapability::Generate}));
}

TEST(RouterExclusions, NamesAndIdsBothEnter) {
  ModelSchema q = local("qwen/qwen3-8b", kGen, 1);
  q.name = "Qwen3-8B";
  const UnifiedRegistry reg({q});
  IntentHint hint;
  hint.exclude_models = {"qwen3-8b", "nope"};
  EXPECT_EQ(build_exclude_set(&hint, reg), (std::set<std::string>{"nope", "qwen/qwen3-8b", "qwen3-8b"}));
  EXPECT_TRUE(build_exclude_set(nullptr, reg).empty());
}

TEST_F(RouterFixture, FiltersByEachRowTest) {
  ModelSchema vlm = local("vlm", kAll, 10);
  vlm.tags = {"mlx-vlm-cli"};
  ModelSchema big = local("big", kGen, 16'384);  // equal to the budget: rejected
  ModelSchema unavailable = remote("down", kGen);
  unavailable.available = false;
  ModelSchema router_row = remote("or", kGen);
  router_row.available = false;
  router_row.source = source::RemoteApi{"https://e", "OPENROUTER_API_KEY", {}, {}, ApiProtocol::OpenRouter};
  ModelSchema slow = remote("slow", kGen);
  slow.performance.latency_p50_ms = 9000;
  const UnifiedRegistry reg({vlm, big, unavailable, router_row, slow, remote("ok", kGen)});
  settings.max_latency_p50_ms = 5000;
  AdaptiveRouter router(settings, breakers, env);
  const std::vector<ModelCapability> required = kGen;
  AdaptiveRouter::FilterInput in{&required, false, true, false, &outcomes, &observer};
  auto ids = [](const std::vector<const ModelSchema*>& rows) {
    std::vector<std::string> out;
    for (const ModelSchema* r : rows) out.push_back(r->id);
    return out;
  };
  EXPECT_EQ(ids(router.filter_candidates(reg, in)), (std::vector<std::string>{"ok", "or"}));
  in.needs_vision = true;
  in.openrouter_credential = false;
  EXPECT_EQ(ids(router.filter_candidates(reg, in)), (std::vector<std::string>{"ok", "vlm"}));

  outcomes.set_excluded_models({"ok"});
  breakers->registry.record_failure("vlm");
  breakers->registry.record_failure("vlm");
  EXPECT_TRUE(router.filter_candidates(reg, in).empty());
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0], (RouterExclusion{std::nullopt, "ok", RouterExclusionReason::ExcludedByTracker}));
  EXPECT_EQ(excluded[1], (RouterExclusion{now() + 60, "vlm", RouterExclusionReason::CircuitBreakerOpen}));
}

TEST_F(RouterFixture, FilteringNeverMovesABreakerOnlyADispatchDoes) {
  const UnifiedRegistry reg({remote("a", kGen), remote("b", kGen)});
  breakers->registry.record_failure("a");
  breakers->registry.record_failure("a");
  clock->advance(std::chrono::seconds(60));
  settings.quality_first_bootstrap = false;
  for (int i = 0; i < 5; ++i) {
    auto d = route(reg, "hi");
    EXPECT_FALSE(d.model_id.empty());
    EXPECT_EQ(breakers->registry.find("a")->state, CircuitState::Open);  // looked at, never shut out
  }
  EXPECT_TRUE(breakers->registry.begin_dispatch("a"));
  EXPECT_EQ(breakers->registry.find("a")->state, CircuitState::HalfOpen);
}

TEST_F(RouterFixture, TheOpenRouterKeyIsLookedUpInTheRoutersEnvironment) {
  ModelSchema via_router = remote("or", kGen);
  via_router.source = source::RemoteApi{"https://e", "OPENROUTER_API_KEY", {}, {}, ApiProtocol::OpenRouter};
  const UnifiedRegistry reg({via_router, remote("plain", kGen)});
  settings.quality_first_bootstrap = false;
  remember_openrouter_credential_source(std::nullopt);
  auto plans_openrouter = [&] {
    const auto d = route(reg, "hi");
    EXPECT_FALSE(d.model_id.empty());
    return d.model_id == "or" || std::find(d.fallbacks.begin(), d.fallbacks.end(), "or") != d.fallbacks.end();
  };
  // Whatever the process environment holds, the router's own lookup decides.
  for (const char* blank : {"", "  "}) {
    env->set("OPENROUTER_API_KEY", blank);
    EXPECT_FALSE(plans_openrouter()) << "key '" << blank << "'";
  }
  env->set("OPENROUTER_API_KEY", "sk-or");
  EXPECT_TRUE(plans_openrouter());
  env->unset("OPENROUTER_API_KEY");
  EXPECT_FALSE(plans_openrouter());
}

TEST_F(RouterFixture, QualityWorkloadTakesTheTopScoreWithRankedFallbacks) {
  ModelSchema a = remote("a", kGen), b = remote("b", kGen), c = remote("c", kGen);
  a.performance.latency_p50_ms = 9000;
  b.performance.latency_p50_ms = 100;
  c.performance.latency_p50_ms = 5000;
  const UnifiedRegistry reg({a, b, c});
  RouteContext ctx;
  ctx.workload = RoutingWorkload::Quality;
  auto d = route(reg, "What is the capital of France?", ctx);
  EXPECT_EQ(d.model_id, "b");
  EXPECT_EQ(d.model_name, "b-name");
  EXPECT_EQ(d.strategy, RoutingStrategy::SchemaBased);
  EXPECT_EQ(d.fallbacks, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(d.complexity, TaskComplexity::Simple);
  EXPECT_EQ(d.task, InferenceTask::Generate);
  ASSERT_EQ(d.candidates.size(), 3u);
  EXPECT_TRUE(d.candidates[0].selected);
  EXPECT_EQ(d.reason, fmt::format("Simple task \u2192 b-name via SchemaBased (quality: {:.2f}, 3 candidates)",
                                  d.predicted_quality));
  // Ties at the top: the last of the tied entries.
  const UnifiedRegistry tied({remote("x", kGen), remote("y", kGen)});
  EXPECT_EQ(route(tied, "hi", ctx).model_id, "y");
}

TEST_F(RouterFixture, OutcomeFirstBandForCodeRequests) {
  // Reliabilities through benchmarks scored against the built-in references (gax-judged: 1.0).
  auto with_bench = [](std::string id, double score) {
    ModelSchema r = remote(std::move(id), kAll);
    BenchmarkScore b;
    b.name = "gax-judged";
    b.score = score;
    r.public_benchmarks = {b};
    return r;
  };
  // 0.4 + 0.52 * s: 0.80 <- s = 0.7692..., 0.79 <- 0.7500, 0.70 <- 0.5769...
  const UnifiedRegistry reg(
      {with_bench("m1", 0.4 / 0.52), with_bench("m2", 0.39 / 0.52), with_bench("m3", 0.3 / 0.52)});
  seed_thread_random(3);
  auto d = route(reg, "fix the bug in my parser");
  ASSERT_EQ(d.task, InferenceTask::Code);
  EXPECT_TRUE(d.model_id == "m1" || d.model_id == "m2") << d.model_id;
  ASSERT_EQ(d.fallbacks.size(), 2u);
  EXPECT_EQ(d.fallbacks.back(), "m3");  // outside the band: after the band members
  for (const auto& c : d.candidates) EXPECT_EQ(c.in_band, c.model_id != "m3") << c.model_id;
}

TEST_F(RouterFixture, ContextFitAndCompaction) {
  ModelSchema small = remote("small", kGen), large = remote("large", kGen);
  small.context_length = 32768;
  large.context_length = 131072;
  small.performance.latency_p50_ms = 10;  // would win on speed
  RouteContext ctx;
  ctx.workload = RoutingWorkload::Quality;
  ctx.needed_tokens = 40'000;
  auto d = route(UnifiedRegistry({small, large}), "hi", ctx);
  EXPECT_EQ(d.model_id, "large");
  EXPECT_EQ(d.fallbacks, std::vector<std::string>{"small"});
  EXPECT_FALSE(d.context_exceeded);
  auto only = route(UnifiedRegistry({small}), "hi", ctx);
  EXPECT_EQ(only.model_id, "small");
  EXPECT_TRUE(only.context_exceeded);
  EXPECT_TRUE(only.reason.ends_with(" [compaction needed: 40000\u219232768tok]")) << only.reason;
}

TEST_F(RouterFixture, ExclusionsStrictAndLenient) {
  const UnifiedRegistry reg({remote("a", kGen)});
  IntentHint hint;
  hint.exclude_models = {"a", "a-name"};
  RouteContext ctx;
  ctx.intent = &hint;
  auto lenient = route(reg, "hi", ctx);
  EXPECT_EQ(lenient.model_id, "a");
  hint.strict_exclusions = true;
  auto strict = route(reg, "hi", ctx);
  EXPECT_EQ(strict.model_id, "");
  EXPECT_EQ(strict.reason, "strict model exclusions left no eligible model (2 catalog ids excluded)");
  EXPECT_TRUE(strict.fallbacks.empty());
}

TEST_F(RouterFixture, MultiToolCallIsDroppedWhenNoRowOffersIt) {
  ModelSchema tools = remote("tools", {ModelCapability::Generate, ModelCapability::ToolUse});
  RouteContext ctx;
  ctx.has_tools = true;
  auto d = route(UnifiedRegistry({tools, remote("plain", kGen)}), "do both: - add a\n- update b", ctx);
  EXPECT_EQ(d.model_id, "tools");
}

TEST_F(RouterFixture, ColdStartCascade) {
  // Nothing available: the vision fallback takes the first non-excluded vision row.
  ModelSchema v1 = remote("v1", kAll), v2 = remote("v2", kAll);
  v1.available = v2.available = false;
  RouteContext ctx;
  ctx.needs_vision = true;
  auto vision = route(UnifiedRegistry({v1, v2}), "look", ctx);
  EXPECT_EQ(vision.model_id, "v1");
  EXPECT_EQ(vision.reason, "Simple task \u2192 v1-name (cold start, vision fallback)");
  EXPECT_TRUE(vision.candidates.empty());

  // Local cold start: later row wins a tie of estimates; the capability filter still applies.
  settings.local_enabled = false;  // filtering rejects every local row, the cold start does not
  ModelSchema l1 = local("l1", kGen, 5000), l2 = local("l2", kGen, 5000);
  auto local_start = route(UnifiedRegistry({l1, l2}), "hi");
  EXPECT_EQ(local_start.model_id, "l2");
  EXPECT_EQ(local_start.reason, "Simple task \u2192 l2-name (capability-satisfying local cold start)");
  EXPECT_DOUBLE_EQ(local_start.predicted_quality, 0.52);

  // Nothing capable: the static default by complexity.
  ModelSchema coder = local("qwen/qwen3-4b:q4_k_m", {ModelCapability::Embed}, 2500);
  coder.name = "Qwen3-4B";
  auto fallback = route(UnifiedRegistry({coder}), "fix it");
  EXPECT_EQ(fallback.model_id, "qwen/qwen3-4b:q4_k_m");
  EXPECT_EQ(fallback.model_name, "Qwen3-4B");
  EXPECT_EQ(fallback.reason, "Code task \u2192 Qwen3-4B (cold start, no candidates)");
  settings.complex_default_model = "Big-Model";
  auto complex = route(UnifiedRegistry({coder}), "compare these");
  EXPECT_EQ(complex.model_id, "Big-Model");
  EXPECT_EQ(complex.context_window, 0u);
}

TEST_F(RouterFixture, QualityFirstBootstrapPrefersTrustedRemotesUntilALocalModelIsProven) {
  settings.quality_first_bootstrap = true;
  ModelSchema l = local("l", kAll, 100);
  l.performance.tokens_per_second = 1000;
  const UnifiedRegistry reg({remote("r", kAll), l});
  auto d = route(reg, "fix the bug");
  EXPECT_EQ(d.model_id, "r");
  // 12 code calls at 0.9: proven.
  for (int i = 0; i < 12; ++i) {
    auto t = outcomes.record_start("l", InferenceTask::Code, "");
    outcomes.record_complete(t, 10, 1, 1);
  }
  ModelProfile& p = const_cast<ModelProfile&>(*outcomes.profile("l"));
  p.task_stats["code"].ema_quality = 0.9;
  auto proven = route(reg, "fix the bug");
  EXPECT_EQ(proven.model_id, "l");
}

}  // namespace
}  // namespace gax_inference
