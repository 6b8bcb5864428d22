// The engine tool facade and the tools behind it (embedding, media, classify), against an engine
// whose neighbours are scripted fakes, and web tools against loopback servers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "gax_http/client.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/tools/facade.hpp"
#include "gax_inference/tools/handle.hpp"
#include "gax_inference/tools/internal/classify.hpp"
#include "gax_inference/tools/internal/embed.hpp"
#include "gax_inference/tools/internal/media.hpp"
#include "gax_memory/engine.hpp"
#include "gax_memory/test_support.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/temp_dir.hpp"

#include <atomic>
#include <thread>

// Records are written with designated initializers naming only the fields a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_inference::tools {
namespace {

using namespace gax_inference::testing;
using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using gax_testing::LoopbackHttpServer;

// An embedding model that returns [text length, is-query, instruction length].
class FakeEmbedding : public EmbeddingBackend {
 public:
  std::expected<std::vector<float>, InferenceError> embed_one(std::string_view text) override {
    if (text == "fail") return std::unexpected(failed("embed failed"));
    return std::vector<float>{static_cast<float>(text.size()), 0.f, 0.f};
  }
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text,
                                                                std::string_view instruction) override {
    instructions.emplace_back(instruction);
    return std::vector<float>{static_cast<float>(text.size()), 1.f, static_cast<float>(instruction.size())};
  }
  static inline std::vector<std::string> instructions;
};

class EmbeddingLocal : public FakeLocal {
 public:
  std::deque<std::optional<InferenceError>> embedding_loads;  // one per load; empty: success
  int embedding_load_calls = 0;
  std::expected<std::unique_ptr<EmbeddingBackend>, InferenceError> load_embedding(const std::filesystem::path&,
                                                                                  DeviceSetting) override {
    ++embedding_load_calls;
    if (!embedding_loads.empty()) {
      auto r = embedding_loads.front();
      embedding_loads.pop_front();
      if (r) return std::unexpected(*r);
    }
    return std::make_unique<FakeEmbedding>();
  }
};

ModelSchema vorrel_row(std::string id, bool available = true) {
  ModelSchema r = remote_row(std::move(id), "tindlow", {ModelCapability::Classify});
  source::Proprietary p;
  p.provider = "tindlow";
  p.endpoint = "https://api.example.invalid";
  p.protocol.wire = ProprietaryWire::Vorrel;
  r.source = p;
  r.available = available;
  return r;
}

struct ToolsFixture : ::testing::Test {
  gax_testing::TempDir dir;
  std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
  std::shared_ptr<EmbeddingLocal> local = std::make_shared<EmbeddingLocal>();
  std::shared_ptr<FakeAdmission> admission = std::make_shared<FakeAdmission>();
  std::shared_ptr<FakeRegistryServices> registry_services = std::make_shared<FakeRegistryServices>();
  std::shared_ptr<FakeManagement> management = std::make_shared<FakeManagement>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<gax_services::HttpClientFactory> http = gax_services::test_services({.clock = clock}).http;
  std::vector<ModelSchema> rows;
  std::vector<std::string> route_chain;
  std::optional<std::string> embedding_model;
  std::shared_ptr<InferenceEngine> engine;

  InferenceEngine& make() {
    EngineParts p;
    p.config.state_dir = dir.path() / "state";
    p.config.models_dir = dir.path() / "models";
    p.config.embedding_model = embedding_model;
    p.registry = std::make_shared<const UnifiedRegistry>(rows);
    p.credentials = std::make_shared<FakeCredentials>();
    p.remote = remote;
    p.registry_services = registry_services;
    p.management = management;
    p.admission = admission;
    p.local = local;
    p.clock = clock;
    p.files = gax_testing::FaultFileEnv::make();
    p.env = env_from({});
    p.http = http;
    p.free_memory_mb = [] { return std::optional<std::uint64_t>(64000); };
    p.route = [this](const RouteContext&, const ExclusionObserver&) { return chain_decision(route_chain); };
    registry_services->root = dir.path() / "store";
    for (const auto& r : rows) management->enabled.insert(r.id);
    engine = std::make_shared<InferenceEngine>(std::move(p));
    return *engine;
  }
  template <class T>
  T wait(gax_async::Task<T> t) {
    return gax_async::block_on(std::move(t));
  }
  std::expected<gax_json::Value, InferenceError> call(const EngineTools& tools, std::string tool,
                                                      std::string_view params) {
    const gax_json::Value value = boost::json::parse(params);
    const gax_json::Value before = value;
    auto r = wait(tools.execute_tool(std::move(tool), value));
    EXPECT_EQ(value, before) << "the parameters must be left as they were";
    return r;
  }
};

