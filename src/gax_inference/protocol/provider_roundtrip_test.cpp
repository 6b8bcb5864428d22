// Whole generations against a loopback server playing each provider: the conversation goes through
// the handler into a request, over HTTP, and the provider's saved reply (or event stream) comes back
// through the handler into the engine's record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gax_http/client.hpp"
#include "gax_inference/protocol/anthropic.hpp"
#include "gax_inference/protocol/bedrock.hpp"
#include "gax_inference/protocol/google.hpp"
#include "gax_inference/protocol/internal/test_json.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference::protocol {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace roundtrip_cases {

using gax_json::Value;
using testing::canon;
using testing::values;

std::filesystem::path testdata(std::string_view name) {
  if (const char* root = std::getenv("GAX_TEST_SOURCE_DIR"))
    return std::filesystem::path(root) / "src/gax_inference/protocol/testdata" / name;
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

std::string fixture(std::string_view name) {
  std::string text = gax_testing::read_file(testdata(name));
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return text;
}

// What the remote back-end does with a handler: the request record from the conversation, the
// headers, the body, one POST; the reply parsed whole or folded from its event stream.
struct Turn {
  std::vector<Message> messages;
  std::optional<std::string> system;
  std::optional<std::vector<Value>> tools;
  std::optional<std::string> tool_choice;
  std::string model;
  double temperature = -1.0;
  std::uint64_t max_tokens = 256;
  bool cache_control = false;
  std::optional<std::string> stable_prefix;
};

ApiRequest request_of(const ProtocolHandler& h, const Turn& t) {
  auto built = h.build_messages(t.messages, "", t.system, std::nullopt);
  ApiRequest r;
  r.model = t.model;
  r.messages = std::move(built.messages);
  r.system = std::move(built.system);
  if (t.tools) r.tools = h.build_tools(*t.tools);
  r.tool_choice = t.tool_choice;
  r.temperature = t.temperature;
  r.max_tokens = t.max_tokens;
  r.cache_control = t.cache_control;
  r.stable_prefix = t.stable_prefix;
  return r;
}

gax_http::Request post(const ProtocolHandler& h, std::string url, std::string_view key, ApiRequest r) {
  gax_http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  for (auto& [name, value] : h.auth_headers(key, gax_home::MapEnv{})) {
    const bool secret = name != "Content-Type" && name != "anthropic-version" && name != "anthropic-beta";
    req.headers.push_back({name, value, secret});
  }
  req.body = gax_json::write(h.build_request_body(std::move(r)));
  return req;
}

std::expected<ApiResponse, std::string> generate(const ProtocolHandler& h, std::string url, std::string_view key,
                                                 ApiRequest r) {
  gax_http::Client client;
  auto reply = client.perform(post(h, std::move(url), key, std::move(r)));
  if (!reply) return std::unexpected(reply.error().message);
  if (reply->status != 200) return std::unexpected("HTTP " + std::to_string(reply->status));
  auto parsed = h.parse_response(reply->body);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

TEST(ProviderRoundTrip, AnthropicConversationWithToolsAndCaching) {
  gax_testing::LoopbackHttpServer server([](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply::text(200, fixture("anthropic_reply.json"), "application/json");
  });
  const auto& h = handler_for(ApiProtocol::Anthropic);
  Turn t;
  t.model = "claude-sonnet-4-5";
  t.system = "You are the shop assistant. Today is Monday.";
  t.stable_prefix = "You are the shop assistant.";
  t.cache_control = true;
  t.temperature = 0.3;
  t.max_tokens = 800;
  t.messages = {message::User{"When does the café open?"},
                message::Assistant{"",
                                   {ToolCall{"toolu_1", "hours", {{"day", Value("mon")}}}},
                                   {ThinkingBlock{"Check the hours tool.", "sig-1", std::nullopt}},
                                   "claude-sonnet-4-5",
                                   false},
                message::ToolResult{"toolu_1", "08:00-18:00", Provenance::internal, true}};
  t.tools = values(R"([{"type":"function","function":{"name":"hours","description":"Opening hours of a day",
      "parameters":{"type":"object","properties":{"day":{"type":"string"}},"required":["day"]}}}])");

  auto got = generate(h, server.url("/v1/messages"), "sk-ant-test", request_of(h, t));
  ASSERT_TRUE(got.has_value()) << got.error();

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(canon(seen[0].body), canon(fixture("anthropic_request.json")));

  EXPECT_EQ(got->text, "The café opens at 08:00 on Mondays.");
  EXPECT_EQ(got->thinking, (std::vector<ThinkingBlock>{{"The tool said 08:00.", "sig-2", std::nullopt}}));
  EXPECT_TRUE(got->tool_calls.empty());
  EXPECT_EQ(got->finish_reason, "end_turn");
  EXPECT_EQ(got->usage, (ApiUsage{120, 14, 134, 900, 0}));
}

