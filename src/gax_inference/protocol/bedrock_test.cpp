#include "gax_inference/protocol/bedrock.hpp"
#include "gax_inference/protocol/internal/test_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace bedrock_cases {

using gax_json::Value;
using testing::canon;
using testing::values;
using testing::write_list;

const ProtocolHandler& B() { return handler_for(ApiProtocol::Bedrock); }

TEST(BedrockHandler, FixedAnswers) {
  EXPECT_EQ(B().protocol_name(), "bedrock");
  EXPECT_EQ(B().endpoint_path(), "/converse");
  EXPECT_FALSE(B().supports_streaming());
  EXPECT_TRUE(B().supports_response_format(response_format::JsonObject{}));
  const std::vector<Header> headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(B().auth_headers("AKIA-secret", gax_home::MapEnv{}), headers);
  EXPECT_TRUE(B().parse_stream_event("contentBlockDelta", R"({"delta":{"text":"x"}})").empty());
}

TEST(BedrockHandler, BuildMessagesGoldens) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::vector<ContentBlock>> images;
    std::string want;
    std::optional<std::string> want_system;
  };
  const std::string fenced = gax_json::write(Value(boost::json::string(fence_external("page"))));
  const std::vector<Case> cases = {
      {"system messages join with one newline",
       {message::System{"B"}, message::User{""}, message::System{"C"}},
       "P",
       std::nullopt,
       std::nullopt,
       R"([{"role":"user","content":[{"text":""}]}])",
       "B\nC"},
      {"an empty given system still takes the newline",
       {message::System{"B"}, message::User{"u"}},
       "",
       "",
       std::nullopt,
       R"([{"role":"user","content":[{"text":"u"}]}])",
       "\nB"},
      {"prompt with images",
       {},
       "P",
       std::nullopt,
       std::vector<ContentBlock>{content::ImageBase64{"QUJD", "image/png"}, content::ImageBase64{"QUJD", "jpeg"},
                                 content::ImageUrl{"https://x/i.gif", "low"}},
       R"([{"role":"user","content":[{"text":"P"},
           {"image":{"format":"png","source":{"bytes":"QUJD"}}},
           {"image":{"format":"jpeg","source":{"bytes":"QUJD"}}},
           {"text":"[image: https://x/i.gif]"}]}])",
       std::nullopt},
      {"assistant tool ids; tool result is a user turn",
       {message::UserMultimodal{{content::Text{"t"}}},
        message::Assistant{"",
                           {ToolCall{std::nullopt, "a", {}}, ToolCall{"own", "b", {{"k", Value("v")}}}},
                           {ThinkingBlock{"x", {}, {}}},
                           "m",
                           false},
        message::Assistant{}, message::ToolResult{"own", "page", Provenance::external, true},
        message::ProviderOutputItems{"openai-responses", {}}},
       "",
       std::nullopt,
       std::nullopt,
       R"([{"role":"user","content":[{"text":"t"}]},
           {"role":"assistant","content":[{"toolUse":{"toolUseId":"call_0","name":"a","input":{}}},
                                          {"toolUse":{"toolUseId":"own","name":"b","input":{"k":"v"}}}]},
           {"role":"assistant","content":[]},
           {"role":"user","content":[{"toolResult":{"toolUseId":"own","content":[{"text":)" +
           fenced + R"(}]}}]}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const ContentBlock>> images;
    if (c.images) images = std::span<const ContentBlock>(*c.images);
    const auto built = B().build_messages(c.messages, c.prompt, c.system, images);
    EXPECT_EQ(write_list(built.messages), canon(c.want));
    EXPECT_EQ(built.system, c.want_system);
  }
}

TEST(BedrockHandler, OneToolDeclarationPerDefinition) {
  const auto tools = values(R"([
      {"type":"function","function":{"name":"a","description":"d","parameters":{"type":"object"}}},
      {"name":"b","parameters":{"type":"object"},"function":{"name":"ignored without type function"}},
      {"description":"nameless"}])");
  EXPECT_EQ(write_list(B().build_tools(tools)), canon(R"([
      {"toolSpec":{"name":"a","description":"d","inputSchema":{"json":{"type":"object"}}}},
      {"toolSpec":{"name":"b","description":null,"inputSchema":{"json":{"type":"object"}}}},
      {"toolSpec":{"name":null,"description":"nameless","inputSchema":{"json":null}}}])"));
}

TEST(BedrockHandler, NamelessToolDefinitionsAreRefusedBeforeSending) {
  struct Case {
    const char* tools;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"([{"name":"a"},{"type":"function","function":{"name":"b"}}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{"name":"a"},{"description":"x"}])",
       "inference failed: bad params: tool definition 1 has no name; the provider cannot call it"},
      {R"([{"type":"function","function":{"description":"x"}}])",
       "inference failed: bad params: tool definition 0 has no name; the provider cannot call it"},
      {R"([{"name":""}])", "inference failed: bad params: tool definition 0 has no name; the provider cannot call it"},
      {R"([{"name":7}])", "inference failed: bad params: tool definition 0 has no name; the provider cannot call it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools);
    const auto refusal = bedrock_tools_refusal(values(c.tools));
    if (!c.error) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_TRUE(refusal->is<error::InferenceFailed>());
      EXPECT_EQ(refusal->message(), *c.error);
    }
  }
}

TEST(BedrockHandler, RequestBodyGoldens) {
  struct Case {
    const char* name;
    std::function<void(ApiRequest&)> edit;
    const char* want;
  };
  auto tools = [](ApiRequest& r) { r.tools = values(R"([{"toolSpec":{"name":"f"}}])"); };
  const std::vector<Case> cases = {
      {"minimal; nothing else is ever sent",
       [](ApiRequest& r) {
         r.stable_prefix = "x";
         r.response_format = response_format::JsonObject{};
         r.thinking_budget = 10;
         r.stream = true;
         r.cache_control = true;
         r.parallel_tool_calls = false;
         r.tool_choice = "auto";
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300}})"},
      {"temperature and system",
       [](ApiRequest& r) {
         r.temperature = 0.25;
         r.system = " be brief";
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300,"temperature":0.25},
           "system":[{"text":" be brief"}]})"},
      {"blank system is not sent",
       [](ApiRequest& r) {
         r.system = " \n\t ";
         r.temperature = -1;
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300}})"},
      {"tools, auto", tools,
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300},
           "toolConfig":{"tools":[{"toolSpec":{"name":"f"}}],"toolChoice":{"auto":{}}}})"},
      {"tools, required",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "required";
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300},
           "toolConfig":{"tools":[{"toolSpec":{"name":"f"}}],"toolChoice":{"any":{}}}})"},
      {"tools, any",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "any";
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300},
           "toolConfig":{"tools":[{"toolSpec":{"name":"f"}}],"toolChoice":{"any":{}}}})"},
      {"tools, none: the choice is left out, never a tool named none",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "none";
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300},
           "toolConfig":{"tools":[{"toolSpec":{"name":"f"}}]}})"},
      {"tools, a named tool (case-sensitive)",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "None";
       },
       R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":300},
           "toolConfig":{"tools":[{"toolSpec":{"name":"f"}}],"toolChoice":{"tool":{"name":"None"}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRequest r;
    r.model = "anthropic.claude-x-v1:0";
    r.messages = values(R"([{"role":"user","content":[{"text":"hi"}]}])");
    r.max_tokens = 300;
    c.edit(r);
    EXPECT_EQ(gax_json::write(B().build_request_body(r)), canon(c.want));
  }
}