std::string text_of(const gax_json::Value& v) { return boost::json::serialize(v); }

// ----- Facade ------------------------------------------------------------------------------------

TEST_F(ToolsFixture, UnknownToolsAndBadParams) {
  rows = {remote_row("r")};
  make();
  EngineTools tools(engine);
  for (const char* name : {"Infer", "infer ", "infer.grounded", "", "fetch"}) {
    auto r = call(tools, name, "{}");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), std::string("inference failed: unknown inference tool: ") + name);
  }
  struct Case {
    const char* tool;
    const char* params;
    const char* want;
  };
  for (const Case& c : {Case{"classify", R"({"labels":["a"]})", "inference failed: bad params: missing field `text`"},
                        Case{"search", R"({"query":"q","max_results":-1})", "inference failed: bad params: "},
                        Case{"search", "[]", "inference failed: bad params: "},
                        Case{"web_fetch", R"({"link":"x"})", "inference failed: bad params: missing field `url`"},
                        Case{"infer", R"({"prompt":5})", "inference failed: bad params: "}}) {
    auto r = call(tools, c.tool, c.params);
    ASSERT_FALSE(r) << c.tool << c.params;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST_F(ToolsFixture, InferReportsExactlyTheDocumentedKeys) {
  rows = {remote_row("r")};
  route_chain = {"r"};
  make();
  EngineTools tools(engine);
  remote->script("r", {text_reply("plain answer")});
  auto plain = call(tools, "infer", R"({"prompt":"hi"})");
  ASSERT_TRUE(plain) << plain.error().message();
  const auto& o = plain->as_object();
  EXPECT_EQ(o.size(), 3u) << text_of(*plain);
  EXPECT_EQ(o.at("text"), "plain answer");
  EXPECT_TRUE(o.at("model_used").is_string());
  EXPECT_TRUE(o.at("latency_ms").is_number());
  auto with_usage = text_reply("counted", TokenUsage{12, 3, 0, 0});
  with_usage.tool_calls.push_back(ToolCall{.id = "c1", .name = "lookup"});
  remote->script("r", {with_usage});
  auto full = call(tools, "infer", R"({"prompt":"hi"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->as_object().at("text"), "counted");
  EXPECT_EQ(full->as_object().at("usage"), boost::json::parse(R"({"completion_tokens":3,"prompt_tokens":12})"));
  ASSERT_TRUE(full->as_object().at("tool_calls").is_array());
  EXPECT_EQ(full->as_object().at("tool_calls").as_array().size(), 1u);
  EXPECT_TRUE(text_of(*full).starts_with(R"({"latency_ms":)")) << "keys render in byte order";
}

TEST_F(ToolsFixture, WebToolsThroughTheFacade) {
  make();
  LoopbackHttpServer page([](const HttpRequest& r) {
    if (r.path == "/search") return HttpReply::text(401, "no");
    return HttpReply::text(200, "<title>Page</title><p>body</p>", "text/html");
  });
  class TavilyOnly : public search::SearchCredentials {
   public:
    Task<std::expected<std::optional<search::MakerCredential>, std::string>> resolve_credential() override {
      co_return std::optional<search::MakerCredential>{};
    }
    std::string api_base() override { return "http://127.0.0.1:1"; }
    std::optional<std::string> resolve_env_or_keychain(std::string_view) override { return "key"; }
  };
  EngineTools tools(
      engine, search::WebTools(search::WebSettings{.tavily_base = page.url(""), .fetch_allow_private_addresses = true},
                               std::make_shared<TavilyOnly>(), http));
  auto searched = call(tools, "search", R"({"query":"q"})");
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message(),
            "inference failed: search: web search HTTP error: tavily: HTTP 401 Unauthorized");
  auto fetched = call(tools, "web_fetch", "[\"" + page.url("/p") + "\"]");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_TRUE(text_of(*fetched).starts_with(R"({"content_type":"text/html","status":200,"text":"<external_content)"))
      << text_of(*fetched);
  EXPECT_EQ(fetched->as_object().at("title"), "Page");
  auto refused = call(tools, "web_fetch", R"({"url":"file:///etc/passwd"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "inference failed: web_fetch: web search HTTP error: fetch: only absolute http and https addresses can be "
            "fetched");
}

TEST_F(ToolsFixture, DefaultWebToolsTakeTheirClientFromTheEnginesFactory) {
  class Refusing final : public gax_services::HttpClientFactory {
   public:
    std::vector<gax_http::Limits> asked;
    std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error> make(const gax_http::Limits& limits) override {
      asked.push_back(limits);
      return std::unexpected(gax_http::Error{.message = "no client here"});
    }
  };
  auto refusing = std::make_shared<Refusing>();
  http = refusing;
  make();
  EngineTools tools(engine);
  ASSERT_EQ(refusing->asked.size(), 1u);
  EXPECT_EQ(refusing->asked[0].timeout, std::chrono::seconds(20));
  auto fetched = call(tools, "web_fetch", R"({"url":"https://example.invalid/"})");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "inference failed: web_fetch: web search HTTP error: no client here");
  auto searched = call(tools, "search", R"({"query":"q"})");
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message(), "inference failed: search: web search HTTP error: no client here");
  EXPECT_EQ(refusing->asked.size(), 1u);
}

TEST(EngineSearchCredentials, ReadThroughTheEnginesNeighbours) {
  gax_testing::TempDir dir;
  auto credentials = std::make_shared<FakeCredentials>();
  EngineParts p;
  p.config.state_dir = dir.path() / "state";
  p.registry = std::make_shared<const UnifiedRegistry>(std::vector<ModelSchema>{});
  p.credentials = credentials;
  p.env = env_from({{"TINDLOW_API_BASE", "https://maker.example//"}, {"TAVILY_API_KEY", "tv"}, {"EMPTY", ""}});
  p.clock = gax_testing::ManualClock::make();
  p.files = gax_testing::FaultFileEnv::make();
  auto engine = std::make_shared<InferenceEngine>(std::move(p));
  auto creds = engine_search_credentials(engine);
  EXPECT_EQ(creds->api_base(), "https://maker.example");
  EXPECT_EQ(creds->resolve_env_or_keychain("TAVILY_API_KEY"), "tv");
  EXPECT_EQ(creds->resolve_env_or_keychain("EMPTY"), std::nullopt);
  EXPECT_EQ(creds->resolve_env_or_keychain("UNSET"), std::nullopt);
  credentials->credential = std::optional<ResolvedTindlowCredential>(ResolvedTindlowCredential{"tok", std::nullopt});
  search::WebTools web({}, creds, nullptr);
  auto signed_in = gax_async::block_on(web.resolve_provider());
  EXPECT_EQ(signed_in.kind, search::SearchProvider::Kind::Tindlow);
  EXPECT_EQ(signed_in.token, "tok");
  EXPECT_EQ(signed_in.api_base, "https://maker.example");
  // A read error counts as signed out: Tavily's key is next.
  credentials->credential = std::unexpected(CredentialReadError{"store locked"});
  EXPECT_EQ(gax_async::block_on(web.resolve_provider()).kind, search::SearchProvider::Kind::Tavily);
}

// ----- Media -------------------------------------------------------------------------------------

TEST_F(ToolsFixture, ImageGenerationIsRefusedWithoutTouchingTheCatalogue) {
  make();
  EngineTools tools(engine);
  auto r = call(tools, "generate_image", R"({"prompt":"a cat"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inference failed: local image generation requires Apple Silicon (mflux)");
  EXPECT_TRUE(admission->reserved.empty());
  EXPECT_TRUE(registry_services->acquired.empty());
}

TEST_F(ToolsFixture, VideoGenerationWalksItsCandidates) {
  rows = {local_row("v1", 100, {ModelCapability::VideoGeneration}),
          local_row("v2", 200, {ModelCapability::VideoGeneration}),
          local_row("v3", 300, {ModelCapability::VideoGeneration})};
  make();
  EngineTools tools(engine);
  auto all = call(tools, "generate_video", R"({"prompt":"p"})");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "inference failed: video generation not implemented for model source: v3");
  EXPECT_EQ(admission->reserved, (std::vector<std::string>{"v1", "v2", "v3"}));
  EXPECT_EQ(registry_services->acquired, (std::vector<std::string>{"v1", "v2", "v3"}));

  admission->reserved.clear();
  registry_services->acquired.clear();
  auto named = call(tools, "generate_video", R"({"prompt":"p","model":"v2"})");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "inference failed: video generation not implemented for model source: v2");
  EXPECT_EQ(admission->reserved, (std::vector<std::string>{"v2"}));

  admission->reserved.clear();
  admission->refusals["v1"].push_back(refusal("v1"));
  auto refused = call(tools, "generate_video", R"({"prompt":"p"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), from_admission(refusal("v1")).message());
  EXPECT_EQ(admission->reserved, (std::vector<std::string>{"v1"}));

  admission->reserved.clear();
  auto invalid = call(tools, "generate_video", R"({"prompt":"p","mode":"extend"})");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("inference failed: invalid GenerateVideoRequest: "))
      << invalid.error().message();
  EXPECT_TRUE(admission->reserved.empty());
}

