// Whole generations through the engine and the HTTP back-end against a loopback server playing the
// provider: the engine's request goes through the row's handler into a POST, the provider's saved
// reply (or event stream, cut into small chunks) comes back into the engine's result.
#include "gax_inference/engine/http_remote.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gax_base/log.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/internal/verdicts_test_support.hpp"
#include "gax_inference/protocol/internal/openai.hpp"
#include "gax_json/json.hpp"
#include "gax_secrets/aws_sigv4.hpp"
#include "gax_secrets/key_pool.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/log_capture.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

using namespace gax_inference::testing;
using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using gax_testing::LoopbackHttpServer;

std::string fixture(std::string_view name) {
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "protocol/testdata";
  if (const char* root = std::getenv("GAX_TEST_SOURCE_DIR"))
    dir = std::filesystem::path(root) / "src/gax_inference/protocol/testdata";
  std::string text = gax_testing::read_file(dir / name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return text;
}

HttpReply json_reply(int status, std::string body) {
  return HttpReply::text(status, std::move(body), "application/json");
}

HttpReply event_stream(const std::string& text, std::size_t cut) {
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  for (std::size_t i = 0; i < text.size(); i += cut) reply.chunks.push_back(text.substr(i, cut));
  return reply;
}

ModelSchema row_at(std::string id, std::string provider, std::string endpoint, ApiProtocol protocol,
                   std::string key_env = "TEST_KEY") {
  auto r = remote_row(std::move(id), std::move(provider));
  r.name = r.id;
  r.source = source::RemoteApi{std::move(endpoint), std::move(key_env), {}, {}, protocol};
  return r;
}

gax_json::Value tool(std::string_view name) {
  return *gax_json::parse(R"({"type":"function","function":{"name":")" + std::string(name) +
                          R"(","parameters":{"type":"object","properties":{"day":{"type":"string"}}}}})");
}

gax_json::Object body_of(const HttpRequest& r) {
  auto v = gax_json::parse(r.body);
  EXPECT_TRUE(v && v->is_object()) << r.body;
  return v ? v->as_object() : gax_json::Object{};
}

const std::string kChatReply =
    R"({"id":"c-1","choices":[{"index":0,"message":{"role":"assistant","content":"Checking.","tool_calls":[)"
    R"({"id":"call_1","type":"function","function":{"name":"hours","arguments":"{\"day\":\"mon\"}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":30,"completion_tokens":8,"total_tokens":38}})";

// A chat completions stream whose tool call arrives in argument fragments, then usage, then [DONE].
const std::string kChatStream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Let me \"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"look.\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_9\",\"type\":\"function\","
    "\"function\":{\"name\":\"hours\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"da\"}}]}}]}"
    "\n\n"
    "data: "
    "{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"y\\\":"
    "\\\"fri\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":9,\"total_tokens\":30}}\n\n"
    "data: [DONE]\n\n";

struct HttpEngine : ::testing::Test {
  gax_testing::TempDir dir;
  std::map<std::string, std::string> env{{"TEST_KEY", "sk-live-SECRET-123"}};
  HttpRemoteSettings settings;
  std::vector<ModelSchema> rows;
  std::vector<std::string> chain;  // routed requests follow this chain
  KeySource keys;
  std::shared_ptr<gax_secrets::KeyPool> pool;
  std::unique_ptr<InferenceEngine> engine;

  HttpEngine() { settings.backoff_unit = std::chrono::milliseconds(0); }

  InferenceEngine& make() {
    auto client = gax_http::make_client();
    EXPECT_TRUE(client.has_value());
    EngineParts p;
    p.config.state_dir = dir.path() / "state";
    p.registry = std::make_shared<const UnifiedRegistry>(rows);
    auto clock = gax_testing::ManualClock::make();
    p.remote = std::make_shared<HttpRemoteBackend>(*client, env_from(env), clock, settings, keys, pool);
    p.env = env_from(env);
    p.clock = clock;
    p.files = gax_testing::FaultFileEnv::make();
    if (!chain.empty())
      p.route = [this](const RouteContext&, const ExclusionObserver&) { return chain_decision(chain); };
    engine = std::make_unique<InferenceEngine>(std::move(p));
    return *engine;
  }
  GenerateResult run(GenerateRequest r) { return gax_async::block_on(engine->generate_tracked(std::move(r))); }
  static GenerateRequest ask(std::string prompt, std::optional<std::string> model = std::nullopt) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.model = std::move(model);
    return r;
  }
};

// ----- Chat completions --------------------------------------------------------------------------

TEST_F(HttpEngine, ChatCompletionsWholeReplyWithAToolCall) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
  settings.stream = false;
  rows = {row_at("openai/gpt-x", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto req = ask("when does the shop open on monday?", "openai/gpt-x");
  req.tools = std::vector<gax_json::Value>{tool("hours")};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message();

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-live-SECRET-123");
  const auto body = body_of(seen[0]);
  EXPECT_EQ(body.at("model"), "openai/gpt-x");
  EXPECT_EQ(gax_json::to_string(body.at("messages")),
            R"([{"content":"when does the shop open on monday?","role":"user"}])");
  EXPECT_TRUE(body.contains("tools"));
  EXPECT_TRUE(!body.contains("stream") || body.at("stream") == false);

  EXPECT_EQ(r->text, "Checking.");
  EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{"call_1", "hours", {{"day", gax_json::Value("mon")}}}}));
  EXPECT_EQ(r->finish_reason, "tool_calls");
  EXPECT_EQ(r->usage, (TokenUsage{30, 8, 0, 0}));
  EXPECT_EQ(r->model_used, "openai/gpt-x");
  EXPECT_EQ(engine->tracker().profile("openai/gpt-x")->total_input_tokens, 30u);
}

TEST_F(HttpEngine, ChatCompletionsStreamCutEverywhereFoldsIntoOneReply) {
  for (std::size_t cut : {1u, 3u, 17u, 4096u}) {
    SCOPED_TRACE(cut);
    LoopbackHttpServer server([&](const HttpRequest&) { return event_stream(kChatStream, cut); });
    rows = {row_at("gpt-s", "openai", server.url("/"), ApiProtocol::OpenAiCompat)};
    make();
    auto req = ask("hours on friday?", "gpt-s");
    req.tools = std::vector<gax_json::Value>{tool("hours")};
    auto r = run(req);
    ASSERT_TRUE(r) << r.error().message();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(body_of(seen[0]).at("stream"), gax_json::Value(true));
    EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
    EXPECT_EQ(r->text, "Let me look.");
    EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{"call_9", "hours", {{"day", gax_json::Value("fri")}}}}));
    EXPECT_EQ(r->finish_reason, "tool_calls");
    EXPECT_EQ(r->usage, (TokenUsage{21, 9, 0, 0}));
    EXPECT_TRUE(r->ttft_ms.has_value());
  }
}

TEST_F(HttpEngine, StreamsThatStopShortOrReportAnErrorFail) {
  struct Case {
    std::string stream;
    std::string expect;
  };
  const std::vector<Case> cases = {
      // Cut after the first delta: no finish, no [DONE].
      {kChatStream.substr(0, kChatStream.find("\n\n") + 2), "event stream ended before the reply was complete"},
      {"", "event stream ended before the reply was complete"},
      {"data: {\"error\":{\"message\":\"overloaded, see https://status.example/x?token=abc\"}}\n\ndata: [DONE]\n\n",
       "stream error"},
      // The call's key and what is shaped like a credential are taken out of the provider's event.
      {"data: {\"error\":{\"message\":\"refused eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl for "
       "sk-live-SECRET-123\"}}\n\ndata: [DONE]\n\n",
       "stream error: refused [redacted] for [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    LoopbackHttpServer server([&](const HttpRequest&) { return event_stream(c.stream, 5); });
    rows = {row_at("gpt-s", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
    make();
    auto r = run(ask("q", "gpt-s"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("token=abc"), std::string::npos);
    EXPECT_EQ(r.error().message().find("eyJ"), std::string::npos);
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  }
}

// The issue a user met: a 200 stream whose error event's message names a 401 ends in the service's
// error, with no advice to repair a login that works.
TEST_F(HttpEngine, AStreamsErrorEventNamingA401GivesNoLoginAdvice) {
  const std::string stream =
      "data: {\"error\":{\"type\":\"server_error\",\"code\":\"server_error\",\"message\":\"The upstream "
      "provider answered 401 Unauthorized for this deployment.\"}}\n\n";
  LoopbackHttpServer server([&](const HttpRequest&) { return event_stream(stream, 9); });
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto r = run(ask("q", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "inference failed: openai stream error: server_error: The upstream provider answered 401 Unauthorized "
            "for this deployment.");
  EXPECT_EQ(r.error().message().find("repair its provider login"), std::string::npos);
}

TEST_F(HttpEngine, ResponsesStreamKeepsItsOutputItemsAndReadsARefusal) {
  const std::string stream =
      ": keep-alive\r\n\r\n"
      "event: response.output_item.done\r\ndata: "
      "{\"output_index\":0,\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\",\"encrypted_content\":\"e\"}}\r\n\r\n"
      "event: response.output_text.delta\r\ndata: {\"output_index\":1,\"delta\":\"Searching \"}\r\n\r\n"
      "event: response.output_text.delta\r\ndata: {\"output_index\":1,\"delta\":\"now.\"}\r\n\r\n"
      "event: response.output_item.added\r\ndata: "
      "{\"output_index\":2,\"item\":{\"type\":\"function_call\",\"call_id\":\"call_x\",\"name\":\"hours\","
      "\"arguments\":\"\"}}\r\n\r\n"
      "event: response.function_call_arguments.delta\r\ndata: "
      "{\"output_index\":2,\"delta\":\"{\\\"day\\\":\\\"sun\\\"}\"}\r\n\r\n"
      "event: response.completed\r\ndata: "
      "{\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":50,\"output_tokens\":9}}}\r\n\r\n";
  std::string reply = stream;
  LoopbackHttpServer server([&](const HttpRequest&) { return event_stream(reply, 11); });
  rows = {row_at("openai/o", "openai", server.url("/v1"), ApiProtocol::OpenAiResponses)};
  make();
  auto r = run(ask("hours on sunday?", "openai/o"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server.requests().at(0).target, "/v1/responses");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-live-SECRET-123");
  EXPECT_EQ(r->text, "Searching now.");
  EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{"call_x", "hours", {{"day", gax_json::Value("sun")}}}}));
  ASSERT_EQ(r->provider_output_items.size(), 1u);
  EXPECT_EQ(r->provider_output_items[0].as_object().at("id"), "rs_1");
  EXPECT_EQ(r->usage, (TokenUsage{50, 9, 0, 0}));

  // A failure event whose tags name a content policy is a refusal, not a plain failure.
  reply =
      "event: response.failed\ndata: "
      "{\"response\":{\"error\":{\"message\":\"blocked\",\"code\":\"content_policy_violation\"}}}\n\n";
  auto refused = run(ask("something forbidden", "openai/o"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::ContentRefused>()) << refused.error().message();
}

// The streamed road and the whole reply give the same reply record: reasoning blocks (with their
// signatures, redacted or not) survive the stream, so a follow-up tool turn can send them back.
std::string sse(std::initializer_list<std::pair<std::string_view, std::string_view>> events) {
  std::string out;
  for (const auto& [name, data] : events) {
    if (!name.empty()) out += "event: " + std::string(name) + "\n";
    out += "data: " + std::string(data) + "\n\n";
  }
  return out;
}

TEST_F(HttpEngine, StreamedAndWholeRepliesGiveTheSameRecord) {
  struct Case {
    const char* name;
    ApiProtocol protocol;
    std::string stream;
    std::string whole;
    std::string want_text;
    std::vector<ThinkingBlock> want_thinking;
    std::size_t want_calls;
  };
  const std::vector<Case> cases = {
      {"anthropic: thinking with its signature, then text",
       ApiProtocol::Anthropic,
       sse({{"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})"},
            {"content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Tuesday is "}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a weekday."}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-abc"}})"},
            {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
            {"content_block_start",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Open 9 to 5."}})"},
            {"message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"},
            {"message_stop", R"({"type":"message_stop"})"}}),
       R"({"type":"message","role":"assistant","content":[{"type":"thinking","thinking":"Tuesday is a weekday.",)"
       R"("signature":"sig-abc"},{"type":"text","text":"Open 9 to 5."}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":10,"output_tokens":7}})",
       "Open 9 to 5.",
       {ThinkingBlock{"Tuesday is a weekday.", "sig-abc", std::nullopt}},
       0},
      {"anthropic: redacted thinking, thinking and a tool call",
       ApiProtocol::Anthropic,
       sse({{"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":20,"output_tokens":1}}})"},
            {"content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"ENCRYPTED=="}})"},
            {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
            {"content_block_start",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"Need the hours."}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"sig-2"}})"},
            {"content_block_start",
             R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"hours","input":{}}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"day\":"}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"tue\"}"}})"},
            {"message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}})"}}),
       R"({"content":[{"type":"redacted_thinking","data":"ENCRYPTED=="},)"
       R"({"type":"thinking","thinking":"Need the hours.","signature":"sig-2"},)"
       R"({"type":"tool_use","id":"toolu_1","name":"hours","input":{"day":"tue"}}],"stop_reason":"tool_use",)"
       R"("usage":{"input_tokens":20,"output_tokens":30}})",
       "",
       {ThinkingBlock{"", std::nullopt, "ENCRYPTED=="}, ThinkingBlock{"Need the hours.", "sig-2", std::nullopt}},
       1},
      {"anthropic: thinking alone answers with its text",
       ApiProtocol::Anthropic,
       sse({{"content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"Only "}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"thoughts."}})"},
            {"content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-3"}})"},
            {"message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"}}),
       R"({"content":[{"type":"thinking","thinking":"Only thoughts.","signature":"sig-3"}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":4}})",
       "Only thoughts.",
       {ThinkingBlock{"Only thoughts.", "sig-3", std::nullopt}},
       0},
      {"openrouter: reasoning text, then the answer",
       ApiProtocol::OpenRouter,
       sse({{"", R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning":"Weekday "}}]})"},
            {"", R"({"choices":[{"index":0,"delta":{"reasoning":"hours apply."}}]})"},
            {"", R"({"choices":[{"index":0,"delta":{"content":"Open 9 to 5."}}]})"},
            {"", R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
            {"", R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})"},
            {"", "[DONE]"}}),
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Open 9 to 5.","reasoning":"Weekday hours apply."},)"
       R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})",
       "Open 9 to 5.",
       {ThinkingBlock{"Weekday hours apply.", std::nullopt, std::nullopt}},
       0},
      {"openrouter: reasoning and tool calls",
       ApiProtocol::OpenRouter,
       sse({{"", R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning":"Two days to check."}}]})"},
            {"",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"hours","arguments":"{\"day\":\"mon\"}"}}]}}]})"},
            {"",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"hours","arguments":""}}]}}]})"},
            {"",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"day\":\"sat\"}"}}]}}]})"},
            {"", R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
            {"", R"({"choices":[],"usage":{"prompt_tokens":15,"completion_tokens":9,"total_tokens":24}})"},
            {"", "[DONE]"}}),
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"reasoning":"Two days to check.","tool_calls":[)"
       R"({"id":"call_a","type":"function","function":{"name":"hours","arguments":"{\"day\":\"mon\"}"}},)"
       R"({"id":"call_b","type":"function","function":{"name":"hours","arguments":"{\"day\":\"sat\"}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":15,"completion_tokens":9,"total_tokens":24}})",
       "",
       {ThinkingBlock{"Two days to check.", std::nullopt, std::nullopt}},
       2},
      {"chat completions: tool calls",
       ApiProtocol::OpenAiCompat,
       kChatStream,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Let me look.","tool_calls":[)"
       R"({"id":"call_9","type":"function","function":{"name":"hours","arguments":"{\"day\":\"fri\"}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":21,"completion_tokens":9,"total_tokens":30}})",
       "Let me look.",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto generate = [&](bool streamed) {
      LoopbackHttpServer server(
          [&](const HttpRequest&) { return streamed ? event_stream(c.stream, 13) : json_reply(200, c.whole); });
      settings.stream = streamed;
      rows = {row_at("p/m", "p", server.url("/v1"), c.protocol)};
      make();
      auto req = ask("hours?", "p/m");
      req.tools = std::vector<gax_json::Value>{tool("hours")};
      auto r = run(req);
      EXPECT_TRUE(r) << r.error().message();
      if (r) {
        EXPECT_EQ(body_of(server.requests().at(0)).contains("stream"), streamed);
      }
      return r;
    };
    const auto streamed = generate(true);
    const auto whole = generate(false);
    ASSERT_TRUE(streamed && whole);
    EXPECT_EQ(streamed->text, c.want_text);
    EXPECT_EQ(streamed->thinking, c.want_thinking);
    EXPECT_EQ(streamed->tool_calls.size(), c.want_calls);
    EXPECT_EQ(streamed->text, whole->text);
    EXPECT_EQ(streamed->thinking, whole->thinking);
    EXPECT_EQ(streamed->tool_calls, whole->tool_calls);
    EXPECT_EQ(streamed->finish_reason, whole->finish_reason);
    EXPECT_EQ(streamed->usage, whole->usage);
  }
}

