#include "gax_inference/builtin_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "gax_home/env.hpp"
#include "gax_inference/catalog_identity.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/internal/registry.hpp"

namespace gax_inference {
namespace {

const ModelSchema& by_id(const std::vector<ModelSchema>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ModelSchema& r) { return r.id == id; });
  if (it == rows.end()) throw std::runtime_error("no row " + std::string(id));
  return *it;
}

// The rows of the document: the catalogue's first 70.
std::vector<ModelSchema> document_rows() {
  auto rows = builtin_catalog();
  rows.resize(std::min<std::size_t>(rows.size(), 70));
  return rows;
}

TEST(BuiltinCatalog, HoldsTheSeventyRowsInTheirConventions) {
  ASSERT_EQ(builtin_catalog().size(), 93u);
  const auto rows = document_rows();
  ASSERT_EQ(rows.size(), 70u);
  std::set<std::string> ids;
  std::size_t local = 0, max_output = 0, benchmarks = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_EQ(r.trust_tier, TrustTier::Curated) << r.id;
    EXPECT_FALSE(r.deprecated) << r.id;
    ASSERT_FALSE(r.tags.empty());
    EXPECT_EQ(r.tags.front(), "builtin") << r.id;
    EXPECT_FALSE(r.performance.latency_p99_ms) << r.id;
    EXPECT_TRUE(r.cost.pricing_tiers.empty()) << r.id;
    EXPECT_FALSE(r.available || r.physical_weights_ready) << r.id;
    local += r.is_local();
    max_output += r.max_output_tokens.has_value();
    benchmarks += !r.public_benchmarks.empty();
    EXPECT_LE(r.public_benchmarks.size(), 1u);
    const bool media =
        r.has_capability(ModelCapability::SpeechToText) || r.has_capability(ModelCapability::TextToSpeech) ||
        r.has_capability(ModelCapability::ImageGeneration) || r.has_capability(ModelCapability::VideoGeneration);
    if (media) {
      EXPECT_EQ(r.context_length, 0u) << r.id;
    }
  }
  EXPECT_EQ(local, 33u);
  EXPECT_EQ(max_output, 29u);
  EXPECT_EQ(benchmarks, 23u);
  EXPECT_EQ(rows.front().id, "qwen/qwen3-embedding-0.6b:q8_0");
  EXPECT_EQ(rows.back().id, "google/gemini-3.1-pro-preview:latest");
  EXPECT_EQ(by_id(rows, "apple/foundation:default").context_length, 4096u);

  std::vector<std::string> embedders, vorrel;
  for (const auto& r : rows) {
    if (r.has_capability(ModelCapability::Embed)) embedders.push_back(r.id);
    if (const auto* p = std::get_if<source::Proprietary>(&r.source); p && p->protocol.wire == ProprietaryWire::Vorrel)
      vorrel.push_back(r.id);
  }
  EXPECT_EQ(embedders, (std::vector<std::string>{"qwen/qwen3-embedding-0.6b:q8_0", "mlx/qwen3-embedding-0.6b:mxfp8"}));
  EXPECT_EQ(vorrel, std::vector<std::string>{"tindlow/brelt"});
}