// ----- Embedding ---------------------------------------------------------------------------------

TEST(EmbedTokens, OnePerStartedGroupOfFourBytes) {
  EXPECT_EQ(estimated_embed_tokens(EmbedRequest{{"12345"}}), 2u);
  EXPECT_EQ(estimated_embed_tokens(EmbedRequest{{"12345678"}}), 2u);
  EXPECT_EQ(estimated_embed_tokens(EmbedRequest{{""}}), 0u);
  EXPECT_EQ(estimated_embed_tokens(EmbedRequest{{"1", "12345", ""}}), 3u);
}

TEST_F(ToolsFixture, EmbedLoadsOnceAndEmbedsQueriesUnderTheInstruction) {
  rows = {local_row("emb", 600, {ModelCapability::Embed})};
  embedding_model = "emb";
  make();
  EngineTools tools(engine);
  FakeEmbedding::instructions.clear();
  auto empty = call(tools, "embed", R"({"texts":[]})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(text_of(*empty), R"({"embeddings":[]})");
  EXPECT_EQ(local->embedding_load_calls, 1);
  auto queries = call(tools, "embed", R"({"texts":["abc","de"],"is_query":true,"model":"ignored"})");
  ASSERT_TRUE(queries) << queries.error().message();
  EXPECT_EQ(text_of(*queries), R"({"embeddings":[[3E0,1E0,3E1],[2E0,1E0,3E1]]})");
  EXPECT_EQ(FakeEmbedding::instructions,
            (std::vector<std::string>{"Retrieve relevant memory facts", "Retrieve relevant memory facts"}));
  auto docs = call(tools, "embed", R"({"texts":["abcd"],"instruction":"unused"})");
  ASSERT_TRUE(docs);
  EXPECT_EQ(text_of(*docs), R"({"embeddings":[[4E0,0E0,0E0]]})");
  EXPECT_EQ(local->embedding_load_calls, 1);
  EXPECT_EQ(registry_services->ensured, (std::vector<std::string>{"emb"}));
  EXPECT_EQ(admission->reserved, (std::vector<std::string>{"emb", "emb", "emb"}));
  auto failing = call(tools, "embed", R"({"texts":["ok","fail"]})");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "inference failed: embed failed");
}

