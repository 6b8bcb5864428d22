#include "gax_inference/internal/quality.hpp"

#include <gtest/gtest.h>

#include "gax_home/env.hpp"
#include "gax_inference/builtin_catalog.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/internal/thompson.hpp"

namespace gax_inference {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace quality_cases {

BenchmarkScore bench(std::string name, double score) {
  BenchmarkScore b;
  b.name = std::move(name);
  b.score = score;
  return b;
}

ModelSchema remote(std::string id, std::vector<std::string> tags = {}) {
  ModelSchema r;
  r.id = std::move(id);
  r.provider = "openai";
  r.capabilities = {ModelCapability::Generate};
  r.source = source::RemoteApi{"https://e", "K", {}, {}, ApiProtocol::OpenAiResponses};
  r.tags = std::move(tags);
  return r;
}

ModelSchema local(std::string id, std::optional<std::uint64_t> size) {
  ModelSchema r;
  r.id = std::move(id);
  r.source = source::Local{};
  r.cost.size_mb = size;
  return r;
}

TEST(QualityEstimate, BenchmarksAgainstFrontierReferences) {
  const std::map<std::string, double> refs = {{"b", 90.0}};
  ModelSchema r = remote("x");
  r.public_benchmarks = {bench("b", 80.0)};
  EXPECT_NEAR(schema_quality_estimate(r, refs), 0.4 + 0.52 * 80.0 / 90.0, 1e-12);
  r.public_benchmarks = {bench("b", 95.0)};
  EXPECT_NEAR(schema_quality_estimate(r, refs), 0.92, 1e-12);
  r.public_benchmarks = {bench("unanchored", 0.97)};
  EXPECT_NEAR(schema_quality_estimate(r, refs), 0.92, 1e-12);
  ModelSchema l = local("l", 100);
  l.public_benchmarks = {bench("unanchored", 0.1)};
  EXPECT_NEAR(schema_quality_estimate(l, refs), 0.3, 1e-12);

  // Only benchmarks that a frontier row carries get a reference; the reference is the best of all.
  ModelSchema frontier = remote("f", {"frontier"});
  frontier.public_benchmarks = {bench("t", 0.6)};
  ModelSchema other = remote("o");
  other.public_benchmarks = {bench("t", 0.7), bench("u", 0.9)};
  const auto computed = compute_frontier_refs({frontier, other});
  EXPECT_EQ(computed, (std::map<std::string, double>{{"t", 0.7}}));
  // The built-in catalogue anchors both of its benchmarks.
  EXPECT_EQ(benchmark_frontier_refs().at("gax-judged"), 1.0);
  EXPECT_EQ(benchmark_frontier_refs().at("tau-bench-airline"), 0.65);
}

TEST(QualityEstimate, WithoutBenchmarksByTierTagsOrSize) {
  const std::map<std::string, double> refs;
  EXPECT_EQ(schema_quality_estimate(remote("a", {"openrouter", "balanced"}), refs), 0.72);
  EXPECT_EQ(schema_quality_estimate(remote("a", {"openrouter", "frontier"}), refs), 0.85);
  EXPECT_EQ(schema_quality_estimate(remote("a", {"openrouter"}), refs), 0.6);
  EXPECT_EQ(schema_quality_estimate(remote("a", {"frontier"}), refs), 0.6);
  ModelSchema community = remote("a", {"openrouter", "balanced"});
  community.trust_tier = TrustTier::Community;
  EXPECT_EQ(schema_quality_estimate(community, refs), 0.48);
  EXPECT_EQ(schema_quality_estimate(local("l", 5000), refs), 0.52);
  EXPECT_EQ(schema_quality_estimate(local("l", std::nullopt), refs), 0.35);
  EXPECT_EQ(schema_quality_estimate(local("l", 999), refs), 0.30);
  EXPECT_EQ(schema_quality_estimate(local("l", 6000), refs), 0.60);
}

TEST(QualityEstimate, ReliabilityBlendsObservedQuality) {
  ModelSchema l = local("l", 5000);  // estimate 0.52 (no benchmarks)
  ProfileMap profiles;
  EXPECT_EQ(reliability(l, InferenceTask::Generate, profiles), 0.52);
  ModelProfile p = ModelProfile::create("l", 0);
  p.ema_quality = 0.9;
  p.quality_observations = 2;
  profiles.emplace("l", p);
  EXPECT_NEAR(reliability(l, InferenceTask::Generate, profiles), 0.52 + (0.9 - 0.52) * 4 / 8, 1e-12);
  // Task statistics take precedence over the whole profile.
  TaskStats ts;
  ts.ema_quality = 0.1;
  ts.prior_sample_size = 4;
  profiles["l"].task_stats["code"] = ts;
  EXPECT_NEAR(reliability(l, InferenceTask::Code, profiles), 0.52 + (0.1 - 0.52) * 4 / 8, 1e-12);
}

TEST(QualityEstimate, TrustedQualityRemotes) {
  ModelSchema r = remote("a");
  EXPECT_TRUE(is_trusted_quality_remote(r));
  r.capabilities.push_back(ModelCapability::TextToSpeech);
  EXPECT_FALSE(is_trusted_quality_remote(r));
  ModelSchema other = remote("b");
  other.provider = "mistral";
  EXPECT_FALSE(is_trusted_quality_remote(other));
  // The gateway's tags alone do not make a gateway row.
  other.tags = {"builtin", "openrouter", "tindlow", "managed"};
  EXPECT_FALSE(is_trusted_quality_remote(other));
  EXPECT_FALSE(is_trusted_quality_remote(local("l", 1)));
  ModelSchema community = remote("c");
  community.trust_tier = TrustTier::Community;
  EXPECT_FALSE(is_trusted_quality_remote(community));
}

TEST(QualityEstimate, OnlyWellFormedGatewayAliasesAreTrustedAsTheGateway) {
  const auto curated = openrouter::curated_schemas(gax_home::MapEnv{}, "https://maker.example.org");
  const ModelSchema& alias = curated.at(15);
  ASSERT_EQ(alias.id, "tindlow/openrouter/open-fast");
  EXPECT_TRUE(is_trusted_quality_remote(alias));
  for (const auto& row : curated) EXPECT_TRUE(is_trusted_quality_remote(row)) << row.id;

  struct LookAlike {
    const char* name;
    std::string id;
  };
  const LookAlike look_alikes[] = {
      {"a further character", "tindlow/openrouter/open-fastx"},
      {"another letter case", "tindlow/openrouter/Open-Fast"},
      {"the prefix alone", "tindlow/openrouter/"},
      {"another prefix", "tindlow/open-fast"},
  };
  for (const auto& l : look_alikes) {
    SCOPED_TRACE(l.name);
    // Everything else as the real alias row has it: tags, source, provider, name equal to the id.
    ModelSchema r = alias;
    r.id = l.id;
    r.name = l.id;
    EXPECT_FALSE(is_trusted_quality_remote(r));
  }
  // The real id on a row that is not the gateway's (another client of the maker's sign-in).
  ModelSchema foreign = alias;
  std::get<auth::OAuth2Pkce>(std::get<source::Proprietary>(foreign.source).auth).client_id = "someone-else";
  EXPECT_FALSE(is_trusted_quality_remote(foreign));
}

TEST(Thompson, GammaSamplerIsReproducibleAndHasTheRightMean) {
  seed_thread_random(42);
  const double first = sample_gamma(0.5);
  seed_thread_random(42);
  EXPECT_EQ(sample_gamma(0.5), first);
  for (double shape : {0.5, 1.0, 3.0, 20.0}) {
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) sum += sample_gamma(shape);
    EXPECT_NEAR(sum / n, shape, 0.05 * shape + 0.02) << shape;  // E[Gamma(k, 1)] = k
  }
}

TEST(Thompson, SelectionFollowsProfilesAndReportsTheStrategy) {
  seed_thread_random(7);
  ProfileMap profiles;
  EXPECT_EQ(select_with_thompson_sampling(20, {}, profiles, 10).model_id, "");
  EXPECT_EQ(select_with_thompson_sampling(20, {{"only", -0.2}}, profiles, 0).model_id, "only");

  ModelProfile good = ModelProfile::create("good", 0), bad = ModelProfile::create("bad", 0);
  good.success_count = 90, good.fail_count = 10, good.total_calls = 100;
  bad.success_count = 10, bad.fail_count = 90, bad.total_calls = 100;
  profiles.emplace("good", good);
  profiles.emplace("bad", bad);
  int good_wins = 0;
  for (int i = 0; i < 500; ++i) {
    auto c = select_with_thompson_sampling(20, {{"bad", 1.0}, {"good", 0.0}}, profiles, 10);
    if (c.model_id == "good") {
      ++good_wins;
      EXPECT_EQ(c.strategy, RoutingStrategy::ProfileBased);
    }
  }
  EXPECT_GE(good_wins, 495);

  ModelProfile young = ModelProfile::create("young", 0);
  young.total_calls = 3;
  young.success_count = 3;
  profiles.emplace("young", young);
  profiles.emplace("empty", ModelProfile::create("empty", 0));
  EXPECT_EQ(select_with_thompson_sampling(20, {{"young", 0.5}}, profiles, 10).strategy, RoutingStrategy::Exploration);
  EXPECT_EQ(select_with_thompson_sampling(3, {{"young", 0.5}}, profiles, 10).strategy, RoutingStrategy::ProfileBased);
  EXPECT_EQ(select_with_thompson_sampling(20, {{"empty", 0.5}}, profiles, 10).strategy, RoutingStrategy::SchemaBased);
  EXPECT_EQ(select_with_thompson_sampling(20, {{"none", 0.5}}, profiles, 10).strategy, RoutingStrategy::SchemaBased);
}

}  // namespace quality_cases
}  // namespace
}  // namespace gax_inference