// ----- Anthropic and Gemini ----------------------------------------------------------------------

TEST_F(HttpEngine, AnthropicEventStream) {
  const std::string stream = fixture("anthropic_stream.sse");
  LoopbackHttpServer server([&](const HttpRequest&) { return event_stream(stream, 7); });
  rows = {row_at("anthropic/haiku", "anthropic", server.url("/v1/messages"), ApiProtocol::Anthropic)};
  make();
  auto req = ask("hours on tuesday?", "anthropic/haiku");
  req.tools = std::vector<gax_json::Value>{tool("hours")};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-live-SECRET-123");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(body_of(seen[0]).at("stream"), gax_json::Value(true));
  EXPECT_EQ(r->text, "Let me check the hours.");
  EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{"toolu_2", "hours", {{"day", gax_json::Value("tue")}}}}));
  EXPECT_EQ(r->finish_reason, "tool_use");
  EXPECT_EQ(r->usage, (TokenUsage{120, 40, 900, 0}));
}

TEST_F(HttpEngine, GeminiKeyTravelsInItsHeaderNeverTheAddress) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, fixture("gemini_reply.json")); });
  rows = {row_at("google/flash", "google", server.url("/v1beta"), ApiProtocol::Google)};
  rows[0].name = "gemini-2.5-flash";
  make();
  auto req = ask("what is in this clip?", "google/flash");
  req.tools = std::vector<gax_json::Value>{tool("save_note")};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "sk-live-SECRET-123");
  EXPECT_EQ(r->text, "A cat is resting on a sofa.");
  EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{std::nullopt, "save_note", {{"text", gax_json::Value("cat")}}}}));
  EXPECT_EQ(r->finish_reason, "STOP");
}

TEST_F(HttpEngine, OpenRouterHeadersComeFromTheEnginesEnvironment) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
  settings.stream = false;
  rows = {row_at("openrouter/x", "openrouter", server.url("/v1"), ApiProtocol::OpenRouter)};
  env["GAX_HOME_PAGE_URL"] = " https://home.example/gax ";
  make();
  auto r = run(ask("hi", "openrouter/x"));
  ASSERT_TRUE(r) << r.error().message();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-live-SECRET-123");
  EXPECT_EQ(seen[0].header("HTTP-Referer"), "https://home.example/gax");
}

TEST_F(HttpEngine, GeminiRefusesALocalClipItCannotSendInlineBeforeSending) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, fixture("gemini_reply.json")); });
  rows = {row_at("google/flash", "google", server.url("/v1beta"), ApiProtocol::Google)};
  make();
  auto req = ask("what is in this clip?", "google/flash");
  req.images = std::vector<ContentBlock>{content::VideoPath{(dir.path() / "missing.mp4").string(), 1.0f, 8}};
  auto r = run(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::ModeNotImplemented>()) << r.error().message();
  EXPECT_TRUE(server.requests().empty());
}

// ----- Failures ----------------------------------------------------------------------------------

TEST_F(HttpEngine, AServerErrorFallsBackToTheNextProvider) {
  LoopbackHttpServer broken([](const HttpRequest&) { return json_reply(500, R"({"error":"upstream broke"})"); });
  LoopbackHttpServer good([](const HttpRequest&) { return json_reply(200, kChatReply); });
  rows = {row_at("a", "openai", broken.url("/v1"), ApiProtocol::OpenAiCompat),
          row_at("b", "other", good.url("/v1"), ApiProtocol::OpenAiCompat)};
  chain = {"a", "b"};
  make();
  auto r = run(ask("q"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model_used, "b");
  EXPECT_EQ(r->text, "Checking.");
  EXPECT_EQ(r->fallbacks, (std::vector<FallbackFrom>{{"a", FallbackReason::Other}}));
  EXPECT_EQ(broken.requests().size(), 3u);  // a 500 is retried on the row before the next provider
  // The request asked for a stream; the JSON document that came back is read whole.
  EXPECT_EQ(body_of(good.requests()[0]).at("stream"), gax_json::Value(true));
  EXPECT_EQ(good.requests().size(), 1u);
}

TEST_F(HttpEngine, ErrorTextsNameTheProvidersErrorWithTheKeyTakenOut) {
  const std::string body =
      R"({"error":{"message":"bad key sk-live-SECRET-123 for https://api.example/v1/x?key=sk-live-SECRET-123&a=1",)"
      R"("pad":")" +
      std::string(4000, 'p') + "\"}}";
  LoopbackHttpServer server([&](const HttpRequest&) { return json_reply(400, body); });
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto r = run(ask("q", "a"));
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  EXPECT_NE(
      text.find("API returned 400 Bad Request: bad key [redacted] for https://api.example/v1/x?key=[redacted]&a=1"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("ppp"), std::string::npos) << text;
  EXPECT_LT(text.size(), 1000u);
}

// Whatever the protocol and whether the reply streams, a failed reply's error object is named with
// the call's key taken out; a body of any other shape, or one too large to read, by its size.
TEST_F(HttpEngine, EveryProtocolNamesItsErrorObjectOrTheReplysSize) {
  const std::string key = "sk-live-SECRET-123";
  const std::string huge = R"({"error":{"message":")" + std::string(1 << 20, 'x') + R"("}})";
  const std::string page = "<html><body><h1>502 Bad Gateway</h1>" + key + "</body></html>";
  struct Case {
    ApiProtocol protocol;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ApiProtocol::OpenAiCompat, 404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.",)"
       R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       "API returned 404 Not Found: invalid_request_error (model_not_found): The model `gpt-9` does not exist or you "
       "do not have access to it."},
      {ApiProtocol::OpenAiResponses, 400,
       R"({"error":{"message":"Invalid value for 'input': key )" + key +
           R"( is not a message.",)"
           R"("type":"invalid_request_error","param":"input","code":null}})",
       "API returned 400 Bad Request: invalid_request_error: Invalid value for 'input': key [redacted] is not a "
       "message."},
      {ApiProtocol::Anthropic, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > )"
       R"(200000 maximum"}})",
       "API returned 400 Bad Request: invalid_request_error: prompt is too long: 210000 tokens > 200000 maximum"},
      {ApiProtocol::Google, 404,
       R"({"error":{"code":404,"message":"models/gemini-9 is not found for API version v1beta.",)"
       R"("status":"NOT_FOUND"}})",
       "API returned 404 Not Found: NOT_FOUND (404): models/gemini-9 is not found for API version v1beta."},
      {ApiProtocol::OpenRouter, 400, R"({"error":{"code":400,"message":"max_tokens: )" + key + R"("}})",
       "OpenRouter request failed with HTTP 400 Bad Request (max_tokens: [redacted])"},
      // The key is refused: the advice, whatever the body says.
      {ApiProtocol::OpenAiCompat, 401,
       R"({"error":{"message":"Incorrect API key provided: )" + key +
           R"(.","type":"invalid_request_error",)"
           R"("code":"invalid_api_key"}})",
       "provider rejected the API key \u2014 check the configured credential"},
      {ApiProtocol::OpenAiCompat, 400, page, "API returned 400 Bad Request: a reply of 68 bytes"},
      {ApiProtocol::Anthropic, 400, huge, "API returned 400 Bad Request: a reply of 1048600 bytes"},
      {ApiProtocol::Google, 400, huge, "API returned 400 Bad Request: a reply of 1048600 bytes"},
  };
  ASSERT_EQ(page.size(), 68u);
  ASSERT_EQ(huge.size(), 1048600u);
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.protocol)) + " " + std::to_string(c.status) +
                   (streamed ? " streamed" : " whole"));
      LoopbackHttpServer server([&](const HttpRequest&) { return json_reply(c.status, c.body); });
      settings.stream = streamed;
      rows = {row_at("p/m", "p", server.url("/v1"), c.protocol)};
      make();
      auto r = run(ask("q", "p/m"));
      ASSERT_FALSE(r);
      const std::string text = r.error().message();
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_LT(text.size(), 1000u);
    }
  }
}

// A local OpenAI-compatible server is reached with the key its documentation tells every user to
// pass. Such a key is no secret: the words it spells stay in the server's errors, whole or
// streamed, in any letter case, while a real key in the same message still goes.
TEST_F(HttpEngine, APlaceholderKeysWordsStayInTheServersErrors) {
  struct Case {
    std::string key;
    std::string message;  // the server's, naming the key's word
  };
  const std::vector<Case> cases = {
      {"EMPTY", "messages: the list must not be empty."},
      {"ollama", "error loading model: /home/u/.ollama/models/blobs/sha256-0f1e2d3c"},
      {"none", "tool_choice is 'none' but tools were given"},
      {"lm-studio", "No model loaded. Load it in LM-Studio first."},
      {"not-needed", "the key is not-needed here"},
      {"sk-no-key-required", "sk-no-key-required was sent; the model is busy"},
  };
  const std::string real = "sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e";
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(c.key + (streamed ? " streamed" : " whole"));
      env["TEST_KEY"] = c.key;
      const std::string error =
          R"({"message":")" + c.message + " (also " + real + R"x()","type":"invalid_request_error"})x";
      LoopbackHttpServer server([&](const HttpRequest&) {
        return streamed ? event_stream("data: {\"error\":" + error + "}\n\ndata: [DONE]\n\n", 7)
                        : json_reply(400, "{\"error\":" + error + "}");
      });
      settings.stream = streamed;
      rows = {row_at("local/m", "local", server.url("/v1"), ApiProtocol::OpenAiCompat)};
      make();
      auto r = run(ask("q", "local/m"));
      ASSERT_FALSE(r);
      const std::string text = r.error().message();
      EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer " + c.key);
      EXPECT_NE(text.find("invalid_request_error: " + c.message), std::string::npos) << text;
      EXPECT_EQ(text.find("4f9a8b7c6d5e"), std::string::npos) << text;
    }
  }
}

// A key of the user's own for a local server is a secret though it is made of words: echoed by the
// server as it is or upper-cased, whole or streamed, in each protocol a local server speaks, it
// shows nowhere. Each stream's event is the whole reply's failure (a caller's error, which shows the
// service's message), so both show the same words.
TEST_F(HttpEngine, AUsersOwnKeyMadeOfWordsLeavesTheServersErrors) {
  struct Protocol {
    ApiProtocol protocol;
    std::string (*whole)(const std::string& message);
    std::string (*streamed)(const std::string& message);
  };
  const Protocol protocols[] = {
      {ApiProtocol::OpenAiCompat,
       [](const std::string& m) { return R"({"error":{"message":")" + m + R"(","type":"invalid_request_error"}})"; },
       [](const std::string& m) {
         return R"(data: {"error":{"message":")" + m +
                R"(","type":"invalid_request_error"}})"
                "\n\ndata: [DONE]\n\n";
       }},
      {ApiProtocol::OpenAiResponses,
       [](const std::string& m) { return R"({"error":{"message":")" + m + R"(","type":"invalid_request_error"}})"; },
       [](const std::string& m) {
         return "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\","
                "\"error\":{\"code\":\"invalid_prompt\",\"message\":\"" +
                m + "\"}}}\n\n";
       }},
      {ApiProtocol::Anthropic,
       [](const std::string& m) {
         return R"({"type":"error","error":{"type":"invalid_request_error","message":")" + m + R"("}})";
       },
       [](const std::string& m) {
         return "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"" +
                m + "\"}}\n\n";
       }},
  };
  for (const std::string key : {"supersecretkey", "OpenSesame", "correct-horse-battery-staple"}) {
    std::string upper = key;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (const std::string& echoed : {key, upper}) {
      for (const Protocol& p : protocols) {
        for (bool streamed : {false, true}) {
          SCOPED_TRACE(echoed + " " + std::to_string(static_cast<int>(p.protocol)) +
                       (streamed ? " streamed" : " whole"));
          env["TEST_KEY"] = key;
          const std::string message = "Invalid API key: " + echoed + ". The list is empty.";
          LoopbackHttpServer server([&](const HttpRequest&) {
            return streamed ? event_stream(p.streamed(message), 7) : json_reply(400, p.whole(message));
          });
          settings.stream = streamed;
          rows = {row_at("local/m", "local", server.url("/v1"), p.protocol)};
          make();
          auto r = run(ask("q", "local/m"));
          ASSERT_FALSE(r);
          const std::string text = r.error().message();
          EXPECT_NE(text.find("Invalid API key: [redacted]. The list is empty."), std::string::npos) << text;
          EXPECT_EQ(text.find(key), std::string::npos) << text;
          EXPECT_EQ(text.find(upper), std::string::npos) << text;
        }
      }
    }
  }
}