// ----- Model port --------------------------------------------------------------------------------

TEST_F(ToolsFixture, PortGenerateRunsTheEnginesGenerateWithThePortsMembers) {
  rows = {remote_row("r")};
  route_chain = {"r"};
  make();
  remote->script("r", {text_reply("generated text", TokenUsage{3, 2, 0, 0})});
  EngineHandle handle(std::make_shared<EngineTools>(engine));
  gax_inference_types::GenerateRequest request;
  request.prompt = "summarise";
  request.params = {.temperature = 0.3, .top_p = 0.8, .max_tokens = 1024};
  auto text = wait(handle.generate(request));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "generated text");
  ASSERT_EQ(remote->calls().size(), 1u);
  // A copy: calls() returns the calls so far by value.
  const GenerateRequest sent = remote->calls()[0].request;
  EXPECT_EQ(sent.prompt, "summarise");
  EXPECT_EQ(sent.params.temperature, 0.3);
  EXPECT_EQ(sent.params.top_p, 0.8);
  EXPECT_EQ(sent.params.max_tokens, 1024u);
  // Everything the port does not carry keeps the engine's default.
  GenerateParams defaults;
  EXPECT_EQ(sent.params.stop, defaults.stop);
  EXPECT_EQ(sent.params.strict_model, defaults.strict_model);
  EXPECT_FALSE(sent.tools);
  EXPECT_FALSE(sent.messages);

  // The engine's error comes back as it is.
  request.model = "nope";
  auto missing = wait(handle.generate(request));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::ModelNotFound>()) << missing.error().message();
  EXPECT_EQ(remote->calls().size(), 1u);
}