TEST(BuiltinCatalog, TabulatedRowsKeepTheirValues) {
  const auto rows = document_rows();
  const auto& q8 = by_id(rows, "qwen/qwen3-8b:q4_k_m");
  EXPECT_EQ(q8.name, "Qwen3-8B");
  EXPECT_EQ(q8.context_length, 131072u);
  EXPECT_EQ(q8.performance.latency_p50_ms, 410u);
  EXPECT_EQ(q8.performance.tokens_per_second, 24.3);
  EXPECT_EQ(q8.cost.ram_mb, 4900u);
  EXPECT_EQ(q8.quantization->scheme, QuantScheme::KQuantMixed);
  EXPECT_EQ(std::get<source::Local>(q8.source),
            (source::Local{"Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B"}));
  ASSERT_EQ(q8.public_benchmarks.size(), 1u);
  EXPECT_EQ(q8.public_benchmarks[0].score, 0.775);
  EXPECT_EQ(q8.public_benchmarks[0].runs, 3u);

  const auto& flux = by_id(rows, "mlx/flux-1-lite-8b:q4");
  EXPECT_EQ(flux.quantization, (Quantization{"Q4", 4, QuantScheme::AffineGroupInt, std::nullopt}));

  const auto& sonnet = by_id(rows, "anthropic/claude-sonnet-4-6:latest");
  EXPECT_EQ(sonnet.cost.estimated_usd(10'000, 500, 6'000, 1'000), sonnet.cost.estimated_usd(10'000, 500, 6'000, 1'000));
  EXPECT_NEAR(sonnet.cost.estimated_usd(10'000, 500, 6'000, 1'000), 0.02205, 1e-12);
  const auto& remote = std::get<source::RemoteApi>(sonnet.source);
  EXPECT_EQ(remote.api_version, "2023-06-01");
  EXPECT_EQ(remote.protocol, ApiProtocol::Anthropic);
  EXPECT_EQ(sonnet.public_benchmarks[0].measured_at, "2026-06-16");

  const auto& brelt = by_id(rows, "tindlow/brelt");
  const auto& maker = std::get<source::Proprietary>(brelt.source);
  EXPECT_EQ(maker.protocol.chat_path, "/api/v1/orgs/{orgId}/inference/strictal/v1/vorrel");
  EXPECT_EQ(std::get<auth::OAuth2Pkce>(maker.auth).scopes,
            (std::vector<std::string>{"inference:invoke", "models:list"}));
  EXPECT_EQ(brelt.cost.input_per_mtok, 0.042);

  const auto& sub = by_id(rows, "openai-codex/gpt-5.6-sol:latest");
  const auto& codex = std::get<source::Proprietary>(sub.source);
  EXPECT_TRUE(codex.protocol.streaming);
  EXPECT_TRUE(std::holds_alternative<auth::ChatGptSubscription>(codex.auth));
  EXPECT_EQ(std::get<source::CodexCli>(by_id(rows, "openai/gpt-5.6-sol:high").source).model, "gpt-5.6-sol:high");
  EXPECT_EQ(std::get<source::Mlx>(by_id(rows, "mlx/kokoro-82m:6bit").source).hf_weight_file, "kokoro-v1_0.safetensors");
}

TEST(BuiltinCatalog, KeyVariablesByGroup) {
  for (const auto& r : builtin_catalog()) {
    const auto envs = r.all_api_key_envs();
    if (r.provider == "anthropic") {
      EXPECT_EQ(envs, std::vector<std::string>{"ANTHROPIC_API_KEY"}) << r.id;
    } else if (r.provider == "elevenlabs") {
      EXPECT_EQ(envs, std::vector<std::string>{"ELEVENLABS_API_KEY"}) << r.id;
    } else if (r.provider == "tindlow" || r.provider == "openai-codex" || r.is_local() ||
               r.source_kind() == SourceKind::CodexCli) {
      EXPECT_TRUE(envs.empty()) << r.id;
    }
  }
}

TEST(BuiltinCatalog, CallsReturnSeparateCopies) {
  auto first = builtin_catalog();
  first[0].tags.push_back("changed");
  first.pop_back();
  const auto second = builtin_catalog();
  ASSERT_EQ(second.size(), 93u);
  EXPECT_EQ(second[0].tags, std::vector<std::string>({"builtin", "embedding"}));
  EXPECT_EQ(second.back().id, "openrouter/moonshotai/kimi-k3");
}

TEST(BuiltinCatalog, CuratedOpenRouterRowsFollowTheDocumentOnce) {
  const auto rows = builtin_catalog();
  ASSERT_EQ(rows.size(), 93u);
  // Ids stay distinct across the document and the curated rows.
  std::set<std::string> ids;
  for (const auto& r : rows) EXPECT_TRUE(ids.insert(r.id).second) << r.id;

  // In the curated order, after the document's last row: each model's direct row, then its alias.
  EXPECT_EQ(rows[69].id, "google/gemini-3.1-pro-preview:latest");
  const std::vector<std::string> curated_ids = {
      "openrouter/openai/gpt-5.4",
      "tindlow/openrouter/frontier-general",
      "openrouter/anthropic/claude-opus-4.6",
      "tindlow/openrouter/frontier-deep",
      "openrouter/google/gemini-3.1-pro-preview",
      "tindlow/openrouter/frontier-multimodal",
      "openrouter/anthropic/claude-sonnet-4.6",
      "tindlow/openrouter/balanced-general",
      "openrouter/moonshotai/kimi-k2.5",
      "tindlow/openrouter/open-multimodal",
      "openrouter/qwen/qwen3.5-plus-02-15",
      "tindlow/openrouter/open-long-context",
      "openrouter/deepseek/deepseek-v3.2",
      "tindlow/openrouter/open-reasoning",
      "openrouter/minimax/minimax-m2.5",
      "tindlow/openrouter/open-fast",
      "openrouter/openai/gpt-5.3-codex",
      "tindlow/openrouter/coding-frontier",
      "openrouter/qwen/qwen3-coder-next",
      "tindlow/openrouter/coding-efficient",
      "openrouter/anthropic/claude-opus-4.8",
      "tindlow/openrouter/frontier-deep-next",
      "openrouter/moonshotai/kimi-k3",
  };
  std::vector<std::string> tail;
  for (std::size_t i = 70; i < rows.size(); ++i) tail.push_back(rows[i].id);
  EXPECT_EQ(tail, curated_ids);

  // Their fields as the curated table gives them, the maker's default base in the aliases.
  const auto& kimi = by_id(rows, "openrouter/moonshotai/kimi-k2.5");
  EXPECT_EQ(kimi.name, "moonshotai/kimi-k2.5");
  EXPECT_EQ(kimi.provider, "openrouter");
  EXPECT_EQ(kimi.context_length, 262144u);
  EXPECT_EQ(kimi.cost.input_per_mtok, 0.57);
  EXPECT_EQ(kimi.cost.cache_read_input_per_mtok, 0.095);
  EXPECT_EQ(kimi.tags, (std::vector<std::string>{"builtin", "openrouter", "cheap", "open-weight", "personal-key",
                                                 "openrouter-baseline"}));
  EXPECT_EQ(std::get<source::RemoteApi>(kimi.source).protocol, ApiProtocol::OpenRouter);
  const auto& alias = by_id(rows, "tindlow/openrouter/open-multimodal");
  EXPECT_EQ(alias.provider, "tindlow");
  EXPECT_EQ(std::get<source::Proprietary>(alias.source).endpoint, BuiltinCatalogSettings{}.maker_api_base);
  EXPECT_TRUE(openrouter::is_managed_gateway_schema(alias));
  for (std::size_t i = 70; i < rows.size(); ++i) EXPECT_FALSE(rows[i].available) << rows[i].id;

  // Lookups by id find them; a name finds its direct row.
  const UnifiedRegistry registry(rows);
  for (const auto& id : curated_ids) {
    const ModelSchema* found = registry.get(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->id, id);
  }
  ASSERT_NE(registry.resolve("minimax/minimax-m2.5"), nullptr);
  EXPECT_EQ(registry.resolve("minimax/minimax-m2.5")->id, "openrouter/minimax/minimax-m2.5");
  EXPECT_EQ(registry.list().size(), 93u);
}

TEST(BuiltinCatalog, GatewayAliasesTakeTheSettingsMakerBaseOrTheEnvironments) {
  BuiltinCatalogSettings s;
  s.maker_api_base = "http://127.0.0.1:8";
  s.maker_oauth_client_id = "test-client";
  auto rows = builtin_catalog(s);
  const auto& alias = std::get<source::Proprietary>(by_id(rows, "tindlow/openrouter/open-fast").source);
  EXPECT_EQ(alias.endpoint, "http://127.0.0.1:8");
  // The gateway's own client, not the settings' one.
  EXPECT_EQ(std::get<auth::OAuth2Pkce>(alias.auth).client_id, "tindlow-gax");

  s.env = std::make_shared<const gax_home::MapEnv>(
      std::map<std::string, std::string>{{"TINDLOW_API_BASE", "https://maker.example.org//"}});
  rows = builtin_catalog(s);
  const auto& from_env = std::get<source::Proprietary>(by_id(rows, "tindlow/openrouter/open-fast").source);
  EXPECT_EQ(from_env.endpoint, "https://maker.example.org");
  EXPECT_EQ(std::get<auth::OAuth2Pkce>(from_env.auth).authority, "https://maker.example.org");
  // The document's maker rows keep the settings' base.
  EXPECT_EQ(std::get<source::Proprietary>(by_id(rows, "tindlow/fast").source).endpoint, "http://127.0.0.1:8");
}

TEST(BuiltinCatalog, SettingsReplaceEndpointsClientIdAndBenchmarkLinks) {
  EXPECT_EQ(builtin_catalog(BuiltinCatalogSettings{}), builtin_catalog());
  BuiltinCatalogSettings s;
  s.anthropic_messages_endpoint = "http://127.0.0.1:9/v1/messages";
  s.maker_api_base = "http://127.0.0.1:8";
  s.maker_oauth_client_id = "test-client";
  s.benchmark_source_base = "https://example.test/repo";
  const auto rows = builtin_catalog(s);
  EXPECT_EQ(std::get<source::RemoteApi>(by_id(rows, "anthropic/claude-opus-5:latest").source).endpoint,
            "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(std::get<source::RemoteApi>(by_id(rows, "openai/gpt-5.4:latest").source).endpoint,
            BuiltinCatalogSettings{}.openai_api_base);
  const auto& fast = std::get<source::Proprietary>(by_id(rows, "tindlow/fast").source);
  EXPECT_EQ(fast.endpoint, "http://127.0.0.1:8");
  EXPECT_EQ(std::get<auth::OAuth2Pkce>(fast.auth).authority, "http://127.0.0.1:8");
  EXPECT_EQ(std::get<auth::OAuth2Pkce>(fast.auth).client_id, "test-client");
  EXPECT_TRUE(
      by_id(rows, "qwen/qwen3-8b:q4_k_m").public_benchmarks[0].source_url->starts_with("https://example.test/repo/"));
}

// The snapshot of the built-in rows (goldens checked against a separate RFC 8785 implementation):
// its revision is a golden that a change to any row, to the
// canonical writer or to the reader shows up in.
TEST(BuiltinCatalog, SnapshotRevisionIsStable) {
  auto snap = CatalogSnapshot::create(document_rows());
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->rows().size(), 70u);
  EXPECT_EQ(snap->revision(), "285ec65fb19ead24354a477e429f62c2e54e10b3bc5038f9a3677139769f023d");
  const auto* row = snap->model_by_exact_id("qwen/qwen3-8b:q4_k_m");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->row_digest, "d642f57ab44546076f8d4ef87bf434d3cd7819fe6ac92a0e01dc9be030f36536");
}

}  // namespace
}  // namespace gax_inference