TEST_F(HttpEngine, TransientStatusIsRetriedOnceThenServed) {
  std::atomic<int> calls{0};
  LoopbackHttpServer server(
      [&](const HttpRequest&) { return ++calls == 1 ? json_reply(503, "busy") : json_reply(200, kChatReply); });
  settings.stream = false;
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto r = run(ask("q", "a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "Checking.");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpEngine, NoKeyMeansNothingIsSent) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
  env.clear();
  env["TEST_KEY"] = "  ";
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto r = run(ask("q", "a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::RemoteFailed>()) << r.error().message();
  EXPECT_NE(r.error().message().find("TEST_KEY"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpEngine, KeyedRequestsDoNotFollowARedirectToAnotherOrigin) {
  LoopbackHttpServer elsewhere([](const HttpRequest&) { return json_reply(200, kChatReply); });
  LoopbackHttpServer server(
      [&](const HttpRequest&) { return HttpReply::redirect(307, elsewhere.url("/v1/chat/completions")); });
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto r = run(ask("q", "a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
}

// Plays the Bedrock runtime: recomputes the request's SigV4 signature from what arrived and answers
// 403 when it differs, as the service does.
HttpReply bedrock_service(const HttpRequest& r, const std::string& secret, const std::string& reply) {
  auto auth = r.header("authorization").value_or("");
  gax_secrets::aws_sigv4::AwsCredentials creds{"AKID7EST", secret, r.header("x-amz-security-token")};
  gax_secrets::aws_sigv4::Headers signed_in = {{"host", r.header("host").value_or("")},
                                               {"content-type", r.header("content-type").value_or("")}};
  const std::string date = r.header("x-amz-date").value_or("");
  // Named: the input holds views, which a temporary would leave dangling.
  const std::string date_stamp = date.substr(0, 8);
  gax_secrets::aws_sigv4::SigningInput in{"us-east-1", "bedrock", r.method, r.path,    r.query,
                                          &signed_in,  r.body,    date,     date_stamp};
  std::string expected;
  for (const auto& [n, v] : gax_secrets::aws_sigv4::signed_headers(creds, in)) {
    if (n == "authorization") expected = v;
  }
  if (auth != expected) return json_reply(403, R"({"message":"The request signature we calculated does not match"})");
  return json_reply(200, reply);
}

TEST_F(HttpEngine, BedrockRowsAreSignedAndSent) {
  LoopbackHttpServer server(
      [](const HttpRequest& r) { return bedrock_service(r, "aws-SECRET-key-42", fixture("bedrock_reply.json")); });
  env = {
      {"AWS_ACCESS_KEY_ID", "AKID7EST"}, {"AWS_SECRET_ACCESS_KEY", "aws-SECRET-key-42"}, {"AWS_SESSION_TOKEN", "tok"}};
  settings.bedrock_base = server.url("");
  rows = {row_at("amazon.nova:1", "amazon", "us-east-1", ApiProtocol::Bedrock)};
  rows[0].name = "amazon.nova:1";
  make();
  auto r = run(ask("weather in Oslo?", "amazon.nova:1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "Oslo: -3 C and snowing.");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/model/amazon.nova%3A1/converse");
  EXPECT_EQ(seen[0].header("x-amz-security-token"), "tok");
  EXPECT_EQ(seen[0].header("x-amz-date"), "20240101T000000Z") << "the engine's clock";
  EXPECT_TRUE(seen[0]
                  .header("authorization")
                  ->starts_with("AWS4-HMAC-SHA256 Credential=AKID7EST/20240101/us-east-1/bedrock/aws4_request, "
                                "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature="));
}

TEST_F(HttpEngine, BedrockFailuresNameTheServiceAndTheMissingCredentials) {
  LoopbackHttpServer server([](const HttpRequest& r) { return bedrock_service(r, "the-real-secret", "{}"); });
  env = {{"AWS_ACCESS_KEY_ID", "AKID7EST"}, {"AWS_SECRET_ACCESS_KEY", "a-wrong-secret"}};
  settings.bedrock_base = server.url("");
  rows = {row_at("nova", "amazon", "us-east-1", ApiProtocol::Bedrock)};
  make();
  auto r = run(ask("q", "nova"));
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.error().message().find("Bedrock returned 403 Forbidden: The request signature we calculated does not match"),
      std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("a-wrong-secret"), std::string::npos);

  env = {{"AWS_ACCESS_KEY_ID", "AKID7EST"}, {"AWS_SECRET_ACCESS_KEY", ""}};
  make();
  auto missing = run(ask("q", "nova"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::RemoteFailed>()) << missing.error().message();
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
    EXPECT_NE(missing.error().message().find(name), std::string::npos) << missing.error().message();
  }
  EXPECT_EQ(server.requests().size(), 1u) << "nothing sent without credentials";
}

TEST_F(HttpEngine, BedrockFailuresNameTheExceptionWithTheAwsCredentialsTakenOut) {
  const std::string token = "IQoJb3JpZ2luX2VjEXAMPLEsessionTOKEN";
  LoopbackHttpServer server([&](const HttpRequest&) {
    HttpReply reply = json_reply(400, R"({"message":"The provided model identifier is invalid for AKID7EST )"
                                      R"(with aws-SECRET-key-42 and )" +
                                          token + R"("})");
    reply.headers.push_back(
        {"x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/"});
    return reply;
  });
  env = {
      {"AWS_ACCESS_KEY_ID", "AKID7EST"}, {"AWS_SECRET_ACCESS_KEY", "aws-SECRET-key-42"}, {"AWS_SESSION_TOKEN", token}};
  settings.bedrock_base = server.url("");
  rows = {row_at("nova", "amazon", "us-east-1", ApiProtocol::Bedrock)};
  make();
  auto r = run(ask("q", "nova"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Bedrock returned 400 Bad Request: ValidationException: The provided model "
                                     "identifier is invalid for [redacted] with [redacted] and [redacted]"),
            std::string::npos)
      << r.error().message();
  for (const std::string& secret : {std::string("AKID7EST"), std::string("SECRET"), token})
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << secret;
  // What verdicts read ends before the service's message.
  EXPECT_TRUE(r.error().own_words().ends_with("Bedrock returned 400 Bad Request: ValidationException: "))
      << r.error().own_words();
}

TEST_F(HttpEngine, KeysComeFromTheKeySourceWhenOneIsGiven) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
  settings.stream = false;
  env.clear();
  keys = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TEST_KEY") return std::string("sk-from-keychain");
    return std::nullopt;
  };
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  ASSERT_TRUE(run(ask("q", "a")));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-from-keychain");
}

TEST_F(HttpEngine, PooledKeysRestAfterARateLimitButNotAfterDigitsInABody) {
  std::atomic<int> calls{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    switch (calls++) {
      case 0: return json_reply(500, R"({"error":"upstream said 429 once"})");
      case 2: return json_reply(429, R"({"error":"slow down"})");
      default: return json_reply(200, kChatReply);
    }
  });
  settings.stream = false;
  settings.max_attempts = 1;
  env = {{"TEST_KEY", "k-one,k-two"}};
  auto clock = gax_testing::ManualClock::make();
  pool = std::make_shared<gax_secrets::KeyPool>(
      [this](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      clock);
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  auto bearer = [&](std::size_t i) { return server.requests().at(i).header("authorization").value_or(""); };
  EXPECT_FALSE(run(ask("q", "a")));  // a 500 whose body names 429: an ordinary failure
  EXPECT_EQ(bearer(0), "Bearer k-one");
  EXPECT_TRUE(run(ask("q", "a")));
  EXPECT_EQ(bearer(1), "Bearer k-one") << "an ordinary failure does not rest the key";
  EXPECT_FALSE(run(ask("q", "a")));  // k-two (no tokens used yet) is rate limited
  EXPECT_EQ(bearer(2), "Bearer k-two");
  EXPECT_TRUE(run(ask("q", "a")));
  EXPECT_EQ(bearer(3), "Bearer k-one") << "k-two rests for a minute although it scores lower";
  auto stats = pool->stats(server.url("/v1"));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].failures, 1u);
  EXPECT_EQ(stats[0].rate_limits, 0u);
  EXPECT_EQ(stats[0].successes, 2u);
  EXPECT_EQ(stats[0].total_input_tokens, 60u);
  EXPECT_EQ(stats[1].rate_limits, 1u);
  EXPECT_EQ(stats[1].in_flight, 0u);
}

// Through the pool: a reply whose message names a rate limit in any words fails the key as an
// ordinary failure; one whose code names it rests the key.
TEST_F(HttpEngine, PooledKeysRestForARateLimitsCodeNotForItsWords) {
  std::atomic<int> calls{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    if (calls++ == 0)
      return json_reply(400, R"({"error":{"type":"invalid_request_error","message":"rate_limit_exceeded, )"
                             R"(RESOURCE_EXHAUSTED, rate limit: the tier's rate_limit_error field is invalid"}})");
    return json_reply(400, R"({"error":{"type":"requests","code":"rate_limit_exceeded","message":"Wait."}})");
  });
  settings.stream = false;
  settings.max_attempts = 1;
  env = {{"TEST_KEY", "k-one"}};
  pool = std::make_shared<gax_secrets::KeyPool>(
      [this](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      gax_testing::ManualClock::make());
  rows = {row_at("a", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat)};
  make();
  EXPECT_FALSE(run(ask("q", "a")));
  auto stats = pool->stats(server.url("/v1"));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].failures, 1u);
  EXPECT_EQ(stats[0].rate_limits, 0u);
  EXPECT_EQ(stats[0].last_rate_limit_at, 0u);
  EXPECT_FALSE(run(ask("q", "a")));
  stats = pool->stats(server.url("/v1"));
  EXPECT_EQ(stats[0].rate_limits, 1u);
}

// The key is rested for a 429, or for a reply whose documented code names a rate limit; never for
// words of the message, nor for a code's name standing anywhere else in the body.
TEST(RateLimitedReply, TheStatusOrTheServicesCodeNeverItsWords) {
  using T = ServiceCodes;
  struct Case {
    int status;
    std::string body;
    ServiceCodes table;
    bool rested;
  };
  const std::vector<Case> cases = {
      {429, "slow down", T::chat, true},
      {429, "", T::bedrock, true},
      // The codes: OpenAI's code and type, Anthropic's type, Google's status, Bedrock's exception.
      {400, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})", T::chat,
       true},
      {500, R"({"error":{"type":"rate_limit_exceeded","message":"x"}})", T::chat, true},
      {400, R"({"error":{"code":"rate\u005flimit_exceeded"}})", T::chat, true},
      {529, R"({"type":"error","error":{"type":"rate_limit_error","message":"x"}})", T::anthropic, true},
      {400, R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}})", T::google, true},
      {400, R"([{"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}}])", T::google, true},
      {400, R"({"__type":"com.amazon.coral.availability#ThrottlingException","message":"Too many requests"})",
       T::bedrock, true},
      // The same words in a message, or in the body but outside a code.
      {400, R"({"error":{"type":"invalid_request_error","message":"rate_limit_exceeded: set a lower rate"}})", T::chat,
       false},
      {400, R"({"error":{"code":400,"message":"RESOURCE_EXHAUSTED is not a valid value","status":"INVALID_ARGUMENT"}})",
       T::google, false},
      {400, R"({"status":"RESOURCE_EXHAUSTED"})", T::google, false},
      {400, R"({"code":"rate_limit_exceeded"})", T::chat, false},
      {500, "upstream returned 429 rate_limit_exceeded RESOURCE_EXHAUSTED", T::chat, false},
      {503, "request 14290 failed", T::chat, false},
      // A code of another protocol's shape is not read as this one's.
      {400, R"({"error":{"type":"invalid_request_error","status":"RESOURCE_EXHAUSTED"}})", T::chat, false},
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"rate_limit_error"}})", T::anthropic,
       false},
      {400, R"({"error":{"type":"rate_limit_error","message":"x"}})", T::chat, false},
      // OpenAI's quota code is its 429 too; OpenRouter's and Google's numeric codes are the status.
      {400, R"({"error":{"type":"insufficient_quota","code":"insufficient_quota","message":"x"}})", T::chat, true},
      {400, R"({"error":{"code":429,"message":"x"}})", T::openrouter, true},
      // The OpenAI-style servers write the status as the code too (Azure's 429, a local server's).
      {400, R"({"error":{"code":429,"message":"x"}})", T::chat, true},
      {400, R"({"error":{"code":"429","message":"x"}})", T::azure, true},
      {400, R"({"object":"error","type":"RateLimitError","code":429,"message":"x"})", T::chat, true},
      {400, R"({"error":{"code":400,"message":"x 429"}})", T::openrouter, false},
      {400, R"({"error":{"code":429,"message":"x"}})", T::anthropic, false},
      // A 429 whose code names a finer failure of another status is that failure; a category
      // ("invalid_request_error") yields to the status.
      {429, R"({"error":{"type":"invalid_request_error","code":"model_not_found","message":"x"}})", T::chat, false},
      {429, R"({"error":{"type":"invalid_request_error","message":"x"}})", T::chat, true},
      {429, R"({"error":{"code":400,"message":"x"}})", T::chat, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rate_limited_reply(c.status, c.body, c.table), c.rested) << c.status << " " << c.body;
}