TEST_F(ToolsFixture, PortEmbedKeepsOrderQueryFlagAndInstruction) {
  rows = {local_row("emb", 600, {ModelCapability::Embed})};
  embedding_model = "emb";
  make();
  EngineHandle handle(std::make_shared<EngineTools>(engine));
  FakeEmbedding::instructions.clear();
  auto queries = wait(handle.embed({.texts = {"abc", "de"}, .instruction = "Find", .is_query = true}));
  ASSERT_TRUE(queries) << queries.error().message();
  EXPECT_EQ(*queries, (std::vector<std::vector<float>>{{3.f, 1.f, 4.f}, {2.f, 1.f, 4.f}}));
  EXPECT_EQ(FakeEmbedding::instructions, (std::vector<std::string>{"Find", "Find"}));
  auto docs = wait(handle.embed({.texts = {"abcd", "e"}}));
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(*docs, (std::vector<std::vector<float>>{{4.f, 0.f, 0.f}, {1.f, 0.f, 0.f}}));
  auto failing = wait(handle.embed({.texts = {"ok", "fail"}}));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "inference failed: embed failed");
}

TEST_F(ToolsFixture, MemoryEngineEmbedsItsFactsThroughTheEngine) {
  rows = {local_row("emb", 600, {ModelCapability::Embed})};
  embedding_model = "emb";
  make();
  gax_memory::RoderorEngine memory(gax_memory::testing::test_config(), gax_memory::testing::test_clock(),
                                   std::make_shared<EngineHandle>(std::make_shared<EngineTools>(engine)));
  const auto fact = [&](const char* id, const char* content) {
    return memory.ingest_fact(id, "k", content, "test", "user", gax_memory::testing::at_seconds(1), "global",
                              std::nullopt, {}, false);
  };
  const auto a = fact("a", "alpha");
  const auto b = fact("b", "be");
  EXPECT_EQ(wait(memory.embed_pending()), 2u);
  // The fake model's vector starts with the text's length: "k: alpha", "k: be", as documents.
  EXPECT_EQ(memory.embeddings.at(a), (std::vector<float>{8.f, 0.f, 0.f}));
  EXPECT_EQ(memory.embeddings.at(b), (std::vector<float>{5.f, 0.f, 0.f}));
  EXPECT_EQ(local->embedding_load_calls, 1);
}

TEST_F(ToolsFixture, EmbedRepairsADamagedCacheOnce) {
  rows = {local_row("emb", 600, {ModelCapability::Embed})};
  embedding_model = "emb";
  make();
  // Damaged cache: one purge, one re-fetch, one second load.
  local->embedding_loads = {failed("bad tensor"), std::nullopt};
  registry_services->purges = {2};
  ASSERT_TRUE(wait(embed(*engine, EmbedRequest{{"x"}})));
  EXPECT_EQ(local->embedding_load_calls, 2);
  EXPECT_EQ(registry_services->ensured.size(), 2u);
  EXPECT_FALSE(admission->book->published.empty());
}

