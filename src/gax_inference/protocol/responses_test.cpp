#include "gax_inference/protocol/internal/responses.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gax_inference/protocol/internal/test_json.hpp"
#include "gax_inference/protocol/sse.hpp"

namespace gax_inference::protocol {
namespace {

using gax_json::Value;
using testing::json;
using testing::same_json;

const ProtocolHandler& responses() { return handler_for(ApiProtocol::OpenAiResponses); }

Value list(const std::vector<Value>& v) { return Value(gax_json::Array(v.begin(), v.end())); }

TEST(ResponsesMessages, InstructionsCollectSystemTexts) {
  const std::vector<Message> two = {message::System{"first"}, message::User{"u"}, message::System{"second"}};
  EXPECT_EQ(responses().build_messages(two, "", std::string("arg"), std::nullopt).system, "arg\nfirst\nsecond");
  const std::vector<Message> one = {message::System{"only"}, message::User{"u"}};
  EXPECT_EQ(responses().build_messages(one, "", std::nullopt, std::nullopt).system, "only");
  EXPECT_FALSE(responses().build_messages({}, "p", std::nullopt, std::nullopt).system);
}

TEST(ResponsesMessages, ConversationGolden) {
  const Value reasoning = json(R"({"type":"reasoning","id":"rs_1","encrypted_content":"enc"})");
  const std::vector<Message> conversation = {
      message::User{"q"},
      message::Assistant{
          "", {ToolCall{std::nullopt, "a", {{"k", Value(1u)}}}, ToolCall{std::nullopt, "b", {}}}, {}, {}, false},
      message::ProviderOutputItems{"openai-responses", {reasoning}},
      message::ProviderOutputItems{"anthropic", {json(R"({"type":"thinking"})")}},
      message::ToolResult{"call_0", "inside", Provenance::internal, true},
      message::ToolResult{"call_1", "outside", Provenance::external, true},
      message::Assistant{"done", {ToolCall{std::nullopt, "c", {}}}, {ThinkingBlock{"t", {}, {}}}, "m", false},
      message::UserMultimodal{{content::Text{"see"}, content::ImageUrl{"https://i.example/p.png", "high"}}},
  };
  auto built = responses().build_messages(conversation, "unused", std::nullopt, std::nullopt);
  const std::string fenced = gax_json::write(Value(fence_external("outside")));
  EXPECT_TRUE(same_json(list(built.messages), R"([
    {"role":"user","content":"q"},
    {"type":"function_call","call_id":"call_0","name":"a","arguments":"{\"k\":1}"},
    {"type":"function_call","call_id":"call_1","name":"b","arguments":"{}"},
    {"type":"reasoning","id":"rs_1","encrypted_content":"enc"},
    {"type":"function_call_output","call_id":"call_0","output":"inside"},
    {"type":"function_call_output","call_id":"call_1","output":)" +
                                                  fenced + R"(},
    {"role":"assistant","content":"done"},
    {"type":"function_call","call_id":"call_0","name":"c","arguments":"{}"},
    {"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"https://i.example/p.png"}]}
  ])"));
}

TEST(ResponsesMessages, PromptWithImage) {
  const std::vector<ContentBlock> images = {content::ImageBase64{"iVBOR", "image/png"}};
  auto built = responses().build_messages({}, "", std::nullopt, std::span<const ContentBlock>(images));
  EXPECT_TRUE(same_json(list(built.messages), R"([{"role":"user","content":[
      {"type":"input_text","text":""},{"type":"input_image","image_url":"data:image/png;base64,iVBOR"}]}])"));
  EXPECT_TRUE(same_json(list(responses().build_messages({}, "p", std::nullopt, std::nullopt).messages),
                        R"([{"role":"user","content":"p"}])"));
}

TEST(ResponsesTools, NestedAndFlatDeclarationsGiveFlatEntries) {
  const std::vector<Value> tools = {
      json(R"({"type":"function","function":{"name":"a","description":"d","parameters":{"type":"object"}}})"),
      json(R"({"name":"b","parameters":{}})"),
  };
  auto built = responses().build_tools(tools);
  EXPECT_TRUE(same_json(list(built), R"([
      {"type":"function","name":"a","description":"d","parameters":{"type":"object"}},
      {"type":"function","name":"b","description":null,"parameters":{}}])"));
}

ApiRequest base(std::string model) {
  ApiRequest r;
  r.model = std::move(model);
  r.messages = {json(R"({"role":"user","content":"hi"})")};
  r.max_tokens = 64;
  return r;
}

TEST(ResponsesBody, Goldens) {
  struct Case {
    const char* what;
    std::string model;
    std::function<void(ApiRequest&)> edit;
    std::string golden;
  };
  const std::string head = R"("input":[{"role":"user","content":"hi"}],"max_output_tokens":64)";
  const std::vector<Case> cases = {
      {"plain", "gpt-4o", nullptr, R"({"model":"gpt-4o",)" + head + "}"},
      {"instructions sent untrimmed, temperature 0", "gpt-4o",
       [](ApiRequest& r) {
         r.system = " be kind ";
         r.temperature = 0.0;
       },
       R"({"model":"gpt-4o",)" + head + R"(,"instructions":" be kind ","temperature":0.0})"},
      {"blank instructions and negative temperature are not sent", "gpt-4o",
       [](ApiRequest& r) {
         r.system = " \n ";
         r.temperature = -0.5;
       },
       R"({"model":"gpt-4o",)" + head + "}"},
      {"no temperature on a reasoning model", "gpt-5.5", [](ApiRequest& r) { r.temperature = 0.3; },
       R"({"model":"gpt-5.5",)" + head + "}"},
      {"tools with the default choice", "gpt-4o", [](ApiRequest& r) { r.tools = std::vector<Value>{}; },
       R"({"model":"gpt-4o",)" + head + R"(,"tools":[],"tool_choice":"auto"})"},
      {"a tool name forces that function", "gpt-4o",
       [](ApiRequest& r) {
         r.tools = std::vector<Value>{};
         r.tool_choice = "lookup";
         r.parallel_tool_calls = true;
       },
       R"({"model":"gpt-4o",)" + head +
           R"(,"tools":[],"tool_choice":{"type":"function","name":"lookup"},"parallel_tool_calls":true})"},
      {"no tool choice without tools", "gpt-4o", [](ApiRequest& r) { r.tool_choice = "none"; },
       R"({"model":"gpt-4o",)" + head + "}"},
      {"json schema without a name", "gpt-4o",
       [](ApiRequest& r) {
         r.response_format = response_format::JsonSchema{json("{}"), false, std::nullopt};
       },
       R"({"model":"gpt-4o",)" + head +
           R"(,"text":{"format":{"type":"json_schema","name":"response","schema":{},"strict":false}}})"},
      {"json object", "gpt-4o", [](ApiRequest& r) { r.response_format = response_format::JsonObject{}; },
       R"({"model":"gpt-4o",)" + head + R"(,"text":{"format":{"type":"json_object"}}})"},
      {"stream", "gpt-4o", [](ApiRequest& r) { r.stream = true; },
       R"({"model":"gpt-4o",)" + head + R"(,"stream":true})"},
      {"budget without reasoning support", "gpt-4o", [](ApiRequest& r) { r.thinking_budget = 20000; },
       R"({"model":"gpt-4o",)" + head + "}"},
  };
  for (const auto& c : cases) {
    ApiRequest r = base(c.model);
    if (c.edit) c.edit(r);
    EXPECT_TRUE(same_json(responses().build_request_body(r), c.golden)) << c.what;
  }
  for (auto [budget, effort] : std::vector<std::pair<std::uint64_t, const char*>>{
           {4095, "low"}, {4096, "medium"}, {16383, "medium"}, {16384, "high"}}) {
    ApiRequest r = base("gpt-5-codex");
    r.thinking_budget = budget;
    EXPECT_TRUE(same_json(responses().build_request_body(r),
                          R"({"model":"gpt-5-codex",)" + head + R"(,"reasoning":{"effort":")" + effort + R"("}})"))
        << budget;
  }
}

TEST(ResponsesReply, Goldens) {
  struct Case {
    const char* what;
    std::string body;
    std::function<void(const ApiResponse&)> check;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "oops", nullptr, "inference failed: parse response: expected value at line 1 column 1"},
      {"two output_text parts concatenate",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","text":"x"},{"type":"output_text","text":"lo"}]}]})",
       [](const ApiResponse& r) {
         EXPECT_EQ(r.text, "Hello");
         EXPECT_FALSE(r.usage);
         EXPECT_FALSE(r.finish_reason);
       },
       ""},
      {"empty output falls back to output_text", R"({"output":[],"output_text":"hello"})",
       [](const ApiResponse& r) { EXPECT_EQ(r.text, "hello"); }, ""},
      {"a function call keeps the empty text",
       R"({"output":[{"type":"function_call","call_id":"c1","id":"fc_1","name":"f","arguments":"{\"a\":1}"}],"output_text":"ignored"})",
       [](const ApiResponse& r) {
         EXPECT_EQ(r.text, "");
         ASSERT_EQ(r.tool_calls.size(), 1u);
         EXPECT_EQ(r.tool_calls[0].id, "c1");
         EXPECT_EQ(r.tool_calls[0].arguments.at("a"), Value(1u));
       },
       ""},
      {"call ids, nameless calls, bad arguments",
       R"({"output":[
           {"type":"function_call","call_id":null,"id":"fc_1","name":"a"},
           {"type":"function_call","id":"fc_2","name":"b","arguments":"not json"},
           {"type":"function_call","call_id":"","name":"c","arguments":"{}"},
           {"type":"function_call","call_id":"x","name":""}]})",
       [](const ApiResponse& r) {
         ASSERT_EQ(r.tool_calls.size(), 3u);
         EXPECT_FALSE(r.tool_calls[0].id);
         EXPECT_EQ(r.tool_calls[1].id, "fc_2");
         EXPECT_TRUE(r.tool_calls[1].arguments.empty());
         EXPECT_EQ(r.tool_calls[2].id, "");
       },
       ""},
      {"reasoning items are kept whole",
       R"({"output":[{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"s"}]},{"type":"web_search_call"}]})",
       [](const ApiResponse& r) {
         ASSERT_EQ(r.output_items.size(), 1u);
         EXPECT_TRUE(same_json(r.output_items[0],
                               R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"s"}]})"));
         EXPECT_TRUE(r.thinking.empty());
       },
       ""},
      {"usage with cache",
       R"({"output":[],"usage":{"input_tokens":100,"output_tokens":20,"total_tokens":120,"input_tokens_details":{"cached_tokens":30}}})",
       [](const ApiResponse& r) {
         EXPECT_EQ(r.usage, (ApiUsage{70, 20, 120, 30, 0}));
       },
       ""},
      {"incomplete fails even with text",
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"message","content":[{"type":"output_text","text":"partial"}]}]})",
       nullptr, "inference failed: OpenAI Responses incomplete: max_output_tokens"},
      {"incomplete without details", R"({"status":"incomplete"})", nullptr,
       "inference failed: OpenAI Responses incomplete: incomplete"},
      {"wrong shapes read as empty", R"({"output":{"type":"message"},"usage":null,"status":5})",
       [](const ApiResponse& r) {
         EXPECT_EQ(r, (ApiResponse{ApiUsage{}, "", {}, {}, {}, std::nullopt}));
       },
       ""},
  };
  for (const auto& c : cases) {
    auto r = responses().parse_response(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      SCOPED_TRACE(c.what);
      c.check(*r);
    }
  }
}