// The providers' documented error examples, as the error names them.
TEST(ProviderErrorText, NamesTheProvidersCodeAndMessage) {
  const std::string key = "sk-live-4f9a8b7c6d5e4f3a2b1c";
  const std::string aws_id = "AKIAIOSFODNN7EXAMPLE";
  const std::string aws_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string aws_token = "FwoGZXIvYXdzEJr//////////wEaDExampleSessionToken";
  const std::string_view key_only[] = {key};
  const std::string_view aws[] = {aws_id, aws_secret, aws_token};
  const std::string html = "<!DOCTYPE html><html><body>Bad Gateway " + key + "</body></html>";
  const std::string huge = R"({"error":{"type":"x","message":")" + std::string(1 << 20, 'm') + R"("}})";
  struct Case {
    const char* name;
    ApiProtocol protocol;
    int status;
    std::string body;
    std::string want;
    std::optional<std::string_view> amzn_type = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"openai missing model", ApiProtocol::OpenAiCompat, 404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.",)"
       R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       "API returned 404 Not Found: invalid_request_error (model_not_found): The model `gpt-9` does not exist or you "
       "do not have access to it."},
      {"openai context overflow", ApiProtocol::OpenAiCompat, 400,
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted )"
       R"(in 9001 tokens. Please reduce the length of the messages.","type":"invalid_request_error",)"
       R"("param":"messages","code":"context_length_exceeded"}})",
       "API returned 400 Bad Request: invalid_request_error (context_length_exceeded): This model's maximum context "
       "length is 8192 tokens. However, your messages resulted in 9001 tokens. Please reduce the length of the "
       "messages."},
      {"openai quoting the key", ApiProtocol::OpenAiResponses, 400,
       R"({"error":{"message":"Incorrect API key provided: )" + key +
           R"(. You can find your API key at )"
           R"(https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,)"
           R"("code":"invalid_api_key"}})",
       "API returned 400 Bad Request: invalid_request_error (invalid_api_key): Incorrect API key provided: "
       "[redacted]. You can find your API key at https://platform.openai.com/account/api-keys."},
      {"azure missing deployment", ApiProtocol::AzureOpenAi, 404,
       R"({"error":{"code":"DeploymentNotFound","message":"The API deployment for this resource does not exist."}})",
       "API returned 404 Not Found: DeploymentNotFound: The API deployment for this resource does not exist."},
      {"a local server's error", ApiProtocol::OpenAiCompat, 400,
       R"({"object":"error","message":"This model's maximum context length is 4096 tokens.",)"
       R"("type":"BadRequestError","param":null,"code":400})",
       "API returned 400 Bad Request: BadRequestError (400): This model's maximum context length is 4096 tokens."},
      {"ollama missing model", ApiProtocol::OpenAiCompat, 404,
       R"({"error":"model \"llama9\" not found, try pulling it first"})",
       "API returned 404 Not Found: model \"llama9\" not found, try pulling it first"},
      {"anthropic missing model", ApiProtocol::Anthropic, 404,
       R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-9"}})",
       "API returned 404 Not Found: not_found_error: model: claude-9"},
      {"anthropic context overflow", ApiProtocol::Anthropic, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > )"
       R"(200000 maximum"}})",
       "API returned 400 Bad Request: invalid_request_error: prompt is too long: 210000 tokens > 200000 maximum"},
      {"anthropic quoting the key", ApiProtocol::Anthropic, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"x-api-key header )" + key +
           R"( is malformed"}})",
       "API returned 400 Bad Request: invalid_request_error: x-api-key header [redacted] is malformed"},
      {"gemini missing model", ApiProtocol::Google, 404,
       R"({"error":{"code":404,"message":"models/gemini-9 is not found for API version v1beta, or is not supported )"
       R"(for generateContent.","status":"NOT_FOUND"}})",
       "API returned 404 Not Found: NOT_FOUND (404): models/gemini-9 is not found for API version v1beta, or is not "
       "supported for generateContent."},
      {"gemini quoting the key", ApiProtocol::Google, 400,
       R"({"error":{"code":400,"message":"API key not valid: )" + key +
           R"(","status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})",
       "API returned 400 Bad Request: INVALID_ARGUMENT (400): API key not valid: [redacted]"},
      {"vertex array form", ApiProtocol::VertexAi, 400,
       R"([{"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}}])",
       "API returned 400 Bad Request: INVALID_ARGUMENT (400): Request contains an invalid argument."},
      {"bedrock validation named by its header", ApiProtocol::Bedrock, 400,
       R"({"message":"The provided model identifier is invalid."})",
       "API returned 400 Bad Request: ValidationException: The provided model identifier is invalid.",
       "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/"},
      {"bedrock validation named by its body", ApiProtocol::Bedrock, 400,
       R"({"__type":"com.amazon.coral.validate#ValidationException","message":"The provided model identifier is )"
       R"(invalid."})",
       "API returned 400 Bad Request: ValidationException: The provided model identifier is invalid.", "SomethingElse"},
      {"bedrock quoting the AWS credentials", ApiProtocol::Bedrock, 403,
       R"({"message":"The security token included in the request is invalid: )" + aws_id + " " + aws_secret + " " +
           aws_token + R"("})",
       "API returned 403 Forbidden: UnrecognizedClientException: The security token included in the request is "
       "invalid: [redacted] [redacted] [redacted]",
       "UnrecognizedClientException"},
      // A header that is no exception name is not shown.
      {"bedrock odd header", ApiProtocol::Bedrock, 400, R"({"message":"bad"})", "API returned 400 Bad Request: bad",
       "not a <name>"},
      {"an HTML page", ApiProtocol::OpenAiCompat, 502, html,
       "API returned 502 Bad Gateway: a reply of " + std::to_string(html.size()) + " bytes"},
      {"a 1 MiB body", ApiProtocol::Anthropic, 400, huge,
       "API returned 400 Bad Request: a reply of " + std::to_string(huge.size()) + " bytes"},
      {"plain text", ApiProtocol::Google, 500, "upstream broke " + key,
       "API returned 500 Internal Server Error: a reply of " + std::to_string(15 + key.size()) + " bytes"},
      {"another protocol's shape", ApiProtocol::Bedrock, 400, R"({"error":{"type":"invalid_request_error"}})",
       "API returned 400 Bad Request: a reply of 42 bytes"},
      {"an unknown status, empty", ApiProtocol::OpenAiCompat, 599, "", "API returned 599: a reply of 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secrets = c.protocol == ApiProtocol::Bedrock ? std::span<const std::string_view>(aws)
                                                            : std::span<const std::string_view>(key_only);
    const std::string text = api_returned_text(c.status, provider_error_text(c.body, c.protocol, secrets, c.amzn_type));
    EXPECT_EQ(text, c.want);
    for (auto secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// ----- Retries, straight through the back-end ---------------------------------------------------

struct DirectCall {
  ModelSchema row;
  GenerateRequest request;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<RemoteDeadlineCell> deadline;
  std::vector<InferenceRetryProgress> notices;
  // The wait that follows a notice passes at once: the clock moves by it here.
  RetryObserver observer = [this](const InferenceRetryProgress& p) {
    notices.push_back(p);
    clock->advance(std::chrono::milliseconds(p.delay_ms));
  };
  std::atomic<int> head_phases{0};
  std::atomic<int> body_phases{0};
  std::map<std::string, std::string> env{{"TEST_KEY", "sk-live-SECRET-123"}};
  const protocol::ProtocolHandler* handler = &protocol::openai_handler();
  bool cache = false;                          // the request asks for prompt caching
  std::shared_ptr<gax_secrets::KeyPool> pool;  // none: no key pool

  explicit DirectCall(std::string endpoint)
      : row(row_at("a", "openai", std::move(endpoint), ApiProtocol::OpenAiCompat)) {
    request.prompt = "q";
  }
  // A call without streaming, tried at most `attempts` times.
  std::expected<GenerationOutcome, InferenceError> run_unstreamed(std::uint32_t attempts) {
    HttpRemoteSettings settings;
    settings.stream = false;
    settings.max_attempts = attempts;
    return run(std::move(settings));
  }
  std::expected<GenerationOutcome, InferenceError> run(HttpRemoteSettings settings) {
    const auto& h = *handler;
    RemoteCall call;
    call.row = &row;
    call.request = &request;
    call.retry_observer = &observer;
    call.deadline = deadline;
    call.handler = &h;
    protocol::ApiRequest api;
    api.model = "gpt-x";
    api.messages = h.build_messages({}, request.prompt, std::nullopt, std::nullopt).messages;
    api.cache_control = cache;
    call.api_request = std::move(api);
    settings.phase_observer = [this](RequestPhase p) { ++(p == RequestPhase::head ? head_phases : body_phases); };
    HttpRemoteBackend backend(*gax_http::make_client(), env_from(env), clock, settings, {}, pool);
    return gax_async::block_on(backend.generate(std::nullopt, std::move(call)));
  }
  // Once `count` phases of that kind have started and wait on the clock, moves the clock by `by`.
  bool advance_in_phase(RequestPhase phase, int count, std::chrono::milliseconds by) {
    const auto& started = phase == RequestPhase::head ? head_phases : body_phases;
    if (!gax_testing::eventually([&] { return started.load() >= count && clock->sleepers() > 0; },
                                 std::chrono::seconds(20)))
      return false;
    clock->advance(by);
    return true;
  }
};

// ----- A stream's error event, read as a failed reply -----------------------------------------------

// An error event in each protocol's documented shape, its message given already JSON-escaped. The
// verdicts are what the event's type and code say; Google streams nothing here, yet a service that
// answers with its event stream tells its error in a data line, read as its error all the same.
struct StreamEventRow {
  const char* name;
  ApiProtocol protocol;
  const protocol::ProtocolHandler& (*handler)();
  std::string (*event)(const std::string& message);
  std::string shown_code;  // the code as the error shows it, finer codes in parentheses
  FailureClass outcome;
  FallbackReason reason;
};

const std::vector<StreamEventRow>& stream_event_rows() {
  static const std::vector<StreamEventRow> rows = {
      {"chat completions server_error", ApiProtocol::OpenAiCompat, protocol::openai_handler,
       [](const std::string& m) {
         return "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: {\"error\":{\"type\":\"server_error\","
                "\"code\":\"server_error\",\"message\":\"" +
                m + "\"}}\n\ndata: [DONE]\n\n";
       },
       "server_error", FailureClass::Infrastructure, FallbackReason::Other},
      {"chat completions rate_limit_exceeded", ApiProtocol::OpenAiCompat, protocol::openai_handler,
       [](const std::string& m) {
         return "data: {\"error\":{\"type\":\"requests\",\"code\":\"rate_limit_exceeded\",\"message\":\"" + m +
                "\"}}\n\n";
       },
       "requests (rate_limit_exceeded)", FailureClass::RateLimit, FallbackReason::RateLimited},
      {"chat completions invalid_request_error", ApiProtocol::OpenAiCompat, protocol::openai_handler,
       [](const std::string& m) {
         return "data: {\"error\":{\"type\":\"invalid_request_error\",\"code\":null,\"message\":\"" + m + "\"}}\n\n";
       },
       "invalid_request_error", FailureClass::CallerError, FallbackReason::Other},
      {"Anthropic overloaded_error", ApiProtocol::Anthropic, protocol::anthropic_handler,
       [](const std::string& m) {
         return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}"
                "\n\nevent: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"" +
                m + "\"}}\n\n";
       },
       "overloaded_error", FailureClass::Infrastructure, FallbackReason::Other},
      {"Anthropic rate_limit_error", ApiProtocol::Anthropic, protocol::anthropic_handler,
       [](const std::string& m) {
         return "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"" + m +
                "\"}}\n\n";
       },
       "rate_limit_error", FailureClass::RateLimit, FallbackReason::RateLimited},
      {"Google UNAVAILABLE in a data line", ApiProtocol::Google, protocol::google_handler,
       [](const std::string& m) {
         return "data: {\"error\":{\"code\":503,\"message\":\"" + m + "\",\"status\":\"UNAVAILABLE\"}}\n\n";
       },
       "UNAVAILABLE (503)", FailureClass::Infrastructure, FallbackReason::Other},
      {"Google RESOURCE_EXHAUSTED in a data line", ApiProtocol::Google, protocol::google_handler,
       [](const std::string& m) {
         return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\n\ndata: {\"error\":{\"code\":"
                "429,\"message\":\"" +
                m + "\",\"status\":\"RESOURCE_EXHAUSTED\"}}\n\n";
       },
       "RESOURCE_EXHAUSTED (429)", FailureClass::RateLimit, FallbackReason::RateLimited},
  };
  static const std::vector<StreamEventRow> all = [] {
    std::vector<StreamEventRow> out = rows;
    for (const auto& e : responses_error_events())
      out.push_back({e.name, ApiProtocol::OpenAiResponses, protocol::openai_responses_handler, e.event, e.shown_code,
                     e.outcome, e.reason});
    return out;
  }();
  return all;
}

// The back-end's failure for a 200 reply holding the row's event.
InferenceError stream_event_failure_of(const StreamEventRow& r, const std::string& message) {
  const std::string body = r.event(message);
  LoopbackHttpServer server([&](const HttpRequest&) { return event_stream(body, 7); });
  DirectCall call(server.url("/v1"));
  call.row = row_at("a", "acme", server.url("/v1"), r.protocol);
  call.handler = &r.handler();
  auto out = call.run(HttpRemoteSettings{});
  EXPECT_FALSE(out) << r.name;
  return out ? InferenceError(error::InferenceFailed{"no failure"}) : out.error();
}

TEST(StreamErrorEvent, VerdictsComeFromTheEventsCodeNeverItsMessage) {
  const std::string& neutral = kNeutralServiceMessage;
  for (const auto& r : stream_event_rows()) {
    SCOPED_TRACE(r.name);
    const InferenceError base = stream_event_failure_of(r, neutral);
    EXPECT_EQ(base.message(), "inference failed: acme stream error: " + r.shown_code + ": " + neutral);
    EXPECT_EQ(base.own_words(), "inference failed: acme stream error: " + r.shown_code + ": ");
    const Verdicts expected = verdicts_of(base);
    EXPECT_EQ(expected.outcome, r.outcome);
    EXPECT_EQ(expected.reason, r.reason);
    EXPECT_FALSE(expected.credential_failure) << *expected.credential_failure;
    for (const auto& m : messages_naming_other_statuses())
      EXPECT_EQ(verdicts_of(stream_event_failure_of(r, m)), expected) << m;
  }
}

// The event's message as a failed reply's field shows it: the call's key taken out, control
// characters as blanks, cut to 300 characters; its code kept.
TEST(StreamErrorEvent, TheMessageIsShownAsAFailedReplysField) {
  for (const auto& r : stream_event_rows()) {
    SCOPED_TRACE(r.name);
    expect_shown_as_a_field(stream_event_failure_of(r, long_service_message("sk-live-SECRET-123")),
                            "acme stream error: " + r.shown_code + ": ", "SECRET");
  }
}

// OpenRouter's events are told in its own advice, the gateway's message after it, marked.
TEST(StreamErrorEvent, OpenRoutersAdviceLeadsTheGatewaysMessage) {
  const StreamEventRow row{
      "OpenRouter 502",
      ApiProtocol::OpenRouter,
      protocol::openrouter_handler,
      [](const std::string& m) { return "data: {\"error\":{\"code\":502,\"message\":\"" + m + "\"}}\n\n"; },
      "",
      FailureClass::ModelFault,
      FallbackReason::Other};
  const InferenceError base = stream_event_failure_of(row, kNeutralServiceMessage);
  EXPECT_EQ(base.message(), "inference failed: acme stream error: OpenRouter generation failed during streaming (" +
                                kNeutralServiceMessage + ")");
  EXPECT_EQ(base.own_words(), "inference failed: acme stream error: OpenRouter generation failed during streaming (");
  const Verdicts expected = verdicts_of(base);
  for (const auto& m : messages_naming_other_statuses())
    EXPECT_EQ(verdicts_of(stream_event_failure_of(row, m)), expected) << m;
}

// An event naming a content refusal ends the chain as a refusal, its codes as shown.
TEST(StreamErrorEvent, ACodeNamingARefusalIsARefusal) {
  const StreamEventRow refusal{
      "chat completions content_filter",
      ApiProtocol::OpenAiCompat,
      protocol::openai_handler,
      [](const std::string& m) {
        return "data: {\"error\":{\"type\":\"invalid_request_error\",\"code\":\"content_filter\",\"message\":\"" + m +
               "\"}}\n\n";
      },
      "",
      FailureClass::ModelFault,
      FallbackReason::Other};
  const InferenceError e = stream_event_failure_of(refusal, "blocked for sk-live-SECRET-123");
  const auto* c = e.get_if<error::ContentRefused>();
  ASSERT_TRUE(c) << e.message();
  EXPECT_EQ(c->type, "invalid_request_error");
  EXPECT_EQ(c->code, "content_filter");
  EXPECT_EQ(c->message, "blocked for [redacted]");
}

TEST(CompleteDoneCalls, StubResultsTakeTheAnswersText) {
  const std::string long_text(200, 't');
  const std::string sixty(60, 's');
  struct Case {
    const char* name;
    std::string text;
    std::optional<gax_json::Value> result;  // none: no "result" argument
    std::optional<gax_json::Value> want;    // none: still absent
  };
  const std::vector<Case> cases = {
      {"short result, longer text", long_text, gax_json::Value("ten bytes!"), gax_json::Value(long_text)},
      {"result of 50 bytes or more is kept", long_text, gax_json::Value(sixty), gax_json::Value(sixty)},
      {"missing result, empty text", "", std::nullopt, std::nullopt},
      {"missing result, some text", "the answer", std::nullopt, gax_json::Value("the answer")},
      {"result not text", "abc", gax_json::Value(5), gax_json::Value("abc")},
      {"text no longer than the result", "abc", gax_json::Value("abcd"), gax_json::Value("abcd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationOutcome out;
    out.text = c.text;
    ToolCall done{"c1", "done", {}};
    if (c.result) done.arguments["result"] = *c.result;
    done.arguments["other"] = gax_json::Value(1);
    ToolCall lookup{"c2", "lookup", {{"result", gax_json::Value("x")}}};
    out.tool_calls = {done, lookup};
    complete_done_calls(out);
    const auto& args = out.tool_calls[0].arguments;
    if (c.want) {
      ASSERT_TRUE(args.contains("result"));
      EXPECT_TRUE(gax_json::equal(args.at("result"), *c.want));
    } else {
      EXPECT_FALSE(args.contains("result"));
    }
    EXPECT_TRUE(gax_json::equal(args.at("other"), gax_json::Value(1)));
    EXPECT_EQ(out.tool_calls[1], lookup);
  }
}

TEST(CompleteDoneCalls, AppliedToARemoteAnswer) {
  const std::string reply =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"The full report, in detail.",)"
      R"("tool_calls":[{"id":"d1","type":"function","function":{"name":"done","arguments":"{\"result\":\"ok\"}"}}]},)"
      R"("finish_reason":"tool_calls"}]})";
  LoopbackHttpServer server([&](const HttpRequest&) { return json_reply(200, reply); });
  DirectCall call(server.url("/v1"));
  HttpRemoteSettings settings;
  settings.stream = false;
  auto r = call.run(settings);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_TRUE(gax_json::equal(r->tool_calls[0].arguments.at("result"), gax_json::Value("The full report, in detail.")));
}

