// The inference, speech and model proxies against the scripted daemon.
#include "gax_daemon_client/proxy/inference.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/internal/timeouts.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::inference_test {
namespace {

using namespace testing;
using Ints = std::vector<std::uint32_t>;
using OptText = std::optional<std::string>;

class InferenceProxies : public ProxyTest {};

const Ints kTokens = {7, 4294967295u, 0};

std::vector<Case> good_cases() {
  return {
      // Request pass-through: the request as parsed, members in key order, white space gone.
      {"infer", "infer", GAX_RUN(proxy_infer(c, R"( {"prompt":"hi","model":"m"} )")), R"({"model":"m","prompt":"hi"})",
       R"({"text":"hello"})", R"(ok:{"text":"hello"})"},
      {"rerank", "rerank", GAX_RUN(proxy_rerank(c, "[1,2]")), "[1,2]", "null", "ok:null"},
      {"search", "search", GAX_RUN(proxy_search(c, R"({"q":1,"q":2})")), R"({"q":2})", R"({"results":[]})",
       R"(ok:{"results":[]})"},
      {"web_fetch", "web_fetch", GAX_RUN(proxy_web_fetch(c, "null")), "null", R"("page")", R"(ok:"page")"},
      {"synthesize", "synthesize", GAX_RUN(proxy_synthesize(c, R"("say")")), R"("say")", "1", "ok:1"},
      {"transcribe", "transcribe", GAX_RUN(proxy_transcribe(c, "{}")), "{}", "[]", "ok:[]"},
      {"image_generate", "image.generate", GAX_RUN(proxy_image_generate(c, R"({"prompt":"p"})")), R"({"prompt":"p"})",
       "true", "ok:true"},
      {"video_generate", "video.generate", GAX_RUN(proxy_video_generate(c, "12")), "12", "{}", "ok:{}"},
      // Typed params.
      {"embed", "embed", GAX_RUN(proxy_embed(c, "[]", std::nullopt)), R"({"texts":[]})", "[[0.5]]", "ok:[[0.5]]"},
      {"embed with model", "embed", GAX_RUN(proxy_embed(c, R"(["a"])", OptText("m"))), R"({"model":"m","texts":["a"]})",
       "null", "ok:null"},
      {"classify", "classify", GAX_RUN(proxy_classify(c, "txt", "[]", OptText(""))),
       R"({"labels":[],"model":"","text":"txt"})", R"({"label":"x"})", R"(ok:{"label":"x"})"},
      {"classify without model", "classify", GAX_RUN(proxy_classify(c, "t", R"(["x","y"])", std::nullopt)),
       R"({"labels":["x","y"],"text":"t"})", "null", "ok:null"},
      {"tokenize", "tokenize", GAX_RUN(proxy_tokenize(c, "m", "some text")), R"({"model":"m","text":"some text"})",
       "[1,2]", "ok:[1,2]"},
      {"detokenize", "detokenize", GAX_RUN(proxy_detokenize(c, "m", kTokens)),
       R"({"model":"m","tokens":[7,4294967295,0]})", R"("x")", R"(ok:"x")"},
      {"detokenize empty", "detokenize", GAX_RUN(proxy_detokenize(c, "m", Ints())), R"({"model":"m","tokens":[]})",
       R"("")", R"(ok:"")"},
      {"models_route", "models.route", GAX_RUN(proxy_models_route(c, "p", std::nullopt)), R"({"prompt":"p"})", "{}",
       "ok:{}"},
      {"models_route null intent", "models.route", GAX_RUN(proxy_models_route(c, "p", Json(nullptr))),
       R"({"intent":null,"prompt":"p"})", "null", "ok:null"},
      {"models_route intent", "models.route",
       GAX_RUN(proxy_models_route(c, "p", boost::json::parse(R"({"kind":"code"})"))),
       R"({"intent":{"kind":"code"},"prompt":"p"})", "null", "ok:null"},
      // Fixed params: null.
      {"models_list", "models.list", GAX_RUN(proxy_models_list(c)), "null", R"({"models":[]})", R"(ok:{"models":[]})"},
      {"models_list_unified", "models.list_unified", GAX_RUN(proxy_models_list_unified(c)), "null", "[]", "ok:[]"},
      {"models_stats", "models.stats", GAX_RUN(proxy_models_stats(c)), "null", "null", "ok:null"},
      {"speech_prepare", "speech.prepare", GAX_RUN(proxy_speech_prepare(c)), "null", R"({"root":"/r"})",
       R"(ok:{"root":"/r"})"},
      {"prepare_diarizer", "voice.prepare_diarizer", GAX_RUN(proxy_prepare_diarizer(c)), "null", R"({"ready":true})",
       R"(ok:{"ready":true})"},
      {"prepare_parakeet", "voice.prepare_parakeet", GAX_RUN(proxy_prepare_parakeet(c)), "null", "null", "ok:null"},
      // Model management.
      {"models_pull", "models.pull", GAX_RUN(proxy_models_pull(c, "qwen")), R"({"name":"qwen"})", R"({"ok":true})",
       R"(ok:{"ok":true})"},
      {"models_adopt", "models.adopt", GAX_RUN(proxy_models_adopt(c, "id1")), R"({"model_id":"id1"})", "null",
       "ok:null"},
      {"models_remove", "models.remove", GAX_RUN(proxy_models_remove(c, "id2")), R"({"model_id":"id2"})", "1", "ok:1"},
      {"models_resource_policy_set", "models.resource_policy.set",
       GAX_RUN(proxy_models_resource_policy_set(c, R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})", "{}", "ok:{}"},
      {"models_resource_policy_set null", "models.resource_policy.set",
       GAX_RUN(proxy_models_resource_policy_set(c, "null")), "null", "null", "ok:null"},
      {"models_preflight", "models.preflight", GAX_RUN(proxy_models_preflight(c, "m", 0)),
       R"({"context_tokens":0,"model_id":"m"})", R"({"fits":true})", R"(ok:{"fits":true})"},
      {"models_resource_policy_get", "models.resource_policy.get", GAX_RUN(proxy_models_resource_policy_get(c)), "{}",
       R"({"max_gb":8})", R"(ok:{"max_gb":8})"},
  };
}

TEST_F(InferenceProxies, SendTheirParamsAndReturnTheReply) { check_good(good_cases()); }

TEST_F(InferenceProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(InferenceProxies, MalformedJsonArgumentsSendNothing) {
  check_refused({
      {"infer", "infer", GAX_RUN(proxy_infer(c, "")), "", "err:invalid GenerateRequest JSON: " + reader_error("")},
      {"rerank", "rerank", GAX_RUN(proxy_rerank(c, "{")), "", "err:invalid RerankRequest JSON: " + reader_error("{")},
      {"search", "search", GAX_RUN(proxy_search(c, "{} x")), "",
       "err:invalid SearchRequest JSON: " + reader_error("{} x")},
      {"web_fetch", "web_fetch", GAX_RUN(proxy_web_fetch(c, "[1,]")), "",
       "err:invalid FetchRequest JSON: " + reader_error("[1,]")},
      {"synthesize", "synthesize", GAX_RUN(proxy_synthesize(c, "nul")), "",
       "err:invalid SynthesizeRequest JSON: " + reader_error("nul")},
      {"transcribe", "transcribe", GAX_RUN(proxy_transcribe(c, "  ")), "",
       "err:invalid TranscribeRequest JSON: " + reader_error("  ")},
      {"image_generate", "image.generate", GAX_RUN(proxy_image_generate(c, "{'a':1}")), "",
       "err:invalid GenerateImageRequest JSON: " + reader_error("{'a':1}")},
      {"video_generate", "video.generate", GAX_RUN(proxy_video_generate(c, "1 2")), "",
       "err:invalid GenerateVideoRequest JSON: " + reader_error("1 2")},
      {"embed", "embed", GAX_RUN(proxy_embed(c, "[", std::nullopt)), "",
       "err:invalid texts JSON: " + reader_error("[")},
      {"embed with model", "embed", GAX_RUN(proxy_embed(c, "[", OptText("m"))), "",
       "err:invalid texts JSON: " + reader_error("[")},
      {"classify", "classify", GAX_RUN(proxy_classify(c, "t", "x", std::nullopt)), "",
       "err:invalid labels JSON: " + reader_error("x")},
      {"models_resource_policy_set", "models.resource_policy.set", GAX_RUN(proxy_models_resource_policy_set(c, "{")),
       "", "err:invalid resource policy JSON: " + reader_error("{")},
  });
}

// The generic model-management proxies send what they are given and name
// their method in the texts of the client.
TEST_F(InferenceProxies, GenericModelManagementProxies) {
  check_good({
      {"call", "models.anything",
       GAX_RUN(proxy_model_management_call(c, "models.anything", boost::json::parse("[1,2]"))), "[1,2]", R"({"x":1})",
       R"(ok:{"x":1})"},
      {"mutation", "models.pull", GAX_RUN(proxy_model_management_mutation(c, "models.pull", Json(nullptr))), "null",
       "null", "ok:null"},
      {"host", "host.anything", GAX_RUN(proxy_host_call(c, "host.anything", boost::json::object())), "{}", "[]",
       "ok:[]"},
  });
}

// Changes to the model registry go over their own connection, authenticated
// with the host-management token; reads stay on the client's connection.
TEST_F(InferenceProxies, MutationsCarryHostAuthority) {
  ScriptedDaemon d(boost::json::parse(R"({"default": {"result": null}})"));
  auto c = client_for(d);
  EXPECT_EQ(run(c, GAX_RUN(proxy_models_pull(c, "m"))), "ok:null");
  EXPECT_EQ(run(c, GAX_RUN(proxy_models_preflight(c, "m", 5))), "ok:null");
  std::map<std::string, std::int64_t> conn_of;
  bool host_auth = false;
  for (const auto& e : d.events()) {
    if (!e.contains("dir") || e.at("dir") != "in" || !e.contains("text")) continue;
    auto f = boost::json::parse(e.at("text").as_string()).as_object();
    std::string m(f.at("method").as_string());
    conn_of[m] = e.at("conn").as_int64();
    if (m == "session.auth" && f.at("params").as_object().contains("host_token"))
      host_auth = f.at("params").at("host_token") == "host-secret" && conn_of[m] == conn_of["models.pull"];
  }
  EXPECT_TRUE(host_auth);
  EXPECT_NE(conn_of["models.pull"], conn_of["models.preflight"]);

  // A client without any host-management token is refused before anything is sent.
  auto plain =
      DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  EXPECT_EQ(run(plain, GAX_RUN(proxy_models_remove(c, "m"))),
            "err:host-management token is unavailable; run the local GAX host or supply an explicit cross-host token");
}

// Long-running media methods wait longer than the default; an infer call
// grows its deadline with the size of its strings.
TEST_F(InferenceProxies, ReadDeadlinesOfLongMethods) {
  ::setenv("GAX_DAEMON_TIMEOUT", "30", 1);
  boost::json::object big{{"prompt", std::string(1048576, 'a')}};
  EXPECT_GE(*client_read_timeout_for("infer", big, gax_daemon_client::testing::test_env_ref()),
            std::chrono::seconds(1204));
  EXPECT_EQ(*client_read_timeout_for("image.generate", nullptr, gax_daemon_client::testing::test_env_ref()),
            std::chrono::seconds(300));
  EXPECT_EQ(*client_read_timeout_for("video.generate", nullptr, gax_daemon_client::testing::test_env_ref()),
            std::chrono::seconds(1800));
  EXPECT_EQ(*client_read_timeout_for("models.list", nullptr, gax_daemon_client::testing::test_env_ref()),
            std::chrono::seconds(30));
}

}  // namespace
}  // namespace gax_daemon_client::proxy::inference_test