// Model output cut inside a surrogate pair comes as a lone surrogate escape, and a provider may
// relay bytes that are not UTF-8: every provider's reader takes them as U+FFFD, in a stream's event
// (which would otherwise be dropped unread) and in a whole reply alike.
TEST(ProviderRoundTrip, TextThatIsNotUnicodeReadsAsReplacementCharacters) {
  struct Case {
    ApiProtocol protocol;
    const char* event;
    std::string data;   // a stream event; its text ends in $
    std::string reply;  // a whole reply; its text ends in $
  } cases[] = {
      {ApiProtocol::OpenAiCompat, "", R"({"choices":[{"delta":{"content":"a$"}}]})",
       R"({"choices":[{"message":{"role":"assistant","content":"a$"}}]})"},
      {ApiProtocol::OpenRouter, "", R"({"choices":[{"delta":{"content":"a$"}}]})",
       R"({"choices":[{"message":{"role":"assistant","content":"a$"}}]})"},
      {ApiProtocol::OpenAiResponses, "response.output_text.delta", R"({"delta":"a$"})", R"({"output_text":"a$"})"},
      {ApiProtocol::Anthropic, "content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a$"}})",
       R"({"content":[{"type":"text","text":"a$"}]})"},
      {ApiProtocol::Google, "", R"({"candidates":[{"content":{"parts":[{"text":"a$"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"a$"}]}}]})"},
      {ApiProtocol::Bedrock, nullptr, "", R"({"output":{"message":{"content":[{"text":"a$"}]}}})"},
  };
  const auto with = [](std::string t, std::string_view tail) { return t.replace(t.find('$'), 1, tail); };
  struct Tail {
    std::string_view written, read;
  } tails[] = {{R"(\ud83d)", "\xEF\xBF\xBD"},
               {R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"\xFF", "\xEF\xBF\xBD"},
               {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"}};
  for (const auto& c : cases) {
    const auto& h = handler_for(c.protocol);
    for (const auto& tail : tails) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.protocol)) + " " + std::string(tail.written));
      const std::string want = "a" + std::string(tail.read);
      if (c.event) {
        std::string text;
        for (auto& e : h.parse_stream_event(c.event, with(c.data, tail.written)))
          if (auto* d = std::get_if<stream::TextDelta>(&e)) text += d->text;
        EXPECT_EQ(text, want);
      }
      auto whole = h.parse_response(with(c.reply, tail.written));
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->text, want);
    }
  }
}

TEST(ProviderRoundTrip, AnthropicEventStreamInSmallChunks) {
  const std::string stream = fixture("anthropic_stream.sse");
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest&) {
    gax_testing::HttpReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    // Chunks of 7 bytes: events, lines and UTF-8 sequences all arrive cut.
    for (std::size_t i = 0; i < stream.size(); i += 7) reply.chunks.push_back(stream.substr(i, 7));
    return reply;
  });
  const auto& h = handler_for(ApiProtocol::Anthropic);
  Turn t;
  t.model = "claude-haiku-4-5";
  t.messages = {message::User{"hours on tuesday?"}};
  t.tools = values(R"([{"name":"hours","parameters":{"type":"object"}}])");
  ApiRequest r = request_of(h, t);
  r.stream = true;

  stream::StreamAccumulator acc;
  stream::SseDecoder decoder([&](std::string_view event, std::string_view data) {
    for (auto& e : h.parse_stream_event(event, data)) acc.push(std::move(e));
  });
  auto req = post(h, server.url("/v1/messages"), "sk-ant-test", std::move(r));
  int pieces = 0;
  req.on_body = [&](std::string_view chunk) {
    ++pieces;
    decoder.feed(chunk);
    return true;
  };
  gax_http::Client client;
  auto reply = client.perform(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(reply->status, 200);
  decoder.finish();
  EXPECT_GT(pieces, 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(gax_json::parse(server.requests()[0].body)->as_object().at("stream"), Value(true));

  const auto got = std::move(acc).finish_with_usage();
  EXPECT_EQ(got.text, "Let me check the hours.");
  EXPECT_EQ(got.tool_calls, (std::vector<ToolCall>{{"toolu_2", "hours", {{"day", Value("tue")}}}}));
  EXPECT_EQ(got.finish_reason, "tool_use");
  EXPECT_EQ(got.usage, (ApiUsage{120, 40, 160, 900, 0}));
}

TEST(ProviderRoundTrip, GeminiKeyInItsHeaderAndALocalClipInline) {
  gax_testing::LoopbackHttpServer server([](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply::text(200, fixture("gemini_reply.json"), "application/json");
  });
  gax_testing::TempDir dir;
  const auto clip = dir.write("clip.mp4", std::string("\0\0\0\x18"
                                                      "ftypmp42",
                                                      12));
  const auto& h = handler_for(ApiProtocol::Google);
  Turn t;
  t.model = "gemini-2.5-flash";
  t.system = "Answer in one sentence.";
  t.temperature = 0.2;
  t.messages = {
      message::UserMultimodal{{content::Text{"What is in this clip?"}, content::VideoPath{clip.string(), 1.0f, 8}}},
      message::Assistant{"", {ToolCall{std::nullopt, "describe", {{"detail", Value("high")}}}}, {}, {}, false},
      message::ToolResult{"describe", "a cat on a sofa", Provenance::internal, true}};
  t.tools = values(R"([{"type":"function","function":{"name":"describe","description":"Describes a clip",
      "parameters":{"type":"object","properties":{"detail":{"type":"string"}}}}}])");
  ASSERT_EQ(google_local_media_gate(t.messages, std::nullopt), std::nullopt);

  auto got = generate(h, google_url(server.url("/"), t.model), "AIza-test-key", request_of(h, t));
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "AIza-test-key");
  EXPECT_EQ(canon(seen[0].body), canon(fixture("gemini_request.json")));
  EXPECT_EQ(seen[0].body.find(dir.path().string()), std::string::npos);

  EXPECT_EQ(got->text, "A cat is resting on a sofa.");
  EXPECT_EQ(got->tool_calls, (std::vector<ToolCall>{{std::nullopt, "save_note", {{"text", Value("cat")}}}}));
  EXPECT_EQ(got->finish_reason, "STOP");
  EXPECT_EQ(got->usage, (ApiUsage{310, 9, 319, 0, 0}));
}