TEST(HttpRemoteKeys, MissingKeyTextsNameWhatWasChecked) {
  struct Case {
    ApiProtocol protocol;
    std::string key_env;
    std::vector<std::string> key_envs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ApiProtocol::OpenAiCompat, "NOPE_KEY", {}, "(checked env vars: [\"NOPE_KEY\"])"},
      {ApiProtocol::Anthropic, "", {}, "(checked env vars: [\"\"])"},
      {ApiProtocol::OpenAiCompat, "A_KEY", {"B_KEY", "C_KEY"}, "(checked env vars: [\"A_KEY\", \"B_KEY\", \"C_KEY\"])"},
      {ApiProtocol::OpenRouter,
       "NOPE_KEY",
       {},
       "OpenRouter requires a key \u2014 run `gax keys set openrouter` or connect your OpenRouter account in GaxHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_env);
    LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
    DirectCall call(server.url("/v1"));
    call.row = row_at("a", "acme", server.url("/v1"), c.protocol, c.key_env);
    std::get<source::RemoteApi>(call.row.source).api_key_envs = c.key_envs;
    auto r = call.run({});
    ASSERT_FALSE(r);
    const auto* failed = r.error().get_if<error::RemoteFailed>();
    ASSERT_NE(failed, nullptr) << r.error().message();
    EXPECT_NE(failed->message.find(c.want), std::string::npos) << failed->message;
    if (c.protocol != ApiProtocol::OpenRouter) {
      EXPECT_TRUE(failed->message.starts_with("no API keys available for endpoint " + server.url("/v1") + " "))
          << failed->message;
    }
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(HttpRemoteKeys, OpenRouterRowsTakeTheUsersKeyFromItsSources) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
  auto store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  auto env = env_from({});
  HttpRemoteSettings settings;
  settings.stream = false;
  settings.openrouter = std::make_shared<openrouter::Credentials>(
      env, std::make_shared<gax_secrets::SecretLookup>(
               gax_secrets::LookupSources{env, std::nullopt, gax_secrets::SecretStore(store), {}, {}}));
  DirectCall call(server.url("/v1"));
  // The row names another variable: the OpenRouter sources decide all the same.
  call.row = row_at("openrouter/x", "openrouter", server.url("/v1"), ApiProtocol::OpenRouter, "TEST_KEY");

  auto none = call.run(settings);
  ASSERT_FALSE(none);
  const auto* failed = none.error().get_if<error::RemoteFailed>();
  ASSERT_NE(failed, nullptr) << none.error().message();
  EXPECT_EQ(failed->checked_env_vars, std::vector<std::string>{"OPENROUTER_API_KEY"});
  EXPECT_EQ(
      failed->message,
      "OpenRouter requires a key \u2014 run `gax keys set openrouter` or connect your OpenRouter account in GaxHost");
  EXPECT_TRUE(server.requests().empty());

  store->set("gax", "OPENROUTER_OAUTH_API_KEY", "oauth-key");
  ASSERT_TRUE(call.run(settings));
  store->set("gax", "OPENROUTER_API_KEY", "pasted-key");
  ASSERT_TRUE(call.run(settings));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer oauth-key");
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer pasted-key");
  EXPECT_EQ(settings.openrouter->credential_source(), CredentialSource::PastedKey);

  // Never to a plain http address that is not loopback.
  call.row = row_at("openrouter/x", "openrouter", "http://openrouter.example.com/api", ApiProtocol::OpenRouter);
  auto plain = call.run(settings);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("refusing to send the OpenRouter key: "), std::string::npos)
      << plain.error().message();
  remember_openrouter_credential_source(std::nullopt);
}

// The user's OpenRouter key, from an environment and a store in memory.
struct OpenRouterKeys {
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  HttpRemoteSettings settings;
  OpenRouterKeys() {
    settings.stream = false;
    settings.openrouter = std::make_shared<openrouter::Credentials>(
        env, std::make_shared<gax_secrets::SecretLookup>(
                 gax_secrets::LookupSources{env, std::nullopt, gax_secrets::SecretStore(store), {}, {}}));
  }
  ~OpenRouterKeys() { remember_openrouter_credential_source(std::nullopt); }
};

// A generation whose first attempt meets a 503 reads the keychain once for both of its attempts,
// whichever of the key's places holds it; a key changed there is what the next generation sends.
TEST(HttpRemoteKeys, OpenRouterKeyIsReadOncePerGenerationWhateverItsAttempts) {
  std::atomic<int> calls{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    return calls++ % 2 == 0 ? json_reply(503, R"({"error":{"message":"busy"}})") : json_reply(200, kChatReply);
  });
  OpenRouterKeys keys;
  DirectCall call(server.url("/api"));
  call.row = row_at("openrouter/x", "openrouter", server.url("/api"), ApiProtocol::OpenRouter);

  keys.store->set("gax", "OPENROUTER_OAUTH_API_KEY", "oauth-key");
  ASSERT_TRUE(call.run(keys.settings));
  EXPECT_EQ(keys.store->lookups(), 1) << "the pasted key's place and the OAuth key's in one read";

  keys.store->set("gax", "OPENROUTER_API_KEY", "pasted-key");
  ASSERT_TRUE(call.run(keys.settings));
  EXPECT_EQ(keys.store->lookups(), 2);

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(sent[i].header("Authorization").value_or(""), i < 2 ? "Bearer oauth-key" : "Bearer pasted-key") << i;
  EXPECT_EQ(call.notices.size(), 2u) << "each generation retried once";
}

TEST(HttpRemoteKeys, OpenRouterOutcomesAreCountedUnderTheKeysSource) {
  std::atomic<int> calls{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    // The second generation meets a rate limit on each of its three attempts.
    const int n = calls++;
    return n >= 1 && n <= 3 ? json_reply(429, R"({"error":{"message":"slow down"}})") : json_reply(200, kChatReply);
  });
  OpenRouterKeys keys;
  keys.env->set("OPENROUTER_API_KEY", "sk-or-env");
  DirectCall call(server.url("/api"));
  call.row = row_at("openrouter/x", "openrouter", server.url("/api"), ApiProtocol::OpenRouter);
  // The pool knows no variable of its own: the OpenRouter key is never looked up through it.
  call.pool = std::make_shared<gax_secrets::KeyPool>([](const std::string&) { return std::nullopt; }, call.clock);

  ASSERT_TRUE(call.run(keys.settings));
  auto limited = call.run(keys.settings);
  ASSERT_FALSE(limited);
  const auto* limited_failure = limited.error().get_if<error::TransientRemote>();
  ASSERT_NE(limited_failure, nullptr) << limited.error().message();
  EXPECT_EQ(limited_failure->message, "OpenRouter upstream failed after 3 attempts");
  EXPECT_EQ(limited_failure->status, std::optional<std::uint16_t>(429));
  auto stats = call.pool->stats(server.url("/api"));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].env_var, "OPENROUTER_API_KEY:env");
  EXPECT_EQ(stats[0].total_requests, 2u);
  EXPECT_EQ(stats[0].successes, 1u);
  EXPECT_EQ(stats[0].rate_limits, 1u);
  EXPECT_EQ(stats[0].failures, 0u);
  EXPECT_EQ(stats[0].in_flight, 0u);
  EXPECT_EQ(stats[0].total_input_tokens, 30u);
  EXPECT_EQ(stats[0].total_output_tokens, 8u);
  // The rate limit is counted when the attempts are spent, after the 3 s and 6 s waits.
  EXPECT_EQ(stats[0].last_rate_limit_at, 1704067209u);
  EXPECT_EQ(stats[0].last_success_at, 1704067200u);
  EXPECT_EQ(call.pool->lease(server.url("/api")), std::nullopt) << "the user's key is never handed out by the pool";

  // A key pasted into the store has a line of its own; no value reaches the statistics.
  keys.env->unset("OPENROUTER_API_KEY");
  keys.store->set("gax", "OPENROUTER_API_KEY", "sk-or-pasted");
  ASSERT_TRUE(call.run(keys.settings));
  stats = call.pool->stats(server.url("/api"));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].env_var, "OPENROUTER_API_KEY:pasted");
  EXPECT_EQ(stats[1].total_requests, 1u);
  EXPECT_EQ(stats[1].successes, 1u);
  gax_testing::TempDir dir;
  ASSERT_TRUE(call.pool->save_stats(dir / "key_pool_stats.json"));
  const std::string saved = gax_testing::read_file(dir / "key_pool_stats.json");
  EXPECT_NE(saved.find("\"env_var\": \"OPENROUTER_API_KEY:env\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"env_var\": \"OPENROUTER_API_KEY:pasted\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-or-"), std::string::npos) << saved;
}