TEST_F(ToolsFixture, EmbedFailures) {
  rows = {local_row("emb", 600, {ModelCapability::Embed})};
  embedding_model = "emb";
  make();
  local->embedding_loads = {failed("bad tensor")};
  registry_services->purges = {0};
  auto no_purge = wait(embed(*engine, EmbedRequest{{"x"}}));
  ASSERT_FALSE(no_purge);
  EXPECT_EQ(no_purge.error().message(), "inference failed: bad tensor");
  EXPECT_EQ(registry_services->ensured.size(), 1u);
  local->embedding_loads = {failed("bad tensor"), failed("still bad")};
  registry_services->purges = {1};
  auto second = wait(embed(*engine, EmbedRequest{{"x"}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "inference failed: still bad");
  admission->refusals["emb"].push_back(refusal("emb"));
  auto refused = wait(embed(*engine, EmbedRequest{{"x"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), from_admission(refusal("emb")).message());

  ToolsFixture* self = this;
  self->embedding_model = "missing";
  make();
  auto missing = wait(embed(*engine, EmbedRequest{{"x"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "model not found: missing");
}

// ----- Classify ----------------------------------------------------------------------------------

TEST(ClassifyHelpers, PromptRoadsAndDefaults) {
  EXPECT_EQ(classification_prompt("some text", {"spam", "ham", "eggs"}),
            "Classify the following text into one of these categories:\n1. spam\n2. ham\n3. eggs\n\nText: some "
            "text\n\nRespond with ONLY the category name, nothing else.");
  auto with = [](SourceKind kind) {
    ModelSchema r = local_row("x");
    switch (kind) {
      case SourceKind::Mlx: r.source = source::Mlx{}; break;
      case SourceKind::ManagedVllmMlx: r.source = source::ManagedVllmMlx{}; break;
      case SourceKind::AppleFoundationModels: r.source = source::AppleFoundationModels{}; break;
      case SourceKind::RemoteApi: r = remote_row("x"); break;
      default: break;
    }
    return r;
  };
  EXPECT_EQ(classify_road(with(SourceKind::Local)), ClassifyRoad::Local);
  // Other on-device kinds cannot be loaded in-process: they take the generate road.
  EXPECT_EQ(classify_road(with(SourceKind::Mlx)), ClassifyRoad::Generate);
  EXPECT_EQ(classify_road(with(SourceKind::ManagedVllmMlx)), ClassifyRoad::Generate);
  EXPECT_EQ(classify_road(with(SourceKind::AppleFoundationModels)), ClassifyRoad::Generate);
  EXPECT_EQ(classify_road(with(SourceKind::RemoteApi)), ClassifyRoad::Generate);
  EXPECT_EQ(classify_road(vorrel_row("v")), ClassifyRoad::Vorrel);

  EXPECT_EQ(default_vorrel_classifier({vorrel_row("tindlow/b"), vorrel_row("tindlow/a"), vorrel_row("tindlow/0", false),
                                       remote_row("aaa", "x", {ModelCapability::Classify})},
                                      gax_home::MapEnv{}),
            "tindlow/a");
  EXPECT_EQ(default_vorrel_classifier({vorrel_row("v", false)}, gax_home::MapEnv{}), std::nullopt);

  UnifiedRegistry registry({remote_row("a", "Tindlow"), remote_row("b", "openai")});
  EXPECT_TRUE(chain_includes_tindlow_route(registry, {"zzz", "a"}));
  EXPECT_TRUE(chain_includes_tindlow_route(registry, {"a-name"}));
  EXPECT_FALSE(chain_includes_tindlow_route(registry, {"b", "nothing"}));
  EXPECT_FALSE(chain_includes_tindlow_route(registry, {}));
}

TEST_F(ToolsFixture, RefuseVorrelGenerate) {
  rows = {vorrel_row("tindlow/brelt"), remote_row("r")};
  make();
  for (const std::string& model : {std::string("tindlow/brelt"), exact_model_pin("tindlow/brelt")}) {
    GenerateRequest g;
    g.model = model;
    auto r = refuse_vorrel_generate(*engine, g);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<error::ModeNotImplemented>(r.error().value));
  }
  GenerateRequest plain;
  plain.model = "r";
  EXPECT_TRUE(refuse_vorrel_generate(*engine, plain));
  plain.model = "no-row";
  EXPECT_TRUE(refuse_vorrel_generate(*engine, plain));
}

TEST_F(ToolsFixture, ClassifyGenerateRoad) {
  rows = {remote_row("r"), vorrel_row("tindlow/brelt")};
  make();
  remote->script("r", {text_reply("ham")});
  // A configured default wins over an available Vorrel row.
  EngineTools tools(engine, std::nullopt, ClassifyOptions{.default_classify_model = "r"});
  auto r = call(tools, "classify", R"({"text":"t","labels":["spam","ham"]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->as_object().at("classifications").as_array().at(0).as_object().at("label"), "ham");
  const auto sent = remote->calls().at(0).request;
  EXPECT_EQ(sent.prompt, classification_prompt("t", {"spam", "ham"}));
  EXPECT_EQ(sent.params.temperature, 0.0);
  EXPECT_EQ(sent.params.max_tokens, 32u);
  EXPECT_EQ(sent.params.thinking, ThinkingMode::Off);
  auto unknown = call(tools, "classify", R"({"text":"t","labels":["a","b"],"model":"nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "model not found: nope");
}

TEST_F(ToolsFixture, ClassifyOnDeviceRows) {
  auto mlx = local_row("mlx-row");
  mlx.source = source::Mlx{};
  rows = {local_row("loc"), mlx};
  make();
  local->replies = {text_reply("positive"), text_reply("something else")};
  auto ok = wait(classify(*engine, ClassifyRequest{"great", {"positive", "negative"}, std::string("loc")}, {}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->front().label, "positive");
  EXPECT_EQ(local->loads, 1);
  EXPECT_EQ(local->generated.at(0).params.thinking, ThinkingMode::Auto);
  auto unusable = wait(classify(*engine, ClassifyRequest{"great", {"positive", "negative"}, std::string("loc")}, {}));
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().message().starts_with("inference failed: classify: ")) << unusable.error().message();
  // An on-device row the engine cannot load itself goes through the generate pipeline.
  local->generated.clear();
  local->replies = {text_reply("b")};
  auto via_generate = wait(classify(*engine, ClassifyRequest{"t", {"a", "b"}, std::string("mlx-row")}, {}));
  ASSERT_TRUE(via_generate) << via_generate.error().message();
  ASSERT_EQ(local->generated.size(), 1u);
  EXPECT_EQ(local->generated[0].params.thinking, ThinkingMode::Off) << "the generate road's request";
}

class ScriptedVorrel : public VorrelClient {
 public:
  std::deque<std::expected<gax_json::Value, InferenceError>> replies;
  std::vector<std::pair<std::string, std::string>> sent;  // authority, key
  int refreshes = 0;
  Task<std::expected<VorrelAuthority, InferenceError>> resolve_request_authority(
      const ModelSchema&, const std::optional<gax_context::WorkContext>&) override {
    co_return VorrelAuthority{"https://api.example.org", "first", std::nullopt};
  }
  Task<std::expected<gax_json::Value, InferenceError>> vorrel_request(const ModelSchema&,
                                                                      const VorrelAuthority& authority,
                                                                      const std::string&,
                                                                      const std::string& key) override {
    sent.emplace_back(authority.bearer, key);
    std::expected<gax_json::Value, InferenceError> r(std::move(replies.front()));
    replies.pop_front();
    co_return std::move(r);
  }
  bool is_auth_rejection(const InferenceError& e) override { return e.message().find("401") != std::string::npos; }
  Task<std::expected<VorrelAuthority, InferenceError>> refreshed_authority(const ModelSchema&,
                                                                           const VorrelAuthority& rejected,
                                                                           const InferenceError&) override {
    ++refreshes;
    co_return VorrelAuthority{rejected.api_base, "refreshed", rejected.binding};
  }
};

TEST_F(ToolsFixture, ClassifyVorrelRoadRetriesAnAuthRejectionOnceWithTheSameKey) {
  rows = {vorrel_row("tindlow/brelt"), vorrel_row("tindlow/zz")};
  make();
  auto vorrel = std::make_shared<ScriptedVorrel>();
  vorrel->replies.push_back(std::unexpected(failed("API returned 401: expired")));
  vorrel->replies.push_back(std::expected<gax_json::Value, InferenceError>(
      std::in_place, boost::json::parse(R"({"answers":{"label":{"choice":"b","probabilities":{"a":0.1,"b":0.9}}}})")));
  ClassifyOptions options{.vorrel = vorrel};
  // No model and no configured default: the byte-wise smaller available Vorrel row serves.
  auto r = wait(classify(*engine, ClassifyRequest{"t", {"a", "b"}, std::nullopt}, options));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->front().label, "b");
  ASSERT_EQ(vorrel->sent.size(), 2u);
  EXPECT_EQ(vorrel->sent[0].first, "first");
  EXPECT_EQ(vorrel->sent[1].first, "refreshed");
  EXPECT_EQ(vorrel->sent[0].second, vorrel->sent[1].second);
  EXPECT_EQ(vorrel->sent[0].second.size(), 32u);
  EXPECT_EQ(vorrel->refreshes, 1);
  {
    auto lock = engine->tracker_lock().read_blocking();
    const ModelProfile* profile = engine->tracker().profile("tindlow/brelt");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->total_calls, 1u);
    EXPECT_EQ(profile->success_count, 1u);
    // A reply without usage books 0 input tokens and 1 output token.
    EXPECT_EQ(profile->total_input_tokens, 0u);
    EXPECT_EQ(profile->total_output_tokens, 1u);
  }
  // An answer naming no offered label is a dispatch failure, recorded as such.
  vorrel->replies.push_back(std::expected<gax_json::Value, InferenceError>(
      std::in_place, boost::json::parse(R"({"answers":{"label":{"choice":"c","probabilities":{}}}})")));
  auto bad = wait(classify(*engine, ClassifyRequest{"t", {"a", "b"}, std::string("tindlow/zz")}, options));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "inference failed: Vorrel chose \"c\", which is not an offered label");
  auto lock = engine->tracker_lock().read_blocking();
  const ModelProfile* zz = engine->tracker().profile("tindlow/zz");
  EXPECT_TRUE(zz == nullptr || zz->success_count == 0);
}

// Admission and model store fakes that many tasks may call at once.
class CountingAdmission : public LocalAdmissionCoordinator {
 public:
  std::atomic<int> reservations{0};
  std::expected<ReservationPtr, LocalAdmissionError> reserve(const ModelSchema& row, std::uint64_t) override {
    ++reservations;
    return std::make_unique<FakeReservation>(row.id, 0, book_);
  }
  bool teardown_pending(std::string_view) override { return false; }
  void mark_evicted(std::string_view) override {}
  std::vector<std::string> resident_allocation_ids(std::string_view) override { return {}; }
  AdmissionSettings settings() override { return {8192, 1024, true}; }

 private:
  std::shared_ptr<FakeReservation::Book> book_ = std::make_shared<FakeReservation::Book>();
};

class AnyModelEnabled : public ModelManagementStore {
 public:
  std::expected<bool, ModelManagementError> gax_enabled(std::string_view) override { return true; }
  std::expected<ModelLeasePtr, ModelManagementError> acquire_lease(std::string_view) override {
    return std::make_unique<FakeLease>(std::make_shared<int>(0));
  }
};

// A download that lasts until the other first call is queued on the embedding slot's lock, so the
// two calls surely overlap. Were the load not guarded, both calls would download and each would
// wait out the bound for a queued caller that never comes.
class SlowStore : public FakeRegistryServices {
 public:
  std::atomic<int> located{0};
  std::shared_ptr<EmbeddingSlot> slot;
  Task<std::expected<std::filesystem::path, InferenceError>> ensure_model(std::string name) override {
    ++located;
    // Each first call drives its own loop on its own thread, so waiting here holds up only this one.
    (void)gax_testing::eventually([&] { return slot->lock.waiters() > 0; }, std::chrono::seconds(10));
    co_return root / name;
  }
};

TEST(EmbedConcurrency, ConcurrentFirstCallsLoadTheModelOnce) {
  gax_testing::TempDir dir;
  auto local = std::make_shared<EmbeddingLocal>();
  auto store = std::make_shared<SlowStore>();
  auto admission = std::make_shared<CountingAdmission>();
  EngineParts p;
  p.config.state_dir = dir.path() / "state";
  p.config.embedding_model = "emb";
  p.registry = std::make_shared<const UnifiedRegistry>(
      std::vector<ModelSchema>{local_row("emb", 600, {ModelCapability::Embed})});
  p.credentials = std::make_shared<FakeCredentials>();
  p.registry_services = store;
  p.admission = admission;
  p.management = std::make_shared<AnyModelEnabled>();
  p.local = local;
  p.clock = gax_testing::ManualClock::make();
  p.files = gax_testing::FaultFileEnv::make();
  p.env = env_from({});
  auto engine = std::make_shared<InferenceEngine>(std::move(p));
  store->slot = engine->embedding_slot();
  std::expected<std::vector<std::vector<float>>, InferenceError> a, b;
  std::thread t1([&] { a = gax_async::block_on(embed(*engine, EmbedRequest{{"one"}})); });
  std::thread t2([&] { b = gax_async::block_on(embed(*engine, EmbedRequest{{"three"}})); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->at(0).at(0), 3.f);
  EXPECT_EQ(b->at(0).at(0), 5.f);
  EXPECT_EQ(store->located.load(), 1);
  EXPECT_EQ(local->embedding_load_calls, 1);
  EXPECT_EQ(admission->reservations.load(), 2);
}

}  // namespace
}  // namespace gax_inference::tools
