#include "gax_inference/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "gax_proto/canonical.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace schema_cases {

constexpr std::string_view kMinimal =
    R"({"id":"windows/speech-synthesis:os","name":"Windows-Speech","provider":"microsoft","family":"windows-speech",
        "capabilities":[],"context_length":0,"source":{"type":"windows_speech"}})";

std::expected<ModelSchema, std::string> read(std::string_view json) {
  auto r = gax_json::from_value<ModelSchema>(boost::json::parse(json));
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// The row JSON with members replaced or added: `members` is an object text ({"key":value,...}).
std::string with(std::string_view members) {
  boost::json::object row = boost::json::parse(kMinimal).as_object();
  const boost::json::value extra = boost::json::parse(members);
  for (const auto& [k, v] : extra.as_object()) row[k] = v;
  return boost::json::serialize(row);
}

TEST(ModelSchemaJson, MinimalRowTakesItsDefaults) {
  auto r = read(kMinimal);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "");
  EXPECT_EQ(r->param_count, "");
  EXPECT_FALSE(r->max_output_tokens);
  EXPECT_FALSE(r->quantization);
  EXPECT_TRUE(r->tags.empty() && r->supported_params.empty() && r->public_benchmarks.empty());
  EXPECT_EQ(r->trust_tier, TrustTier::Curated);
  EXPECT_FALSE(r->deprecated || r->available || r->physical_weights_ready);
  EXPECT_EQ(r->source_kind(), SourceKind::WindowsSpeech);
  EXPECT_TRUE(r->is_local());
  for (std::size_t c = 0; c < kModelCapabilityCount; ++c)
    EXPECT_FALSE(r->has_capability(static_cast<ModelCapability>(c)));

  auto canonical = gax_proto::canonical::canonical_json(*r);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(
      *canonical,
      R"({"capabilities":[],"context_length":0,"cost":{"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"input_per_mtok":null,"output_per_mtok":null,"pricing_tiers":[],"ram_mb":null,"size_mb":null},"deprecated":false,"family":"windows-speech","id":"windows/speech-synthesis:os","max_output_tokens":null,"name":"Windows-Speech","param_count":"","performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},"provider":"microsoft","public_benchmarks":[],"quantization":null,"source":{"type":"windows_speech"},"supported_params":[],"tags":[],"trust_tier":"curated","version":""})");

  // The in-memory flags take no part in the written form.
  r->available = r->physical_weights_ready = true;
  EXPECT_EQ(*gax_proto::canonical::canonical_json(*r), *canonical);
}

TEST(ModelSchemaJson, RefusesBadRowsWithTheReaderTexts) {
  const std::string capabilities_list =
      "one of `generate`, `embed`, `rerank`, `classify`, `code`, `reasoning`, `summarize`, `tool_use`, "
      "`multi_tool_call`, `vision`, `video_understanding`, `audio_understanding`, `grounding`, `speech_to_text`, "
      "`text_to_speech`, `image_generation`, `video_generation`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"x","name":"n","provider":"p","capabilities":[],"context_length":0,"source":{"type":"delegated"}})",
       "missing field `family`"},
      {with(R"({"trust_tier":null})"), "invalid type: null, expected string or map"},
      {with(R"({"tags":null})"), "invalid type: null, expected a sequence"},
      {with(R"({"trust_tier":"official"})"), "unknown variant `official`, expected `curated` or `community`"},
      {with(R"({"capabilities":["generate","chat"]})"), "unknown variant `chat`, expected " + capabilities_list},
      {with(R"({"supported_params":["seed","temp"]})"),
       "unknown variant `temp`, expected one of `temperature`, `top_p`, `top_k`, `max_tokens`, `stop_sequences`, "
       "`frequency_penalty`, `presence_penalty`, `seed`, `response_format`, `extended_thinking`"},
      {with(R"({"context_length":-1})"), "invalid value: integer `-1`, expected u64"},
      {with(R"({"context_length":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {with(R"({"performance":[1,2,3,4]})"), "invalid length 4, expected fewer elements in array"},
      {with(R"({"performance":"fast"})"), "invalid type: string \"fast\", expected struct PerformanceEnvelope"},
      {with(R"({"public_benchmarks":[{"name":"b"}]})"), "missing field `score`"},
      {with(R"({"public_benchmarks":[["b"]]})"), "invalid length 1, expected struct BenchmarkScore with 7 elements"},
      {with(R"({"public_benchmarks":[{"name":"b","score":1,"runs":-2}]})"),
       "invalid value: integer `-2`, expected u32"},
      {R"(["x","n","p","f","v",[]])", "invalid length 6, expected struct ModelSchema with 18 elements"},
      {R"("row")", "invalid type: string \"row\", expected struct ModelSchema"},
  };
  for (const auto& [in, text] : cases) {
    auto r = read(in);
    EXPECT_EQ(r ? "read" : r.error(), text) << in;
  }
  std::string twice_text(kMinimal);
  twice_text.insert(1, R"("id":"y",)");
  auto twice = gax_json::from_str<ModelSchema>(twice_text);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "duplicate field `id`");
}