// A failed reply of each status is booked alike for every protocol: the fallback reason and the
// outcome class come from the status the error carries beside its text, whatever words the
// protocol's text puts around it ("Bedrock returned 429 …"; OpenRouter's texts, which name no
// status after its retries or for a gone model). The body is the protocol's error object with a
// neutral message.
TEST(HttpRemoteVerdicts, EachStatusIsBookedAlikeForEveryProtocol) {
  using FC = FailureClass;
  using FR = FallbackReason;
  const FailureBooking infrastructure{FR::Other, FC::Infrastructure, 0.5, false};
  const FailureBooking timeout{FR::Timeout, FC::Infrastructure, 0.5, false};
  // Refused keys end at once as the account's rejection, charged to no model.
  const FailureBooking refused{FR::AuthRejected, std::nullopt, 0.5, false};
  const std::vector<std::pair<int, FailureBooking>> statuses = {
      {400, {FR::Other, FC::CallerError, 0.5, false}},
      {401, refused},
      {403, refused},
      {404, {FR::Other, FC::ModelFault, 0.4, false}},
      {408, timeout},
      {429, {FR::RateLimited, FC::RateLimit, 0.05, true}},
      {500, infrastructure},
      {502, infrastructure},
      {503, infrastructure},
      {504, timeout},
  };
  const std::string neutral = "The request could not be served.";
  const std::vector<std::pair<ApiProtocol, std::string>> protocols = {
      {ApiProtocol::OpenAiCompat, R"({"error":{"message":")" + neutral + R"("}})"},
      {ApiProtocol::OpenRouter, R"({"error":{"message":")" + neutral + R"("}})"},
      {ApiProtocol::OpenAiResponses, R"({"error":{"message":")" + neutral + R"("}})"},
      {ApiProtocol::Anthropic, R"({"type":"error","error":{"message":")" + neutral + R"("}})"},
      {ApiProtocol::Google, R"({"error":{"message":")" + neutral + R"("}})"},
      {ApiProtocol::AzureOpenAi, R"({"error":{"message":")" + neutral + R"("}})"},
      {ApiProtocol::VertexAi, R"([{"error":{"message":")" + neutral + R"("}}])"},
      {ApiProtocol::Bedrock, R"({"message":")" + neutral + R"("})"},
  };
  for (const auto& [protocol, body] : protocols) {
    const bool bedrock = protocol == ApiProtocol::Bedrock;
    for (const auto& [status, booked] : statuses) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(remote_provider_name(protocol)) + " " + std::to_string(status) +
                     (stream ? " streamed" : " whole"));
        LoopbackHttpServer server([&, status = status](const HttpRequest&) { return json_reply(status, body); });
        DirectCall call(server.url("/v1"));
        call.row = row_at("a", "acme", bedrock ? "us-east-1" : server.url("/v1"), protocol);
        call.handler = &protocol::handler_for(protocol);
        if (bedrock) call.env = {{"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", "aws-SECRET-key"}};
        HttpRemoteSettings settings;
        settings.stream = stream;
        settings.max_attempts = 2;
        settings.backoff_unit = std::chrono::milliseconds(0);
        settings.bedrock_base = server.url("");
        auto r = call.run(settings);
        ASSERT_FALSE(r);
        FailureBooking want = booked;
        // Bedrock's refusals keep the service's own text (no account rejection): charged as
        // infrastructure, which costs the model nothing either.
        if (bedrock && (status == 401 || status == 403)) want.outcome = FC::Infrastructure;
        const FailureBooking got = booking_of(r.error());
        EXPECT_EQ(got.reason, want.reason) << r.error().message();
        EXPECT_EQ(got.outcome, want.outcome) << r.error().message();
        EXPECT_EQ(got.quality, want.quality) << r.error().message();
        EXPECT_EQ(got.rate_limited, want.rate_limited) << r.error().message();
      }
    }
  }
}

// A failure told by a stream's error event (a 200 reply) is booked as the same failure's whole
// reply, and each by one status: the one its codes and the status beside them stand for by one
// rule (the finest sign decides: a code of a failure of its own, then a status the error object
// gives as its code, then the reply's, then a broad category). Each (protocol, code) goes through
// the engine and the HTTP back-end against a loopback server twice, as a whole reply and as an
// event partway through a stream; the fallback reason, whether the model is charged and its class,
// its quality after, its rate limit, the key pool's rest and the breaker's count must agree, and be
// that status's, also where the whole reply's status says another.
struct Booked {
  FallbackReason reason = FallbackReason::Other;
  std::optional<FailureClass> outcome;  // none: not charged to the model (an account's rejection)
  double quality = 0.5;                 // the model's after the failure
  bool rate_limited = false;
  bool key_rested = false;    // the key pool rests the key
  std::uint32_t breaker = 0;  // failures the model's circuit breaker counts
  friend bool operator==(const Booked&, const Booked&) = default;
};

TEST_F(HttpEngine, AStreamsErrorIsBookedAsItsWholeReply) {
  using FC = FailureClass;
  using FR = FallbackReason;
  // A client error other than a rate limit counts twice on the breaker; an account's rejection not
  // at all.
  const auto by_status = [](int status) -> Booked {
    switch (status) {
      case 400: return {FR::Other, FC::CallerError, 0.5, false, false, 2};
      case 401:
      case 403: return {FR::AuthRejected, std::nullopt, 0.5, false, false, 0};
      case 402: return {FR::PaymentRequired, std::nullopt, 0.5, false, false, 0};
      case 404:
      case 413: return {FR::Other, FC::ModelFault, 0.4, false, false, 2};
      case 408: return {FR::Timeout, FC::Infrastructure, 0.5, false, false, 2};
      case 504: return {FR::Timeout, FC::Infrastructure, 0.5, false, false, 1};
      case 429: return {FR::RateLimited, FC::RateLimit, 0.05, true, true, 1};
      default: return {FR::Other, FC::Infrastructure, 0.5, false, false, 1};
    }
  };
  const std::string m = "The request could not be served.";
  // The protocol's error object of a whole reply, and the same failure as its stream tells it
  // after a first piece of text.
  struct Row {
    std::string name;
    ApiProtocol protocol;
    int status;  // the whole reply's
    std::string whole;
    std::string streamed;
    int booked_as = 0;  // the status its verdicts read, where its codes refine the reply's
  };
  const std::string chat_text = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  // An OpenAI-style error object, the same in the whole reply and in the stream's data line.
  const auto chat_object = [&](std::string name, ApiProtocol protocol, int status, std::string object,
                               int booked_as = 0) {
    return Row{std::move(name), protocol, status, object, chat_text + "data: " + object + "\n\n", booked_as};
  };
  const auto chat = [&](std::string type, std::string code, int status, int booked_as = 0) {
    const std::string object = R"({"error":{"type":")" + type + R"(","code":)" +
                               (code.empty() ? std::string("null") : "\"" + code + "\"") + R"(,"message":")" + m +
                               R"("}})";
    return chat_object("chat " + std::to_string(status) + " " + type + " " + code, ApiProtocol::OpenAiCompat, status,
                       object, booked_as);
  };
  const std::string responses_text = "event: response.output_text.delta\ndata: {\"delta\":\"Hi\"}\n\n";
  const auto responses_failed = [&](std::string code, int status, int booked_as = 0) {
    return Row{"Responses response.failed " + std::to_string(status) + " " + code,
               ApiProtocol::OpenAiResponses,
               status,
               R"({"error":{"type":"invalid_request_error","code":")" + code + R"(","message":")" + m + R"("}})",
               responses_text +
                   "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\","
                   "\"error\":{\"code\":\"" +
                   code + "\",\"message\":\"" + m + "\"}}}\n\n",
               booked_as};
  };
  const auto responses_error = [&](std::string code, int status) {
    return Row{"Responses error " + code, ApiProtocol::OpenAiResponses, status,
               R"({"error":{"type":"invalid_request_error","code":")" + code + R"(","message":")" + m + R"("}})",
               responses_text + "event: error\ndata: {\"type\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + m +
                   "\",\"param\":null}\n\n"};
  };
  const auto anthropic = [&](std::string type, int status, int booked_as = 0) {
    const std::string object = R"({"type":"error","error":{"type":")" + type + R"(","message":")" + m + R"("}})";
    return Row{"Anthropic " + std::to_string(status) + " " + type,
               ApiProtocol::Anthropic,
               status,
               object,
               "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}"
               "\n\nevent: error\ndata: " +
                   object + "\n\n",
               booked_as};
  };
  // Google streams nothing here; an event stream it answers with tells its error in a data line.
  // The whole reply holds the status's number beside its name, the event the name alone (or, where
  // `numbered`, the number too).
  const auto google = [&](std::string name, int status, int booked_as = 0, bool numbered = false) {
    const std::string number = R"("code":)" + std::to_string(status) + ",";
    return Row{"Google " + std::to_string(status) + " " + name,
               ApiProtocol::Google,
               status,
               R"({"error":{)" + number + R"("message":")" + m + R"(","status":")" + name + R"("}})",
               "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\n\ndata: {\"error\":{" +
                   (numbered ? number : std::string()) + "\"message\":\"" + m + "\",\"status\":\"" + name + "\"}}\n\n",
               booked_as};
  };
  const auto openrouter = [&](int status, int code = 0) {
    const std::string object =
        R"({"error":{"code":)" + std::to_string(code ? code : status) + R"(,"message":")" + m + R"("}})";
    return chat_object("OpenRouter " + std::to_string(status) + " " + std::to_string(code), ApiProtocol::OpenRouter,
                       status, object, code);
  };
  const auto azure = [&](int status, std::string code, int booked_as = 0) {
    return chat_object("Azure " + std::to_string(status) + " " + code, ApiProtocol::AzureOpenAi, status,
                       R"({"error":{"code":")" + code + R"(","message":")" + m + R"("}})", booked_as);
  };
  const std::vector<Row> table = {
      chat("invalid_request_error", "", 400),
      chat("invalid_request_error", "invalid_api_key", 401),
      chat("invalid_request_error", "model_not_found", 404),
      chat("requests", "rate_limit_exceeded", 429),
      chat("insufficient_quota", "insufficient_quota", 429),
      chat("server_error", "server_error", 500),
      responses_failed("invalid_prompt", 400),
      responses_failed("rate_limit_exceeded", 429),
      responses_failed("server_error", 500),
      responses_error("invalid_request_error", 400),
      responses_error("invalid_api_key", 401),
      anthropic("invalid_request_error", 400),
      anthropic("authentication_error", 401),
      anthropic("billing_error", 402),
      anthropic("permission_error", 403),
      anthropic("not_found_error", 404),
      anthropic("request_too_large", 413),
      anthropic("rate_limit_error", 429),
      anthropic("api_error", 500),
      anthropic("timeout_error", 504),
      anthropic("overloaded_error", 529),
      google("INVALID_ARGUMENT", 400),
      google("FAILED_PRECONDITION", 400),
      google("UNAUTHENTICATED", 401),
      google("PERMISSION_DENIED", 403),
      google("NOT_FOUND", 404),
      google("RESOURCE_EXHAUSTED", 429),
      google("INTERNAL", 500),
      google("UNAVAILABLE", 503),
      google("DEADLINE_EXCEEDED", 504),
      openrouter(400),
      openrouter(401),
      openrouter(402),
      openrouter(403),
      openrouter(404),
      openrouter(408),
      openrouter(429),
      openrouter(502),
      openrouter(503),
      // The status as the error's code, a number or its text, as Azure and the local servers
      // (vLLM and the like, reached as OpenAI-style rows) write it.
      chat_object("chat code 429", ApiProtocol::OpenAiCompat, 429,
                  R"({"error":{"code":429,"message":")" + m + R"(","type":"RateLimitError"}})"),
      chat_object("chat code \"429\"", ApiProtocol::OpenAiCompat, 429,
                  R"({"error":{"code":"429","message":")" + m + R"("}})"),
      chat_object(
          "chat code 400", ApiProtocol::OpenAiCompat, 400,
          R"({"error":{"object":"error","message":")" + m + R"(","type":"BadRequestError","param":null,"code":400}})"),
      chat_object("chat code 500", ApiProtocol::OpenAiCompat, 500,
                  R"({"error":{"message":")" + m + R"(","type":"InternalServerError","code":500}})"),
      azure(429, "429"),
      azure(401, "401"),
      azure(404, "DeploymentNotFound"),
      // A local server's error object at the top level of the event, as its whole replies hold it.
      chat_object("chat top-level 400", ApiProtocol::OpenAiCompat, 400,
                  R"({"object":"error","message":")" + m + R"(","type":"BadRequestError","param":null,"code":400})"),
      chat_object("chat top-level 429", ApiProtocol::OpenAiCompat, 429,
                  R"({"object":"error","message":")" + m + R"(","type":"RateLimitError","code":429})"),
      responses_error("429", 429),
      // A code and a reply's status that disagree: the finer decides, whole and streamed alike.
      chat("requests", "rate_limit_exceeded", 400, 429),
      chat("insufficient_quota", "insufficient_quota", 503, 429),
      chat("invalid_request_error", "model_not_found", 500, 404),
      chat_object("chat 500 invalid_request_error code 500", ApiProtocol::OpenAiCompat, 500,
                  R"({"error":{"type":"invalid_request_error","code":500,"message":")" + m + R"("}})"),
      responses_failed("rate_limit_exceeded", 400, 429),
      responses_failed("invalid_prompt", 500, 400),
      anthropic("rate_limit_error", 500, 429),
      anthropic("overloaded_error", 400, 529),
      google("RESOURCE_EXHAUSTED", 503, 429),
      google("RESOURCE_EXHAUSTED", 503, 429, true),
      google("INVALID_ARGUMENT", 500, 400, true),
      openrouter(400, 429),
      openrouter(502, 404),
      azure(500, "DeploymentNotFound", 404),
  };
  LoopbackHttpServer good([](const HttpRequest&) { return json_reply(200, kChatReply); });
  settings.max_attempts = 2;
  const auto booked = [&](const Row& row, bool streamed) {
    LoopbackHttpServer server([&](const HttpRequest&) {
      return streamed ? event_stream(row.streamed, 7) : json_reply(row.status, row.whole);
    });
    const std::string endpoint = server.url("/v1");
    pool = std::make_shared<gax_secrets::KeyPool>(
        [this](const std::string& n) -> std::optional<std::string> {
          auto it = env.find(n);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        gax_testing::ManualClock::make());
    settings.stream = streamed;
    rows = {row_at("a", "acme", endpoint, row.protocol),
            row_at("b", "other", good.url("/v1"), ApiProtocol::OpenAiCompat)};
    chain = {"a", "b"};
    make();
    Booked b;
    auto r = run(ask("q"));
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      EXPECT_EQ(r->model_used, "b");
      if (r->fallbacks.size() == 1) b.reason = r->fallbacks[0].reason;
      EXPECT_EQ(r->fallbacks.size(), 1u);
    }
    const ModelProfile* profile = engine->tracker().profile("a");
    const bool charged = profile && profile->fail_count > 0;
    if (profile) b.quality = profile->ema_quality;
    b.rate_limited = engine->tracker().rate_limited_models().contains("a");
    const auto stats = pool->stats(endpoint);
    b.key_rested = stats.size() == 1 && stats[0].rate_limits == 1;
    {
      std::lock_guard lock(engine->breakers()->mutex);
      const CircuitBreaker* breaker = engine->breakers()->registry.find("a");
      b.breaker = breaker ? breaker->failures : 0;
    }
    // The class the engine charges the model with, from the back-end's failure itself.
    DirectCall call(endpoint);
    call.row = rows[0];
    call.handler = &protocol::handler_for(row.protocol);
    HttpRemoteSettings direct;
    direct.stream = streamed;
    direct.max_attempts = 2;
    direct.backoff_unit = std::chrono::milliseconds(0);
    auto failed = call.run(direct);
    EXPECT_FALSE(failed);
    if (!failed) {
      b.outcome = booking_of(failed.error()).outcome;
      EXPECT_EQ(b.outcome.has_value(), charged) << failed.error().message();
    }
    return b;
  };
  const auto show = [](const Booked& b) {
    return "{reason " + std::to_string(static_cast<int>(b.reason)) + ", class " +
           (b.outcome ? std::to_string(static_cast<int>(*b.outcome)) : std::string("none")) + ", quality " +
           std::to_string(b.quality) + ", rate limited " + std::to_string(b.rate_limited) + ", key rested " +
           std::to_string(b.key_rested) + ", breaker " + std::to_string(b.breaker) + "}";
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Booked whole = booked(row, false);
    const Booked streamed = booked(row, true);
    EXPECT_EQ(streamed, whole) << "streamed " << show(streamed) << ", whole " << show(whole);
    EXPECT_EQ(whole, by_status(row.booked_as ? row.booked_as : row.status)) << show(whole);
  }
}