TEST(ResponsesStream, ReasoningItemsRoundTripToTheNextRequest) {
  // A streamed turn's reasoning item goes back, unchanged, in the next request's input.
  const std::string item = R"({"type":"reasoning","id":"rs_9","encrypted_content":"opaque"})";
  stream::StreamAccumulator acc;
  for (auto& e :
       responses().parse_stream_event("response.output_item.done", R"({"output_index":0,"item":)" + item + "}"))
    acc.push(std::move(e));
  for (auto& e : responses().parse_stream_event("response.output_text.delta", R"({"delta":"ok"})"))
    acc.push(std::move(e));
  auto turn = std::move(acc).finish_with_provider_output_items();
  ASSERT_EQ(turn.output_items.size(), 1u);
  const std::vector<Message> next = {message::User{"q"},
                                     message::ProviderOutputItems{"openai-responses", turn.output_items},
                                     message::Assistant{turn.text, {}, {}, {}, false}, message::User{"more"}};
  auto built = responses().build_messages(next, "", std::nullopt, std::nullopt);
  ASSERT_EQ(built.messages.size(), 4u);
  EXPECT_TRUE(same_json(built.messages[1], item));
}

}  // namespace
}  // namespace gax_inference::protocol

namespace gax_inference::protocol {
namespace {

// A whole Responses event stream (CR LF line ends, a keep-alive comment, a call whose arguments come
// as fragments and then whole, a reasoning item, usage) cut at every byte.
TEST(ResponsesStream, StreamCutAnywhereFoldsToTheSameReply) {
  const std::string body =
      ": keep-alive\r\n\r\n"
      "event: response.created\r\ndata: {\"response\":{\"id\":\"resp_1\"}}\r\n\r\n"
      "event: response.output_item.done\r\ndata: "
      "{\"output_index\":0,\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\",\"encrypted_content\":\"e\"}}\r\n\r\n"
      "event: response.output_text.delta\r\ndata: {\"output_index\":1,\"delta\":\"Checking \"}\r\n\r\n"
      "event: response.output_text.delta\r\ndata: {\"output_index\":1,\"delta\":\"now.\"}\r\n\r\n"
      "event: response.output_item.added\r\ndata: "
      "{\"output_index\":2,\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_x\",\"name\":"
      "\"search\",\"arguments\":\"\"}}\r\n\r\n"
      "event: response.function_call_arguments.delta\r\ndata: {\"output_index\":2,\"delta\":\"{\\\"q\\\":\"}\r\n\r\n"
      "event: response.function_call_arguments.delta\r\ndata: {\"output_index\":2,\"delta\":\"\\\"ducks\\\"}\"}\r\n\r\n"
      "event: response.function_call_arguments.done\r\ndata: "
      "{\"output_index\":2,\"arguments\":\"{\\\"q\\\":\\\"ducks\\\",\\\"n\\\":3}\"}\r\n\r\n"
      "event: response.completed\r\ndata: "
      "{\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":50,\"output_tokens\":9,\"input_tokens_"
      "details\":{\"cached_tokens\":20}}}}\r\n\r\n";
  const auto& h = responses();
  auto fold = [&](const std::vector<std::string_view>& chunks) {
    stream::StreamAccumulator acc;
    bool completed = false;
    stream::SseDecoder d([&](std::string_view event, std::string_view data) {
      for (auto& e : h.parse_stream_event(event, data)) {
        completed = completed || std::holds_alternative<stream::Completed>(e);
        acc.push(std::move(e));
      }
    });
    for (auto c : chunks) d.feed(c);
    d.finish();
    EXPECT_TRUE(completed);
    return std::move(acc).finish_with_provider_output_items();
  };
  const auto whole = fold({body});
  EXPECT_EQ(whole.text, "Checking now.");
  ASSERT_EQ(whole.tool_calls.size(), 1u);
  EXPECT_EQ(whole.tool_calls[0].id, "call_x");
  EXPECT_EQ(whole.tool_calls[0].name, "search");
  EXPECT_EQ(whole.tool_calls[0].arguments.size(), 2u);  // the closing text wins over the fragments
  EXPECT_EQ(whole.usage, (ApiUsage{30, 9, 39, 20, 0}));
  ASSERT_EQ(whole.output_items.size(), 1u);
  EXPECT_TRUE(same_json(whole.output_items[0], R"({"type":"reasoning","id":"rs_1","encrypted_content":"e"})"));
  for (std::size_t i = 0; i <= body.size(); ++i) {
    const std::string_view b = body;
    ASSERT_EQ(fold({b.substr(0, i), b.substr(i)}), whole) << "cut at " << i;
  }
}

}  // namespace
}  // namespace gax_inference::protocol