TEST(BedrockHandler, ConverseAddress) {
  EXPECT_EQ(bedrock_url("us-east-1", "anthropic.claude-x-v1:0").value(),
            "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-x-v1%3A0/converse");
  EXPECT_EQ(bedrock_url("eu-west-3", "a/b?c").value(),
            "https://bedrock-runtime.eu-west-3.amazonaws.com/model/a%2Fb%3Fc/converse");
  // The China regions sit in their own partition, under its own suffix.
  EXPECT_EQ(bedrock_url("cn-north-1", "m").value(),
            "https://bedrock-runtime.cn-north-1.amazonaws.com.cn/model/m/converse");
  EXPECT_EQ(bedrock_url("cn-northwest-1", "m").value(),
            "https://bedrock-runtime.cn-northwest-1.amazonaws.com.cn/model/m/converse");
  for (auto [region, suffix] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"us-gov-west-1", "amazonaws.com"},
                                                                            {"ap-northeast-1", "amazonaws.com"},
                                                                            {"cn-north-1", "amazonaws.com.cn"},
                                                                            {"us-iso-east-1", "c2s.ic.gov"},
                                                                            {"us-isob-east-1", "sc2s.sgov.gov"},
                                                                            {"eu-isoe-west-1", "cloud.adc-e.uk"}})
    EXPECT_EQ(aws_partition_suffix(region), suffix) << region;
  for (std::string_view region : {"", "evil.example/", "us-east-1.attacker.net#", "US-EAST-1", "-x", "a b"}) {
    SCOPED_TRACE(region);
    const auto url = bedrock_url(region, "m");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), "inference failed: bad params: not a Bedrock region name");
  }
}