TEST(HttpRemoteRetries, OpenRouterFinalStatusesTakeOpenRoutersTexts) {
  const std::string gone = "OpenRouter model 'gpt-x' is no longer available on OpenRouter";
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool transient = false;  // retried, ending as a transient failure that keeps the status
    int booked_as = 0;       // the status its verdicts read, where its code refines the reply's
  };
  const std::string spent = "OpenRouter upstream failed after 3 attempts";
  const std::vector<Case> cases = {
      {404, R"({"error":{"code":404,"message":"Not Found"}})", gone},
      {400, R"({"error":{"code":"model_not_found","message":"No endpoints found for gpt-x."}})", gone, false, 404},
      {400, R"({"error":{"code":400,"message":"No endpoints found for gpt-x."}})",
       "OpenRouter request failed with HTTP 400 Bad Request (No endpoints found for gpt-x.)"},
      {400, R"({"error":{"message":"temperature out of range"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (temperature out of range)"},
      {422, "unprocessable", "OpenRouter request failed with HTTP 422 Unprocessable Entity"},
      // Rate limits and upstream failures are retried; when the attempts are spent, OpenRouter's
      // text says so.
      {429, "slow down", spent, true},
      {500, "upstream broke", spent, true},
      {502, "upstream broke", spent, true},
      {503, "upstream broke", spent, true},
      {529, "upstream broke", spent, true},
  };
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + (stream ? " streamed" : " whole"));
      LoopbackHttpServer server([&](const HttpRequest&) { return json_reply(c.status, c.body); });
      DirectCall call(server.url("/api"));
      call.row = row_at("openrouter/x", "openrouter", server.url("/api"), ApiProtocol::OpenRouter);
      HttpRemoteSettings settings;
      settings.stream = stream;
      settings.max_attempts = 3;
      auto r = call.run(settings);
      ASSERT_FALSE(r);
      const auto booked = std::optional<std::uint16_t>(c.booked_as ? c.booked_as : c.status);
      if (c.transient) {
        const auto* transient = r.error().get_if<error::TransientRemote>();
        ASSERT_NE(transient, nullptr) << r.error().message();
        EXPECT_EQ(transient->message, c.want);
        EXPECT_EQ(transient->status, booked);
      } else {
        const auto* failed = r.error().get_if<error::InferenceFailed>();
        ASSERT_NE(failed, nullptr) << r.error().message();
        EXPECT_EQ(failed->text, c.want);
        EXPECT_EQ(failed->status, booked);
      }
      EXPECT_EQ(server.requests().size(), c.transient ? 3u : 1u);
    }
  }
  // Another provider's 404 keeps the common text.
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(404, "no such model"); });
  DirectCall call(server.url("/v1"));
  HttpRemoteSettings settings;
  settings.stream = false;
  auto r = call.run(settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("OpenRouter"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("API returned 404 Not Found: a reply of 13 bytes"), std::string::npos)
      << r.error().message();
}

// Each failed reply's text marks where the service's message begins: what comes before it (this
// system's words, the status, the service's code) is all a verdict reads.
TEST(HttpRemoteRetries, AFailedReplysTextMarksWhereTheServicesMessageBegins) {
  const std::string said = "upstream answered 401 Unauthorized: timed out, rate limit, 503";
  struct Case {
    ApiProtocol protocol;
    int status;
    std::string body;
    std::string own;  // the failure's own words
  };
  const std::vector<Case> cases = {
      {ApiProtocol::OpenAiCompat, 400, R"({"error":{"type":"invalid_request_error","message":")" + said + R"("}})",
       "inference failed: API returned 400 Bad Request: invalid_request_error: "},
      {ApiProtocol::OpenAiCompat, 400, R"({"error":")" + said + R"("})",
       "inference failed: API returned 400 Bad Request: "},
      {ApiProtocol::Anthropic, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":")" + said + R"("}})",
       "inference failed: API returned 400 Bad Request: invalid_request_error: "},
      {ApiProtocol::Google, 400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":")" + said + R"("}})",
       "inference failed: API returned 400 Bad Request: INVALID_ARGUMENT (400): "},
      {ApiProtocol::OpenRouter, 400, R"({"error":{"code":400,"message":")" + said + R"("}})",
       "inference failed: OpenRouter request failed with HTTP 400 Bad Request ("},
      // Retried, then the transient failure of the last attempt keeps the mark.
      {ApiProtocol::OpenAiCompat, 502, R"({"error":{"type":"server_error","message":")" + said + R"("}})",
       "transient remote failure after retries (status=Some(502)): API returned 502 Bad Gateway: server_error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    LoopbackHttpServer server([&](const HttpRequest&) { return json_reply(c.status, c.body); });
    DirectCall call(server.url("/v1"));
    call.row = row_at("a", "acme", server.url("/v1"), c.protocol);
    auto r = call.run_unstreamed(2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(said), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().own_words(), c.own) << r.error().message();
  }
}

TEST(HttpRemoteRetries, RefusedKeyOrAccountIsRejectedWithoutRetry) {
  struct Case {
    int status;
    ApiProtocol protocol;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, ApiProtocol::OpenAiCompat, "provider rejected the API key \u2014 check the configured credential"},
      {402, ApiProtocol::OpenAiCompat, "provider account is out of credits or over quota"},
      {403, ApiProtocol::OpenRouter, "OpenRouter key rejected \u2014 re-add it with `gax keys set openrouter`"},
      {402, ApiProtocol::OpenRouter, "OpenRouter account is out of credits \u2014 add credits in OpenRouter and retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackHttpServer server(
        [&](const HttpRequest&) { return json_reply(c.status, "{\"error\":\"sk-live-SECRET-123\"}"); });
    DirectCall call(server.url("/v1"));
    call.row = row_at("a", "acme", server.url("/v1"), c.protocol);
    auto r = call.run_unstreamed(3);
    ASSERT_FALSE(r);
    const auto* rejected = r.error().get_if<error::AccountRejected>();
    ASSERT_NE(rejected, nullptr) << r.error().message();
    EXPECT_EQ(rejected->status, c.status);
    EXPECT_EQ(rejected->provider, "acme");
    EXPECT_EQ(rejected->message, c.message);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(call.notices.empty());
  }
}