TEST(ProviderRoundTrip, GeminiBlockedPromptAndVertexAddress) {
  gax_testing::LoopbackHttpServer server([](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply::text(200, fixture("gemini_blocked_reply.json"), "application/json");
  });
  Turn t;
  t.model = "gemini/../../admin";
  t.messages = {message::User{"something forbidden"}};
  const auto& g = handler_for(ApiProtocol::Google);
  auto blocked = generate(g, google_url(server.url("/"), t.model), "AIza-test-key", request_of(g, t));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "inference failed: Google blocked the request (blockReason: PROHIBITED_CONTENT)");

  const auto& v = handler_for(ApiProtocol::VertexAi);
  auto vertex =
      generate(v, vertex_url(server.url("/v1/projects/p/locations/l/"), t.model), "ya29.token", request_of(v, t));
  ASSERT_FALSE(vertex.has_value());
  EXPECT_EQ(vertex.error(), blocked.error());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The model stays one path segment: no step outside the models collection.
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini%2F..%2F..%2Fadmin:generateContent");
  EXPECT_EQ(seen[1].target,
            "/v1/projects/p/locations/l/publishers/google/models/gemini%2F..%2F..%2Fadmin:generateContent");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer ya29.token");
  EXPECT_EQ(seen[1].header("x-goog-api-key"), std::nullopt);
  EXPECT_EQ(seen[0].body, seen[1].body);
}

TEST(ProviderRoundTrip, BedrockConverseWithToolChoiceNone) {
  gax_testing::LoopbackHttpServer server([](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply::text(200, fixture("bedrock_reply.json"), "application/json");
  });
  const auto& h = handler_for(ApiProtocol::Bedrock);
  Turn t;
  t.model = "amazon.nova-pro-v1:0";
  t.system = "Be brief.";
  t.max_tokens = 200;
  t.tool_choice = "none";
  t.messages = {message::User{"Weather in Oslo?"},
                message::Assistant{"", {ToolCall{std::nullopt, "weather", {{"city", Value("Oslo")}}}}, {}, {}, false},
                message::ToolResult{"call_0", "-3 C, snow", Provenance::internal, true}};
  t.tools = values(R"([{"type":"function","function":{"name":"weather","description":"Current weather",
      "parameters":{"type":"object"}}}])");
  ASSERT_EQ(bedrock_tools_refusal(*t.tools), std::nullopt);

  const std::string path = "/model/" + percent_encode_segment(t.model) + "/converse";
  auto got = generate(h, server.url(path), "", request_of(h, t));
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/model/amazon.nova-pro-v1%3A0/converse");
  EXPECT_EQ(canon(seen[0].body), canon(fixture("bedrock_request.json")));

  EXPECT_EQ(got->text, "Oslo: -3 C and snowing.");
  EXPECT_TRUE(got->tool_calls.empty());
  EXPECT_EQ(got->finish_reason, "end_turn");
  EXPECT_EQ(got->usage, (ApiUsage{85, 7, 92, 0, 0}));
}

}  // namespace roundtrip_cases
}  // namespace
}  // namespace gax_inference::protocol