TEST(BedrockHandler, ReplyGoldens) {
  struct Case {
    const char* name;
    const char* body;
    std::string text;
    std::vector<ToolCall> calls;
    std::optional<ApiUsage> usage;
    std::optional<std::string> finish;
  };
  const std::vector<Case> cases = {
      {"texts concatenate; usage",
       R"({"output":{"message":{"role":"assistant","content":[{"text":"a"},{"text":"b"}]}},"stopReason":"end_turn",
           "usage":{"inputTokens":5,"outputTokens":2,"totalTokens":8}})",
       "ab",
       {},
       ApiUsage{5, 2, 8, 0, 0},
       "end_turn"},
      {"tool uses: empty id kept, empty name dropped, input of the wrong type",
       R"({"output":{"message":{"content":[
            {"toolUse":{"toolUseId":"","name":"a","input":{"x":1}}},
            {"toolUse":{"name":"","input":{}}},
            {"toolUse":{"toolUseId":3,"name":"b","input":"str"}},
            {"toolUse":"not an object"}]}},"stopReason":"tool_use"})",
       "",
       {ToolCall{"", "a", {{"x", Value(1)}}}, ToolCall{std::nullopt, "b", {}}},
       std::nullopt,
       "tool_use"},
      {"empty reply with an ordinary stop reason",
       R"({"output":{"message":{"content":[]}},"stopReason":"max_tokens"})",
       "",
       {},
       std::nullopt,
       "max_tokens"},
      {"no output at all", R"({"usage":{"inputTokens":-1}})", "", {}, ApiUsage{0, 0, 0, 0, 0}, std::nullopt},
      {"a refusal stop reason with text is still a reply",
       R"({"output":{"message":{"content":[{"text":"sorry"}]}},"stopReason":"content_filtered"})",
       "sorry",
       {},
       std::nullopt,
       "content_filtered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = B().parse_response(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->tool_calls, c.calls);
    EXPECT_EQ(got->usage, c.usage);
    EXPECT_EQ(got->finish_reason, c.finish);
  }
}

TEST(BedrockHandler, ReplyErrors) {
  for (const char* reason : {"guardrail_intervened", "content_filtered"}) {
    const std::string body = std::string(R"({"output":{"message":{"content":[]}},"stopReason":")") + reason + "\"}";
    auto got = B().parse_response(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              std::string("inference failed: Bedrock returned no content (stopReason: ") + reason + ")");
  }
  auto broken = B().parse_response("not json");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("inference failed: parse response: ")) << broken.error().message();
}

}  // namespace bedrock_cases
}  // namespace
}  // namespace gax_inference::protocol
