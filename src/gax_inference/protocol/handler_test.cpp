#include "gax_inference/protocol/handler.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace gax_inference::protocol {
namespace {

TEST(HandlerTable, NamesPathsAndCapabilities) {
  struct Row {
    ApiProtocol protocol;
    std::string_view name, path;
    bool streaming, thinking, video, audio, response_format;
  };
  const std::vector<Row> rows = {
      {ApiProtocol::OpenAiCompat, "openai", "/v1/chat/completions", true, false, false, false, true},
      {ApiProtocol::OpenRouter, "openrouter", "/v1/chat/completions", true, true, false, false, true},
      {ApiProtocol::OpenAiResponses, "openai-responses", "/v1/responses", true, false, false, false, true},
      {ApiProtocol::Anthropic, "anthropic", "/v1/messages", true, true, false, false, false},
      {ApiProtocol::Google, "google-gemini", "", true, false, true, true, true},
      {ApiProtocol::AzureOpenAi, "azure-openai", "/openai/deployments", true, false, false, false, true},
      {ApiProtocol::VertexAi, "vertex-ai", "/v1/publishers/google/models", true, false, false, false, true},
      {ApiProtocol::Bedrock, "bedrock", "/converse", false, false, false, false, true},
  };
  for (const auto& r : rows) {
    const ProtocolHandler& h = handler_for(r.protocol);
    EXPECT_EQ(&h, &handler_for(r.protocol)) << r.name << ": one shared instance";
    EXPECT_EQ(h.protocol_name(), r.name);
    EXPECT_EQ(h.endpoint_path(), r.path) << r.name;
    EXPECT_EQ(h.supports_streaming(), r.streaming) << r.name;
    EXPECT_EQ(h.supports_thinking(), r.thinking) << r.name;
    EXPECT_EQ(h.supports_video(), r.video) << r.name;
    EXPECT_EQ(h.supports_audio(), r.audio) << r.name;
    EXPECT_EQ(h.supports_response_format(ResponseFormat{response_format::JsonObject{}}), r.response_format) << r.name;
    EXPECT_EQ(h.supports_response_format(ResponseFormat{response_format::JsonSchema{}}), r.response_format) << r.name;
  }
}

TEST(Gates, MediaIsRefusedVideoFirst) {
  const auto& openai = handler_for(ApiProtocol::OpenAiCompat);
  const std::vector<ContentBlock> video_image = {content::VideoUrl{"https://v.example/a.mp4", {}, {}}};
  const std::vector<Message> audio_message = {
      message::UserMultimodal{{content::Text{"hear"}, content::AudioBase64{"AAAA", "audio/wav", {}}}}};
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::optional<std::vector<ContentBlock>> images;
    std::optional<std::string_view> mode;
  };
  const std::vector<Case> cases = {
      {"video in images", {}, video_image, "video-content-block"},
      {"audio in a message", audio_message, std::nullopt, "audio-content-block"},
      {"both: video wins", audio_message, video_image, "video-content-block"},
      {"images only",
       {message::User{"x"}},
       std::vector<ContentBlock>{content::ImageUrl{"https://i", "auto"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const ContentBlock>> images;
    if (c.images) images = std::span<const ContentBlock>(*c.images);
    auto refusal = media_gate(openai, c.messages, images);
    if (!c.mode) {
      EXPECT_FALSE(refusal) << c.what;
      continue;
    }
    ASSERT_TRUE(refusal) << c.what;
    const auto* m = refusal->get_if<error::ModeNotImplemented>();
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->mode, *c.mode) << c.what;
    EXPECT_EQ(m->backend, "openai");
  }
  EXPECT_FALSE(media_gate(handler_for(ApiProtocol::Google), audio_message, std::span<const ContentBlock>(video_image)));
}

TEST(Gates, ResponseFormatOnAnthropicIsRefusedByKind) {
  const auto& anthropic = handler_for(ApiProtocol::Anthropic);
  auto object = response_format_gate(anthropic, ResponseFormat{response_format::JsonObject{}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->get_if<error::ModeNotImplemented>()->mode, "structured-output-json");
  EXPECT_EQ(object->get_if<error::ModeNotImplemented>()->backend, "anthropic");
  auto schema = response_format_gate(anthropic, ResponseFormat{response_format::JsonSchema{}});
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->get_if<error::ModeNotImplemented>()->mode, "structured-output-json-schema");
  EXPECT_FALSE(response_format_gate(anthropic, std::nullopt));
  EXPECT_FALSE(
      response_format_gate(handler_for(ApiProtocol::OpenAiCompat), ResponseFormat{response_format::JsonObject{}}));
}

}  // namespace
}  // namespace gax_inference::protocol

namespace gax_inference::protocol {
namespace {

TEST(Gates, NamelessToolDeclarationsAreRefusedBeforeBuilding) {
  const std::vector<gax_json::Value> nameless = {gax_json::parse(R"({"description":"d","parameters":{}})").value()};
  const std::vector<gax_json::Value> builtin = {gax_json::parse(R"({"type":"web_search"})").value()};
  for (auto p :
       {ApiProtocol::OpenAiCompat, ApiProtocol::OpenRouter, ApiProtocol::AzureOpenAi, ApiProtocol::OpenAiResponses}) {
    const auto& h = handler_for(p);
    auto refusal = tools_gate(h, nameless);
    ASSERT_TRUE(refusal) << h.protocol_name();
    EXPECT_TRUE(refusal->is<error::InferenceFailed>());
    EXPECT_FALSE(tools_gate(h, std::nullopt)) << h.protocol_name();
    EXPECT_FALSE(tools_gate(h, std::vector<gax_json::Value>{})) << h.protocol_name();
    // A provider's own tool kind is passed through by chat completions; the Responses builder would
    // turn it into a nameless function.
    EXPECT_EQ(tools_gate(h, builtin).has_value(), p == ApiProtocol::OpenAiResponses) << h.protocol_name();
  }
}

TEST(BodyText, KeysInByteOrderAndEqualToTheWriter) {
  const auto body = gax_json::parse(R"({"b":[1,{"z":true,"a":"x\"y"}],"a":null,"ä":0.5,"B":"é"})").value();
  EXPECT_EQ(body_text(body), gax_json::write(body));
  EXPECT_EQ(body_text(body), R"({"B":"é","a":null,"b":[1,{"a":"x\"y","z":true}],"ä":0.5})");
}

}  // namespace
}  // namespace gax_inference::protocol