TEST(ModelSchemaJson, OptionalsAndUnknownKeys) {
  auto r = read(with(
      R"({"max_output_tokens":null,"notes":"dropped","quantization":null,"performance":{"latency_p50_ms":null}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->max_output_tokens);
  auto plain = read(kMinimal);
  EXPECT_EQ(*gax_proto::canonical::canonical_json(*r), *gax_proto::canonical::canonical_json(*plain));

  auto arr = read(R"(["x","n","p","f","v",["embed"],8192,null,"",null,{},{},{"type":"delegated"}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_TRUE(arr->has_capability(ModelCapability::Embed));
  EXPECT_EQ(arr->context_length, 8192u);
}

TEST(ModelSchemaJson, BenchmarksWriteRunsAndSpreadOnlyWhenPresent) {
  auto b = gax_json::from_value<BenchmarkScore>(boost::json::parse(R"({"name":"tau-bench-airline","score":0.65})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*gax_proto::canonical::canonical_json(*b),
            R"({"harness":null,"measured_at":null,"name":"tau-bench-airline","score":0.65,"source_url":null})");
  b->runs = 3;
  b->spread = 0.018;
  EXPECT_EQ(
      *gax_proto::canonical::canonical_json(*b),
      R"({"harness":null,"measured_at":null,"name":"tau-bench-airline","runs":3,"score":0.65,"source_url":null,"spread":0.018})");
}

TEST(ModelSchemaJson, ContextLengthBeyondTheSafeRangeReadsButHasNoCanonicalForm) {
  auto big = read(with(R"({"context_length":9007199254740992})"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_FALSE(gax_proto::canonical::canonical_json(*big));
  auto edge = read(with(R"({"context_length":9007199254740991})"));
  ASSERT_TRUE(edge);
  EXPECT_TRUE(gax_proto::canonical::canonical_json(*edge));
}

ModelSchema row_with(ModelSource s) {
  ModelSchema r;
  r.id = "x";
  r.source = std::move(s);
  return r;
}

TEST(ModelSchemaQueries, ApiKeyEnvironmentVariables) {
  using V = std::vector<std::string>;
  EXPECT_EQ(row_with(source::RemoteApi{"e", "OPENAI_API_KEY", {"A", "B", "A", ""}, {}, ApiProtocol::OpenAiResponses})
                .all_api_key_envs(),
            (V{"OPENAI_API_KEY", "A", "B", "A", ""}));
  EXPECT_EQ(row_with(source::Proprietary{"p", "e", auth::ApiKeyEnv{"ELEVENLABS_API_KEY"}, {}}).all_api_key_envs(),
            V{"ELEVENLABS_API_KEY"});
  EXPECT_EQ(row_with(source::Proprietary{"p", "e", auth::BearerTokenEnv{"TOKEN"}, {}}).all_api_key_envs(), V{"TOKEN"});
  EXPECT_EQ(row_with(source::Proprietary{"p", "e", auth::ChatGptSubscription{}, {}}).all_api_key_envs(), V{});
  EXPECT_EQ(row_with(source::Proprietary{"p", "e", auth::OAuth2Pkce{}, {}}).all_api_key_envs(), V{});
  EXPECT_EQ(row_with(source::Local{}).all_api_key_envs(), V{});
}

TEST(ModelSchemaQueries, AvailableNow) {
  using Vars = std::map<std::string, std::string>;
  const gax_home::MapEnv none;
  ModelSchema apple = row_with(source::AppleFoundationModels{});
  apple.available = true;
  EXPECT_FALSE(apple.available_now(none));

  ModelSchema plain = row_with(source::Mlx{"r", {}});
  EXPECT_FALSE(plain.available_now(none));
  plain.available = true;
  EXPECT_TRUE(plain.available_now(none));

  ModelSchema router = row_with(source::RemoteApi{"e", "OPENROUTER_API_KEY", {}, {}, ApiProtocol::OpenRouter});
  {
    const gax_home::MapEnv key(Vars{{"OPENROUTER_API_KEY", "sk-test"}});
    EXPECT_FALSE(router.available_now(key));  // not available: the credential is not consulted
    router.available = true;
    EXPECT_TRUE(router.available_now(key));
  }
  {
    const gax_home::MapEnv blank(Vars{{"OPENROUTER_API_KEY", "  "}});
    remember_openrouter_credential_source(std::nullopt);
    EXPECT_FALSE(router.available_now(blank));
    remember_openrouter_credential_source(CredentialSource::PastedKey);
    EXPECT_TRUE(router.available_now(blank));
    remember_openrouter_credential_source(std::nullopt);
    // A key that is not valid UTF-8 is no key: the request's lookup would pass over it too.
    const gax_home::MapEnv invalid(Vars{{"OPENROUTER_API_KEY", "sk-\xff\xfe"}});
    EXPECT_FALSE(router.available_now(invalid));
  }

  // The Codex CLI row follows the probe, whatever its flag says.
  gax_testing::TempDir dir;
  const std::string exe = dir.path().string() + "/codex-fake";
  ModelSchema codex = row_with(source::CodexCli{"gpt-5.6-sol:high"});
  {
    const gax_home::MapEnv bin(Vars{{"GAX_CODEX_BIN", exe}});
    EXPECT_FALSE(codex.available_now(bin));
    std::FILE* f = std::fopen(exe.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(codex.available_now(bin));
  }
  {
    const gax_home::MapEnv bare(Vars{{"GAX_CODEX_BIN", "codex-fake"}, {"PATH", "/nonexistent:" + dir.path().string()}});
    codex.available = false;
    EXPECT_TRUE(codex.available_now(bare));
    // No PATH: a bare name is not found.
    EXPECT_FALSE(codex.available_now(gax_home::MapEnv(Vars{{"GAX_CODEX_BIN", "codex-fake"}})));
  }
  {
    // Unset or empty: "codex", which the folder does not hold.
    const gax_home::MapEnv unset(Vars{{"PATH", dir.path().string()}});
    const gax_home::MapEnv empty(Vars{{"GAX_CODEX_BIN", ""}, {"PATH", dir.path().string()}});
    codex.available = true;
    EXPECT_FALSE(codex.available_now(unset));
    EXPECT_FALSE(codex.available_now(empty));
  }
}

}  // namespace schema_cases
}  // namespace
}  // namespace gax_inference