TEST(HttpRemoteRetries, TransientStatusesAreRetriedWithNoticeAndWait) {
  struct Case {
    std::vector<int> statuses;  // one per request; the last one answers
    std::uint32_t attempts;
    bool served;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {{503, 200}, 2, true, 2},       // retried, then served
      {{502, 529, 200}, 3, true, 3},  // each transient status retried
      {{429, 500, 200}, 3, true, 3},  // rate limits and internal errors too
      {{503, 503}, 2, false, 2},      // attempts spent: the last status is the error
      {{504, 200}, 3, false, 1},      // a gateway time-out is final
      {{400, 200}, 3, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    std::atomic<std::size_t> n{0};
    LoopbackHttpServer server([&](const HttpRequest&) {
      const int status = c.statuses[std::min(n++, c.statuses.size() - 1)];
      return status == 200 ? json_reply(200, kChatReply) : json_reply(status, "status " + std::to_string(status));
    });
    DirectCall call(server.url("/v1"));
    auto r = call.run_unstreamed(c.attempts);
    EXPECT_EQ(r.has_value(), c.served) << (r ? r->text : r.error().message());
    EXPECT_EQ(server.requests().size(), c.requests);
    // The row's id, the cause, a wait of 3 s times the attempt that failed, the attempt that follows.
    std::vector<InferenceRetryProgress> want;
    for (std::uint32_t n = 1; n < c.requests; ++n) want.push_back({"a", "http_status", 3000u * n, n + 1});
    EXPECT_EQ(call.notices, want);
    if (!r) {
      const int last = c.statuses[c.requests - 1];
      EXPECT_NE(r.error().message().find("API returned " + gax_http::status_text(last) + ": a reply of 10 bytes"),
                std::string::npos)
          << r.error().message();
      // Spent attempts on a transient status end as a transient failure that keeps the status.
      const auto* transient = r.error().get_if<error::TransientRemote>();
      EXPECT_EQ(transient != nullptr, last == 503) << r.error().message();
      if (transient) {
        EXPECT_EQ(transient->status, std::optional<std::uint16_t>(last));
      }
    }
  }
}

TEST(HttpRemoteRetries, AnUnreachableServerIsRetriedThenReported) {
  std::string url;
  {
    LoopbackHttpServer gone([](const HttpRequest&) { return json_reply(200, kChatReply); });
    url = gone.url("/v1");
  }
  DirectCall call(url);
  HttpRemoteSettings settings;
  settings.max_attempts = 2;
  auto r = call.run(settings);
  ASSERT_FALSE(r);
  // A connection failure is worth another attempt; the last one's failure is reported as transient.
  const auto* transient = r.error().get_if<error::TransientRemote>();
  ASSERT_NE(transient, nullptr) << r.error().message();
  EXPECT_FALSE(transient->status.has_value());
  EXPECT_TRUE(transient->message.starts_with("HTTP error: ")) << transient->message;
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(call.notices, (std::vector<InferenceRetryProgress>{{"a", "transport", 3000, 2}}));
}

// ----- Phase bounds and the caller's deadline ---------------------------------------------------

// A provider that holds its reply: before the head, or after the head and part of the body.
HttpReply held(bool before_headers) {
  HttpReply r = json_reply(200, kChatReply);
  if (before_headers)
    r.stall_before_headers = true;
  else
    r.stall_after_headers = true;
  return r;
}

TEST(HttpRemotePhases, WithoutADeadlineEachPhaseIsCutAfter300sAndRetried) {
  struct Case {
    bool before_headers;
    RequestPhase phase;
    std::string text;
  };
  const Case cases[] = {
      {true, RequestPhase::head, "provider request timed out after 300s (no caller deadline armed)"},
      {false, RequestPhase::body, "response body read timed out after 300s (no caller deadline armed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LoopbackHttpServer server([&](const HttpRequest&) { return held(c.before_headers); });
    DirectCall call(server.url("/v1"));
    HttpRemoteSettings settings;
    settings.stream = false;
    auto pending = std::async(std::launch::async, [&] { return call.run(settings); });
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(gax_testing::eventually([&] { return server.requests().size() >= static_cast<std::size_t>(attempt); },
                                          std::chrono::seconds(20)));
      // Just short of the bound the attempt still waits; at the bound it is cut.
      ASSERT_TRUE(call.advance_in_phase(c.phase, attempt, std::chrono::seconds(300) - std::chrono::milliseconds(200)));
      ASSERT_TRUE(gax_testing::eventually([&] { return call.clock->sleepers() > 0; }, std::chrono::seconds(20)));
      EXPECT_EQ(call.notices.size(), static_cast<std::size_t>(attempt - 1));
      call.clock->advance(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    const auto* transient = r.error().get_if<error::TransientRemote>();
    ASSERT_NE(transient, nullptr) << r.error().message();
    EXPECT_EQ(transient->message, c.text);
    EXPECT_FALSE(transient->status.has_value());
    EXPECT_EQ(server.requests().size(), 3u);
    const std::vector<InferenceRetryProgress> want = {{"a", "transport", 3000, 2}, {"a", "transport", 6000, 3}};
    EXPECT_EQ(call.notices, want);
    server.stop();
  }
}

// A provider that starts an event stream, holds it, and once told sends a long burst of events on
// the same connection: what a transfer whose body phase was cut meanwhile is still handed before
// it stops.
class BurstingProvider {
 public:
  BurstingProvider() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("bursting provider: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BurstingProvider() {
    burst();
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void burst() {
    {
      std::lock_guard lock(m_);
      go_ = true;
    }
    cv_.notify_all();
  }
  // The client hung up after the burst.
  bool ended() const { return ended_.load(); }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30'000) == 1;
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string chunk(std::string_view data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
  }
  void serve() {
    if (!readable(listener_)) return;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The request's head and body (its Content-Length).
    std::string in;
    char buf[4096];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        const std::size_t body = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + body) break;
      }
      const ssize_t n = readable(c) ? ::read(c, buf, sizeof buf) : -1;
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"more text \"}}]}\n\n";
    send_all(c,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(event));
    {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return go_; });
    }
    std::string events;
    while (events.size() < 16'384) events += event;
    for (int i = 0; i < 64; ++i)
      if (!send_all(c, chunk(events))) break;
    // Until the client hangs up.
    while (readable(c) && ::read(c, buf, sizeof buf) > 0) {
    }
    ended_ = true;
    ::close(c);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(HttpRemotePhases, ABodyCutWhileTheStreamFlowsLeavesTheSinkWhatItWrites) {
  // The cut returns at once while the transfer, on the blocking pool, still hands its sink the
  // chunks that arrive before it stops; the attempt's state is gone by then. Freed memory is
  // overwritten meanwhile, so that a sink writing through a freed state corrupts the heap for all
  // to see instead of passing unnoticed.
  struct PerturbFreedMemory {
    PerturbFreedMemory() { ::mallopt(M_PERTURB, 0xa5); }
    ~PerturbFreedMemory() { ::mallopt(M_PERTURB, 0); }
  } perturb;
  BurstingProvider provider;
  DirectCall call(provider.url());
  HttpRemoteSettings settings;
  settings.max_attempts = 1;
  auto pending = std::async(std::launch::async, [&] { return call.run(settings); });
  ASSERT_TRUE(call.advance_in_phase(RequestPhase::body, 1, std::chrono::seconds(300)));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  const auto* transient = r.error().get_if<error::TransientRemote>();
  ASSERT_NE(transient, nullptr) << r.error().message();
  EXPECT_EQ(transient->message, "response body read timed out after 300s (no caller deadline armed)");
  provider.burst();
  // The transfer stops and hangs up; the sink wrote into state of its own meanwhile.
  EXPECT_TRUE(gax_testing::eventually([&] { return provider.ended(); }, std::chrono::seconds(30)));
}

TEST(HttpRemotePhases, AnElapsedDeadlineEndsTheRequestWithoutRetry) {
  struct Case {
    bool before_headers;
    RequestPhase phase;
    std::string last_attempt;
  };
  const Case cases[] = {
      {true, RequestPhase::head, "provider request was still in flight when the deadline elapsed"},
      {false, RequestPhase::body, "response body read was still in flight when the deadline elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_attempt);
    LoopbackHttpServer server([&](const HttpRequest&) { return held(c.before_headers); });
    DirectCall call(server.url("/v1"));
    call.deadline = std::make_shared<RemoteDeadlineCell>();
    // A deadline longer than the phase bound replaces it: the request still waits at 300 s.
    call.deadline->arm(400'000, call.clock->monotonic_now());
    HttpRemoteSettings settings;
    settings.stream = false;
    auto pending = std::async(std::launch::async, [&] { return call.run(settings); });
    ASSERT_TRUE(gax_testing::eventually([&] { return server.requests().size() >= 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(call.advance_in_phase(c.phase, 1, std::chrono::seconds(300)));
    ASSERT_TRUE(gax_testing::eventually([&] { return call.clock->sleepers() > 0; }, std::chrono::seconds(20)));
    EXPECT_NE(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    call.clock->advance(std::chrono::seconds(100));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    const auto* exceeded = r.error().get_if<error::DeadlineExceeded>();
    ASSERT_NE(exceeded, nullptr) << r.error().message();
    EXPECT_EQ(exceeded->last_attempt, c.last_attempt);
    EXPECT_EQ(exceeded->deadline_ms, 400'000u);
    EXPECT_EQ(exceeded->elapsed_ms, 400'000u);
    EXPECT_TRUE(call.notices.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    server.stop();
  }
}

TEST(HttpRemotePhases, ADeadlineArmedInFlightIsHonouredAtTheNextSlice) {
  LoopbackHttpServer server([&](const HttpRequest&) { return held(true); });
  DirectCall call(server.url("/v1"));
  call.deadline = std::make_shared<RemoteDeadlineCell>();
  HttpRemoteSettings settings;
  settings.stream = false;
  auto pending = std::async(std::launch::async, [&] { return call.run(settings); });
  ASSERT_TRUE(call.advance_in_phase(RequestPhase::head, 1, std::chrono::seconds(10)));
  call.deadline->arm(5'000, call.clock->monotonic_now());
  ASSERT_TRUE(gax_testing::eventually([&] { return call.clock->sleepers() > 0; }, std::chrono::seconds(20)));
  call.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(gax_testing::eventually(
      [&] {
        return call.clock->sleepers() > 0 || pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(20)));
  call.clock->advance(kRemotePhaseSlice);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<error::DeadlineExceeded>()) << r.error().message();
  EXPECT_EQ(r.error().get_if<error::DeadlineExceeded>()->deadline_ms, 5'000u);
  server.stop();
}

TEST(HttpRemoteRetries, TheDeadlineGatesEachRetry) {
  struct Case {
    std::uint64_t budget_ms;  // armed when the request starts
    std::size_t requests;
    std::vector<InferenceRetryProgress> notices;
    bool exceeded;
  };
  const std::vector<Case> cases = {
      // 3 s of backoff and 5 s of margin do not fit in 7 s.
      {7'000, 1, {}, true},
      // Exactly backoff + 5 s is refused too.
      {8'000, 1, {}, true},
      // 9 s fit the first retry; after it 6 s remain, which cannot fit 6 s + 5 s.
      {9'000, 2, {{"a", "http_status", 3000, 2}}, true},
      {60'000, 3, {{"a", "http_status", 3000, 2}, {"a", "http_status", 6000, 3}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget_ms);
    LoopbackHttpServer server([](const HttpRequest&) { return json_reply(503, "busy"); });
    DirectCall call(server.url("/v1"));
    call.deadline = std::make_shared<RemoteDeadlineCell>();
    call.deadline->arm(c.budget_ms, call.clock->monotonic_now());
    HttpRemoteSettings settings;
    settings.stream = false;
    auto r = call.run(settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(call.notices, c.notices);
    const auto* exceeded = r.error().get_if<error::DeadlineExceeded>();
    EXPECT_EQ(exceeded != nullptr, c.exceeded) << r.error().message();
    if (exceeded) {
      EXPECT_EQ(exceeded->last_attempt, "remaining deadline cannot fit another retry attempt");
      EXPECT_EQ(exceeded->deadline_ms, c.budget_ms);
    } else {
      EXPECT_NE(r.error().message().find("API returned 503"), std::string::npos) << r.error().message();
    }
  }
}

TEST(HttpRemoteRecords, TheCallAndItsRequestAreRecorded) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, kChatReply); });
  struct Case {
    ApiProtocol protocol;
    const protocol::ProtocolHandler* handler;
    std::string provider_name;
  };
  const Case cases[] = {
      {ApiProtocol::OpenAiCompat, &protocol::openai_handler(), "openai"},
      {ApiProtocol::OpenRouter, &protocol::openrouter_handler(), "openrouter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider_name);
    gax_testing::LogCapture log(gax_base::log_target::inference);
    DirectCall call(server.url("/v1"));
    call.row = row_at("a", "acme", server.url("/v1"), c.protocol);
    call.row.name = "gpt-x";
    call.handler = c.handler;
    call.cache = true;
    HttpRemoteSettings settings;
    settings.stream = false;
    ASSERT_TRUE(call.run(settings));
    const std::string text = log.text();
    // Caching was asked for and the reply counts no cache reads or writes.
    EXPECT_NE(text.find("debug prompt caching requested but nothing was cached (read=0, write=0)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("model=gpt-x prompt_tokens=30\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info inference.remote_call model=gpt-x provider=acme gen_ai.operation.name=chat "
                        "gen_ai.request.model=gpt-x gen_ai.provider.name=" +
                        c.provider_name + " gen_ai.system=" + c.provider_name + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("debug protocol handler request: url=" + server.url("/v1/chat/completions") + " model=gpt-x"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
  }
}

TEST(HttpRemoteBedrock, OneAttemptBoundedBy300s) {
  struct Case {
    bool before_headers;
    RequestPhase phase;
  };
  for (const auto& c : {Case{true, RequestPhase::head}, Case{false, RequestPhase::body}}) {
    SCOPED_TRACE(c.before_headers);
    LoopbackHttpServer server([&](const HttpRequest&) { return held(c.before_headers); });
    DirectCall call(server.url(""));
    call.row = row_at("nova", "amazon", "us-east-1", ApiProtocol::Bedrock);
    call.handler = &protocol::bedrock_handler();
    call.env = {{"AWS_ACCESS_KEY_ID", "AKID7EST"}, {"AWS_SECRET_ACCESS_KEY", "aws-SECRET-key-42"}};
    // A caller's deadline does not stretch Bedrock's own bound.
    call.deadline = std::make_shared<RemoteDeadlineCell>();
    call.deadline->arm(3'600'000, call.clock->monotonic_now());
    HttpRemoteSettings settings;
    settings.bedrock_base = server.url("");
    auto pending = std::async(std::launch::async, [&] { return call.run(settings); });
    ASSERT_TRUE(call.advance_in_phase(c.phase, 1, std::chrono::seconds(300)));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "inference failed: Bedrock request timed out after 300s");
    EXPECT_TRUE(call.notices.empty());
    server.stop();
  }
}

// ----- Addresses ---------------------------------------------------------------------------------

TEST(RemoteRequestUrl, EachProtocolAddressesItsEndpoint) {
  struct Case {
    std::string endpoint;
    ApiProtocol protocol;
    std::optional<std::string> api_version;
    std::string model;
    std::string expect;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1", ApiProtocol::OpenAiCompat, {}, "m", "https://api.openai.com/v1/chat/completions"},
      {"https://gw.example/", ApiProtocol::OpenAiCompat, {}, "m", "https://gw.example/v1/chat/completions"},
      {"https://openrouter.ai/api/v1/chat/completions",
       ApiProtocol::OpenRouter,
       {},
       "m",
       "https://openrouter.ai/api/v1/chat/completions"},
      {"https://api.openai.com/v1", ApiProtocol::OpenAiResponses, {}, "m", "https://api.openai.com/v1/responses"},
      {"https://api.anthropic.com/v1/messages",
       ApiProtocol::Anthropic,
       {},
       "m",
       "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com", ApiProtocol::Anthropic, {}, "m", "https://api.anthropic.com/v1/messages"},
      {"https://generativelanguage.googleapis.com/v1beta",
       ApiProtocol::Google,
       {},
       "gemini/x",
       "https://generativelanguage.googleapis.com/v1beta/models/gemini%2Fx:generateContent"},
      {"https://res.openai.azure.com", ApiProtocol::AzureOpenAi, std::string("2025-01-01"), "dep",
       "https://res.openai.azure.com/openai/deployments/dep/chat/completions?api-version=2025-01-01"},
      {"https://api.openai.com/v1?key=abc", ApiProtocol::OpenAiCompat, {}, "m", ""},
      {"file:///etc", ApiProtocol::OpenAiCompat, {}, "m", ""},
      {"us-east-1",
       ApiProtocol::Bedrock,
       {},
       "m:1",
       "https://bedrock-runtime.us-east-1.amazonaws.com/model/m%3A1/converse"},
      {"evil.example/x", ApiProtocol::Bedrock, {}, "m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    source::RemoteApi api{c.endpoint, "K", {}, c.api_version, c.protocol};
    auto url = remote_request_url(api, c.model);
    if (c.expect.empty()) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(*url, c.expect);
    }
  }
}

// ----- Servers on this machine and request shaping ------------------------------------------------

namespace served {

const std::string kServerReply =
    R"({"id":"c-2","choices":[{"index":0,"message":{"role":"assistant","content":"served locally"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

}  // namespace served

// A row whose vllm-mlx server the user runs: the OpenAI-compatible protocol at the row's address,
// the served model's name, no key asked for.
TEST_F(HttpEngine, AUserRunVllmMlxServerIsSentTheOpenAiCompatibleRequest) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, served::kServerReply); });
    settings.stream = stream;
    env.clear();  // no key variable at all
    auto row = remote_row("vllm/qwen3", "vllm-mlx");
    row.source = source::VllmMlx{server.url(""), "mlx-community/Qwen3-4B-4bit"};
    rows = {row};
    make();
    auto r = run(ask("say hi", "vllm/qwen3"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "served locally");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    const auto body = body_of(seen[0]);
    EXPECT_EQ(body.at("model"), "mlx-community/Qwen3-4B-4bit");
    EXPECT_EQ(gax_json::to_string(body.at("messages")), R"([{"content":"say hi","role":"user"}])");
  }
}

// A prompt longer than the row's window keeps its end, the final question, behind the marker.
TEST_F(HttpEngine, AnOverlongPromptIsSentWithItsEndKept) {
  LoopbackHttpServer server([](const HttpRequest&) { return json_reply(200, served::kServerReply); });
  settings.stream = false;
  auto row = row_at("small-window", "openai", server.url("/v1"), ApiProtocol::OpenAiCompat);
  row.context_length = 600;
  rows = {row};
  make();
  std::string prompt;
  for (int i = 0; prompt.size() < 3400; ++i) prompt += "Background line " + std::to_string(i) + " of the report.\n";
  prompt += "What is the final question?";
  auto req = ask(prompt, "small-window");
  req.params.max_tokens = 100;
  gax_testing::LogCapture log(gax_base::log_target::inference);
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto body = body_of(seen[0]);
  const std::string sent(body.at("messages").as_array().at(0).as_object().at("content").as_string());
  EXPECT_TRUE(sent.starts_with("[...truncated...]\nBackground line ")) << sent.substr(0, 80);
  EXPECT_TRUE(sent.ends_with("What is the final question?"));
  // 600 - 100 output - 100 margin leaves 400 tokens: at most 1600 bytes of the prompt.
  EXPECT_LE(sent.size(), std::string("[...truncated...]\n").size() + 1600);
  EXPECT_NE(log.text().find("truncating prompt to fit context window"), std::string::npos) << log.text();
}

// The OpenRouter test base replaces the row's endpoint only with the switch set to exactly "1".
TEST_F(HttpEngine, OpenRouterTestModeSendsToTheTestBase) {
  LoopbackHttpServer own([](const HttpRequest&) { return json_reply(200, served::kServerReply); });
  LoopbackHttpServer test_base([](const HttpRequest&) { return json_reply(200, served::kServerReply); });
  settings.stream = false;
  rows = {row_at("openrouter/x", "openrouter", own.url("/api/v1"), ApiProtocol::OpenRouter)};
  for (const auto& [mode, to_test_base] :
       std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"", false}}) {
    SCOPED_TRACE(mode);
    env = {{"TEST_KEY", "sk-or-test"}, {"OPENROUTER_API_BASE", test_base.url("/api/v1")}};
    if (!mode.empty()) env["GAX_OPENROUTER_TEST_MODE"] = mode;
    const auto before_own = own.requests().size(), before_test = test_base.requests().size();
    make();
    auto r = run(ask("hello", "openrouter/x"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test_base.requests().size() - before_test, to_test_base ? 1u : 0u);
    EXPECT_EQ(own.requests().size() - before_own, to_test_base ? 0u : 1u);
  }
  EXPECT_EQ(test_base.requests().at(0).target, "/api/v1/chat/completions");
}

}  // namespace
}  // namespace gax_inference
