/*
 * Drives the chat handlers of the OpenAI family with literal inputs and compares what they build
 * or parse with expected JSON, headers, URLs and events. The cases follow one call: messages and
 * tools are built, a request body is made from them, then a whole reply or a stream event is
 * parsed back. Body cases start from base_request and go through check_bodies, while reply cases
 * go through check_replies, which takes either an error text or a callback. Most expectations are
 * written for the plain OpenAI handler, and the Azure and OpenRouter cases add mainly what differs
 * there. The last test checks that large message buffers are moved through every handler of the
 * family, Responses included.
 */
#include "gax_inference/protocol/internal/openai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "gax_inference/protocol/internal/test_json.hpp"

namespace gax_inference::protocol {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace openai_cases {

using gax_json::Value;
using testing::json;
using testing::same_json;

// Looked up by protocol value instead of calling an accessor, so the cases also depend on
// handler_for mapping each value to the right handler.
const ProtocolHandler& openai() { return handler_for(ApiProtocol::OpenAiCompat); }
const ProtocolHandler& azure() { return handler_for(ApiProtocol::AzureOpenAi); }
const ProtocolHandler& openrouter() { return handler_for(ApiProtocol::OpenRouter); }

// The flags come from the model name alone. Letter case is ignored (O1, GPT-4.1), an "o" needs a
// digit after it, and versions compare as numbers: gpt-10 gets at least what gpt-5.5 gets, though
// "10" sorts before "5" as text.
TEST(OpenAiQuirks, ModelNames) {
  struct Case {
    std::string model;
    OpenAiQuirks quirks;
  };
  // The flags are independent: gpt-5 sets only the first, codex-mini-latest only the last two, and
  // gpt-5-codex all three because both rules apply to it. "gpt-4." has no minor number and so
  // falls short of 4.1.
  const std::vector<Case> cases = {
      {"gpt-4o", {false, false, false}},
      {"gpt-4.1-mini", {true, false, false}},
      {"gpt-5", {true, false, false}},
      {"gpt-5.5", {true, true, true}},
      {"o3-mini", {true, true, true}},
      {"O1", {true, true, true}},
      {"gpt-5-codex", {true, true, true}},
      {"codex-mini-latest", {false, true, true}},
      {"gpt-4.", {false, false, false}},
      {"gpt-10", {true, true, true}},
      {"GPT-4.1", {true, false, false}},
      {"o", {false, false, false}},
      {"gpt-99999999999", {false, false, false}},  // a major version past 32 bits is no version
  };
  for (const auto& c : cases) EXPECT_EQ(openai_quirks(c.model), c.quirks) << c.model;
}

// Major is compared before minor, so gpt-5 passes 4.9 without a minor of its own, while a bare
// gpt-4 does not reach 4.1. The prefix must open the name, which is why chatgpt-4o fails even for
// 4.0.
TEST(OpenAiQuirks, GptAtLeast) {
  EXPECT_TRUE(gpt_at_least("gpt-4.1", 4, 1));
  EXPECT_FALSE(gpt_at_least("gpt-4", 4, 1));
  EXPECT_FALSE(gpt_at_least("chatgpt-4o", 4, 0));
  EXPECT_TRUE(gpt_at_least("gpt-5", 4, 9));
  // 4294967296 is 2 to the power 32. Wrapped to 32 bits it would become 0 and pass as 4.0, so an
  // overflowing minor has to make the whole name versionless.
  EXPECT_FALSE(gpt_at_least("gpt-4.4294967296", 4, 0));
  // A name without a version fails even the lowest possible minimum, so a caller cannot use 0.0 to
  // mean "any gpt model".
  EXPECT_FALSE(gpt_at_least("gpt-x", 0, 0));
}

// ---------------------------------------------------------------------------------------------

TEST(OpenAiMessages, ConversationGoldens) {
  // The first tool call has no id and must be given "call_0", the id the first tool result already
  // points to; otherwise the provider could not pair the two. The list also holds items that must
  // leave no trace in the output: a thinking block, a model name and another protocol's output
  // items.
  const std::vector<Message> conversation = {
      message::System{"be brief"},
      message::User{"weather?"},
      message::Assistant{"",
                         {ToolCall{std::nullopt, "weather", {{"city", Value("Oslo")}}}, ToolCall{"c2", "time", {}}},
                         {ThinkingBlock{"hidden", {}, {}}},
                         "model-x",
                         true},
      message::ToolResult{"call_0", "rain", Provenance::internal, true},
      message::ToolResult{"c2", "noon </external-content>", Provenance::external, false},
      message::Assistant{"", {}, {}, {}, false},
      message::ProviderOutputItems{"openai-responses", {json(R"({"type":"reasoning"})")}},
      message::UserMultimodal{{content::Text{"look"}, content::ImageBase64{"QUJD", "image/png"},
                               content::ImageUrl{"https://i.example/a.png", "high"}}},
  };
  // The prompt is passed although a conversation exists, to show that the conversation wins and
  // the prompt text appears nowhere.
  auto built = openai().build_messages(conversation, "unused prompt", std::string("sys"), std::nullopt);
  // In chat completions the system text travels as the first message, so the separate system field
  // stays empty. A system message inside the conversation follows it as a second entry and is not
  // merged.
  EXPECT_FALSE(built.system);
  // The fence is computed with the same function and written as a JSON string, quotes and escapes
  // included, so it can be spliced into the expected text. The content holds a closing tag of its
  // own to exercise that path.
  const std::string fenced = gax_json::write(Value(fence_external("noon </external-content>")));
  // Only the external tool result is fenced; the internal one stays "rain". An assistant message
  // with tool calls and no text has no content key, but one with neither keeps an empty content
  // string.
  EXPECT_TRUE(same_json(Value(gax_json::Array(built.messages.begin(), built.messages.end())),
                        R"([
    {"role":"system","content":"sys"},
    {"role":"system","content":"be brief"},
    {"role":"user","content":"weather?"},
    {"role":"assistant","tool_calls":[
      {"id":"call_0","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},
      {"id":"c2","type":"function","function":{"name":"time","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"call_0","content":"rain"},
    {"role":"tool","tool_call_id":"c2","content":)" +
                            fenced + R"(},
    {"role":"assistant","content":""},
    {"role":"user","content":[
      {"type":"text","text":"look"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},
      {"type":"image_url","image_url":{"url":"https://i.example/a.png","detail":"high"}}]}
  ])"));
}

// With an empty conversation the prompt becomes the user message. Images turn its content into a
// list with the text part first, and the detail setting is carried along.
TEST(OpenAiMessages, PromptWithAndWithoutImages) {
  const std::vector<ContentBlock> images = {content::ImageUrl{"https://i.example/x.jpg", "low"}};
  auto with = openai().build_messages({}, "P", std::string("S"), std::span<const ContentBlock>(images));
  EXPECT_TRUE(same_json(Value(gax_json::Array(with.messages.begin(), with.messages.end())), R"([
    {"role":"system","content":"S"},
    {"role":"user","content":[{"type":"text","text":"P"},
                              {"type":"image_url","image_url":{"url":"https://i.example/x.jpg","detail":"low"}}]}])"));
  // A list that is present but empty must behave like no list: content stays a plain string and
  // does not become a one-part array.
  const std::vector<ContentBlock> none;
  auto without = openai().build_messages({}, "P", std::nullopt, std::span<const ContentBlock>(none));
  EXPECT_TRUE(same_json(Value(gax_json::Array(without.messages.begin(), without.messages.end())),
                        R"([{"role":"user","content":"P"}])"));
}

TEST(OpenAiTools, WrapsBareDeclarationsAndRefusesNamelessOnes) {
  // One tool is a bare declaration and one is already in the function envelope; wrapping the
  // second again would nest function inside function.
  const std::vector<Value> tools = {json(R"({"name":"a","parameters":{}})"),
                                    json(R"({"type":"function","function":{"name":"b"}})")};
  auto built = openai().build_tools(tools);
  EXPECT_TRUE(same_json(Value(gax_json::Array(built.begin(), built.end())),
                        R"([{"type":"function","function":{"name":"a","parameters":{}}},
                            {"type":"function","function":{"name":"b"}}])"));
  // An empty result means the list is accepted. Bare and wrapped forms both count as named.
  EXPECT_FALSE(openai_tools_refusal(tools));
  for (const char* bad : {R"({"description":"no name"})", R"({"type":"function","function":{"name":""}})",
                          R"({"name":7})", R"("just text")"}) {
    // The bad entry comes second, after a valid one, so the "1" in the message proves that the
    // index counts from zero and that the check goes past the first entry. The four bad forms are
    // a missing name, an empty name, a name that is a number, and an entry that is no object.
    const std::vector<Value> list = {json(R"({"name":"ok"})"), json(bad)};
    auto refusal = openai_tools_refusal(list);
    ASSERT_TRUE(refusal) << bad;
    EXPECT_EQ(refusal->message(),
              "inference failed: bad params: tool definition 1 has no name; the provider cannot call it");
  }
  // A provider's own tool kind carries no name in chat completions, but becomes a function entry in Responses.
  const std::vector<Value> builtin = {json(R"({"type":"web_search"})")};
  EXPECT_FALSE(openai_tools_refusal(builtin));
  EXPECT_TRUE(openai_tools_refusal(builtin, true));
}

// The smallest request the cases share. Temperature, tools, budget and stream keep their defaults,
// so any further key in a golden body comes from the case's own edit.
ApiRequest base_request(std::string model) {
  ApiRequest r;
  r.model = std::move(model);
  r.messages = {json(R"({"role":"user","content":"hi"})")};
  r.max_tokens = 100;
  return r;
}

// A null edit leaves the base request as it is. The golden text is the whole expected body, so an
// extra key counts as a mismatch just as a missing one does.
struct BodyCase {
  const char* what;
  std::function<void(ApiRequest&)> edit;
  std::string golden;
};

// Each case gets a fresh request, so an edit cannot leak into the next one. The null test is
// needed because calling an empty std::function throws.
void check_bodies(const ProtocolHandler& h, std::string_view model, const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    ApiRequest r = base_request(std::string(model));
    if (c.edit) c.edit(r);
    EXPECT_TRUE(same_json(h.build_request_body(r), c.golden)) << c.what;
  }
}

TEST(OpenAiBody, Goldens) {
  // Holds no comma at either end; each golden supplies the ones around it.
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
  // A negative temperature stands for unset and 0.0 is a real value, so a test for "greater than
  // zero" would wrongly drop it. The budget case belongs here because gpt-4o takes no reasoning
  // effort and the field must vanish silently.
  check_bodies(
      openai(), "gpt-4o",
      {
          {"plain, unset temperature", nullptr, R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100})"},
          {"temperature 0 is sent", [](ApiRequest& r) { r.temperature = 0.0; },
           R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100,"temperature":0.0})"},
          {"negative temperature is not", [](ApiRequest& r) { r.temperature = -1; },
           R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100})"},
          {"tools with default choice",
           [](ApiRequest& r) { r.tools = std::vector<Value>{json(R"({"type":"function","function":{"name":"f"}})")}; },
           R"({"model":"gpt-4o",)" + msgs +
               R"(,"max_tokens":100,"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto"})"},
          {"empty tool list, choice none, parallel off",
           [](ApiRequest& r) {
             // A list that is set but empty still sends "tools":[], and with it the choice and the
             // parallel flag. Presence of the list decides, not its length.
             r.tools = std::vector<Value>{};
             r.tool_choice = "none";
             r.parallel_tool_calls = false;
           },
           R"({"model":"gpt-4o",)" + msgs +
               R"(,"max_tokens":100,"tools":[],"tool_choice":"none","parallel_tool_calls":false})"},
          {"a tool name forces that function",
           [](ApiRequest& r) {
             r.tools = std::vector<Value>{};
             // A choice that is not one of the protocol's own words is taken as a function name
             // and sent as an object. The tool list here is empty, so the name is not checked
             // against the declared tools.
             r.tool_choice = "lookup";
           },
           R"({"model":"gpt-4o",)" + msgs +
               R"(,"max_tokens":100,"tools":[],"tool_choice":{"type":"function","function":{"name":"lookup"}}})"},
          {"tool choice without tools is not sent",
           [](ApiRequest& r) {
             // Both fields depend on a tool list being set; without one, neither key may appear in
             // the body.
             r.tool_choice = "required";
             r.parallel_tool_calls = true;
           },
           R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100})"},
          {"json schema without a name",
           [](ApiRequest& r) {
             // The schema has no name, so "response" is filled in.
             r.response_format = response_format::JsonSchema{json(R"({"type":"object"})"), true, std::nullopt};
           },
           R"({"model":"gpt-4o",)" + msgs +
               R"(,"max_tokens":100,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"},"strict":true}}})"},
          {"json object", [](ApiRequest& r) { r.response_format = response_format::JsonObject{}; },
           R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100,"response_format":{"type":"json_object"}})"},
          {"budget ignored without reasoning support", [](ApiRequest& r) { r.thinking_budget = 9000; },
           R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100})"},
          {"stream asks for usage", [](ApiRequest& r) { r.stream = true; },
           R"({"model":"gpt-4o",)" + msgs +
               R"(,"max_tokens":100,"stream":true,"stream_options":{"include_usage":true}})"},
          {"system, prefix and cache fields are not chat completions fields",
           [](ApiRequest& r) {
             r.system = "s";
             r.stable_prefix = "s";
             r.cache_control = true;
           },
           R"({"model":"gpt-4o",)" + msgs + R"(,"max_tokens":100})"},
      });
  // The same temperature 0.0 that gpt-4o sends is dropped here, and the limit of 100 moves from
  // max_tokens to max_completion_tokens.
  check_bodies(openai(), "gpt-5.5",
               {{"reasoning model: no temperature, completion limit", [](ApiRequest& r) { r.temperature = 0.0; },
                 R"({"model":"gpt-5.5",)" + msgs + R"(,"max_completion_tokens":100})"}});
}

// The cases sit on both sides of each step: 1 to 4095 is low, 4096 to 16383 medium, 16384 and
// above high. Zero means no key at all, not the lowest effort.
TEST(OpenAiBody, ReasoningEffortThresholds) {
  struct Case {
    std::uint64_t budget;
    const char* effort;  // nullptr: no key
  };
  for (const auto& c : {Case{0, nullptr}, Case{1, "low"}, Case{4095, "low"}, Case{4096, "medium"},
                        Case{16383, "medium"}, Case{16384, "high"}}) {
    // The model must be one with reasoning support; with gpt-4o the budget would be ignored and
    // each case would find no key.
    ApiRequest r = base_request("o3");
    r.thinking_budget = c.budget;
    auto body = openai().build_request_body(r);
    const Value* effort = body.as_object().if_contains("reasoning_effort");
    if (!c.effort) {
      EXPECT_FALSE(effort) << c.budget;
    } else {
      // Fatal, because the next line dereferences the pointer.
      ASSERT_TRUE(effort) << c.budget;
      EXPECT_EQ(*effort, Value(c.effort)) << c.budget;
    }
  }
}

TEST(OpenAiBody, SerialisesKeysInByteOrder) {
  ApiRequest r = base_request("gpt-4o");
  r.temperature = 0.5;
  r.stream = true;
  // Compares the written text, since a structural comparison would not show key order. Nested
  // objects are sorted too: the message was given as role then content and comes out as content
  // then role. "stream" precedes "stream_options" because it is a prefix of it.
  EXPECT_EQ(gax_json::write(openai().build_request_body(r)),
            R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.5})");
}

// ---------------------------------------------------------------------------------------------

struct ReplyCase {
  const char* what;
  std::string body;
  std::function<void(const ApiResponse&)> check;  // for replies that parse
  std::string error;                              // for replies that fail
};

// A non-empty error text selects the failure path and check is then unused; with an empty error
// text check must be set, as it is called without a test. A fatal assertion leaves this helper, so
// the cases after it in the list do not run.
void check_replies(const ProtocolHandler& h, const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    auto r = h.parse_response(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      // The callbacks' own expectations do not name their case; the trace adds it to whatever
      // fails inside them.
      SCOPED_TRACE(c.what);
      c.check(*r);
    }
  }
}

TEST(OpenAiReply, Goldens) {
  check_replies(
      openai(),
      {
          {"not JSON", "<html>bad gateway</html>", nullptr,
           "inference failed: parse response: expected value at line 1 column 1"},
          {"no choices", R"({"choices":[]})", nullptr, "inference failed: empty response"},
          {"choices not a list", R"({"choices":{}})", nullptr, "inference failed: empty response"},
          {"no message", R"({"choices":[{}]})", nullptr, "inference failed: no message in choice"},
          {"text, usage with cache, finish reason",
           R"({"choices":[{"message":{"content":"Hello","refusal":null},"finish_reason":"stop"},{"message":{"content":"second"}}],
               "usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"prompt_tokens_details":{"cached_tokens":40}}})",
           [](const ApiResponse& r) {
             // The reply holds two choices and only the first is read.
             EXPECT_EQ(r.text, "Hello");
             // The prompt count includes cached tokens, so they are taken out: 100 - 40 = 60
             // input, 5 output, 105 total as reported, 40 cached.
             EXPECT_EQ(r.usage, (ApiUsage{60, 5, 105, 40, 0}));
             EXPECT_EQ(r.finish_reason, "stop");
             EXPECT_TRUE(r.thinking.empty());
             EXPECT_TRUE(r.output_items.empty());
           },
           ""},
          {"no usage, cached beyond prompt elsewhere", R"({"choices":[{"message":{"content":null}}]})",
           [](const ApiResponse& r) {
             // A null content reads as empty text and is no error. Missing usage stays unset,
             // which is different from a usage of zeros.
             EXPECT_EQ(r.text, "");
             EXPECT_FALSE(r.usage);
             EXPECT_FALSE(r.finish_reason);
           },
           ""},
          {"cached tokens capped at the prompt",
           R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":10,"completion_tokens":-3,"prompt_tokens_details":{"cached_tokens":50}}})",
           [](const ApiResponse& r) {
             // The reply claims 50 cached tokens out of 10, so cached is cut to 10 and input
             // becomes 10 - 10 = 0 instead of going negative. The output count of -3 becomes 0,
             // and the missing total stays 0 and is not summed up.
             EXPECT_EQ(r.usage, (ApiUsage{0, 0, 0, 10, 0}));
           },
           ""},
          {"tool calls: ids, bad arguments, elements without function",
           R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"","tool_calls":[
               {"id":"call_1","function":{"name":"a","arguments":"{\"x\":[1]}"}},
               {"id":5,"function":{"name":"b","arguments":"[1,2]"}},
               {"id":"skip"},
               {"function":{"arguments":{"not":"text"}}}]}}]})",
           [](const ApiResponse& r) {
             // Four elements go in and three come out: the one without a function is skipped, and
             // the one after it moves up to index 2.
             ASSERT_EQ(r.tool_calls.size(), 3u);
             EXPECT_EQ(r.tool_calls[0].id, "call_1");
             EXPECT_EQ(r.tool_calls[0].name, "a");
             EXPECT_TRUE(same_json(r.tool_calls[0].arguments.at("x"), "[1]"));
             // A numeric id is treated as no id. The arguments "[1,2]" are valid JSON but no
             // object, so the call is kept with empty arguments and the reply still parses.
             EXPECT_FALSE(r.tool_calls[1].id);
             EXPECT_TRUE(r.tool_calls[1].arguments.empty());
             // A function without a name is kept with an empty one. Its arguments are an object
             // where the protocol has a string of JSON, and they are not taken over.
             EXPECT_EQ(r.tool_calls[2].name, "");
             EXPECT_TRUE(r.tool_calls[2].arguments.empty());
             EXPECT_EQ(r.finish_reason, "tool_calls");
           },
           ""},
      });
}

TEST(OpenAiReply, ErrorTextsNeverEchoTheBody) {
  // A reply that carries a secret in a broken document must not put it into the error text.
  auto r = openai().parse_response(R"({"error":"Bearer sk-secret-123 rejected" )");
  // The body lacks its closing brace, so parsing must fail; only then is there an error text to
  // search.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("sk-secret"), std::string::npos) << r.error().message();
}

TEST(OpenAiStream, EventNameIsIgnored) {
  // The JSON alone decides the event, whatever name comes with it. The "[DONE]" mark is no JSON
  // and must yield no events instead of an error.
  auto events = openai().parse_stream_event("whatever", R"({"choices":[{"delta":{"content":"x"}}]})");
  EXPECT_EQ(events, (std::vector<stream::StreamEvent>{stream::TextDelta{"x"}}));
  EXPECT_TRUE(openai().parse_stream_event("", "[DONE]").empty());
  EXPECT_EQ(azure().parse_stream_event("", R"({"choices":[{"delta":{"content":"y"}}]})"),
            (std::vector<stream::StreamEvent>{stream::TextDelta{"y"}}));
}

// ---------------------------------------------------------------------------------------------

TEST(AzureOpenAi, HeadersAddressAndBody) {
  // Azure takes the key in its own api-key header, without the Bearer prefix the rest of the
  // family uses.
  EXPECT_EQ(azure().auth_headers("k-1", gax_home::MapEnv{}),
            (std::vector<Header>{{"api-key", "k-1"}, {"Content-Type", "application/json"}}));
  // All trailing slashes of the base are removed, so the path does not start with a double slash.
  // Without a given version a default one is filled in.
  EXPECT_EQ(azure_chat_url("https://res.openai.azure.com//", "prod-gpt4o", std::nullopt),
            "https://res.openai.azure.com/openai/deployments/prod-gpt4o/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(azure_chat_url("https://res.openai.azure.com", "d", std::string("2025-01-01-preview")),
            "https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2025-01-01-preview");
  // A name cannot change the path or add a query.
  EXPECT_EQ(azure_chat_url("https://r", "../x?y=1#z", std::string("v&key=1")),
            "https://r/openai/deployments/..%2Fx%3Fy%3D1%23z/chat/completions?api-version=v%26key%3D1");
  // Nor climb out of the deployments by being a dot step itself.
  EXPECT_EQ(azure_chat_url("https://r", "..", std::nullopt),
            "https://r/openai/deployments/%2E%2E/chat/completions?api-version=2024-10-21");
  // The deployment name is already in the URL but stays in the body as the model, as in the plain
  // OpenAI body.
  ApiRequest r = base_request("prod-gpt4o");
  EXPECT_TRUE(same_json(azure().build_request_body(r),
                        R"({"model":"prod-gpt4o","messages":[{"role":"user","content":"hi"}],"max_tokens":100})"));
}

TEST(OpenAiFamily, Headers) {
  // Headers are compared as an ordered list, so a change of order fails here as well as a change
  // of value.
  EXPECT_EQ(openai().auth_headers("sk", gax_home::MapEnv{}),
            (std::vector<Header>{{"Authorization", "Bearer sk"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(handler_for(ApiProtocol::OpenAiResponses).auth_headers("sk", gax_home::MapEnv{}),
            openai().auth_headers("sk", gax_home::MapEnv{}));
  EXPECT_EQ(openrouter().auth_headers("or", gax_home::MapEnv{}),
            (std::vector<Header>{{"Authorization", "Bearer or"},
                                 {"Content-Type", "application/json"},
                                 {"HTTP-Referer", "https://gax.dev"},
                                 {"X-OpenRouter-Title", "GAX"}}));
  // The referer comes from the lookup handed in, trimmed; a blank setting is no setting.
  using Vars = std::map<std::string, std::string>;
  // Index 2 is the referer and relies on the header order checked just above.
  EXPECT_EQ(openrouter()
                .auth_headers("or", gax_home::MapEnv(Vars{{"GAX_HOME_PAGE_URL", " https://example.test/gax "}}))[2]
                .second,
            "https://example.test/gax");
  EXPECT_EQ(openrouter().auth_headers("or", gax_home::MapEnv(Vars{{"GAX_HOME_PAGE_URL", " \t"}}))[2].second,
            "https://gax.dev");
}

// The OpenAI handler would turn a budget of 5000 on this model into the effort "medium";
// OpenRouter gets the number itself under "reasoning", and reasoning_effort must not appear beside
// it. Without a budget neither key is sent.
TEST(OpenRouter, ReasoningReplacesReasoningEffort) {
  ApiRequest r = base_request("o3-mini");
  EXPECT_TRUE(
      same_json(openrouter().build_request_body(r),
                R"({"model":"o3-mini","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":100})"));
  r.thinking_budget = 5000;
  EXPECT_TRUE(same_json(openrouter().build_request_body(r),
                        R"({"model":"o3-mini","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":100,
                            "reasoning":{"max_tokens":5000,"exclude":false}})"));
}

TEST(OpenRouter, ReplyReasoningBecomesOneThinkingBlock) {
  // An empty reasoning string must give no block at all, not a block with empty text. The
  // reasoning is kept out of the reply's text.
  check_replies(openrouter(),
                {
                    {"empty reasoning", R"({"choices":[{"message":{"content":"a","reasoning":""}}]})",
                     [](const ApiResponse& r) { EXPECT_TRUE(r.thinking.empty()); }, ""},
                    {"reasoning text", R"({"choices":[{"message":{"content":"a","reasoning":"because"}}]})",
                     [](const ApiResponse& r) {
                       EXPECT_EQ(r.thinking, (std::vector<ThinkingBlock>{{"because", std::nullopt, std::nullopt}}));
                       EXPECT_EQ(r.text, "a");
                     },
                     ""},
                    {"errors as OpenAI", R"({"choices":[]})", nullptr, "inference failed: empty response"},
                });
}

TEST(OpenRouter, StreamErrorEvents) {
  using stream::Done;
  using stream::Error;
  using stream::StreamEvent;
  // Shared by the 401 and 403 cases, which must give the same advice.
  const std::string rejected = "OpenRouter key rejected — re-add it with `gax keys set openrouter`";
  struct Case {
    std::string data;
    std::vector<StreamEvent> events;
  };
  // For 401, 402 and 403 a Done comes before the Error; the other codes give the Error alone. The
  // code may be a number or a string, even with a leading plus sign, and an error that is a bare
  // string becomes the gateway's message with no status.
  const std::vector<Case> cases = {
      // The code, the HTTP status once the stream has started, is the failure's status.
      {R"({"error":{"code":401}})", {Done{true}, Error{rejected, std::nullopt, 401}}},
      // The gateway's message is kept beside the advice, to be shown with the call's secrets out.
      {R"({"error":{"code":"+403","message":"Bearer sk-or-leak"}})",
       {Done{true}, Error{rejected, gax_http::ErrorFields{{}, "Bearer sk-or-leak", std::nullopt}, 403}}},
      {R"({"error":{"code":"402"}})", {Done{true}, Error{"OpenRouter account is out of credits", std::nullopt, 402}}},
      {R"({"error":{"code":404}})",
       {Error{"OpenRouter model is no longer available on OpenRouter", std::nullopt, 404}}},
      {R"({"error":{"code":500}})", {Error{"OpenRouter generation failed during streaming", std::nullopt, 500}}},
      {R"({"error":{"code":429,"message":"slow"}})",
       {Error{"OpenRouter generation failed during streaming", gax_http::ErrorFields{{}, "slow", std::nullopt}, 429}}},
      {R"({"error":"x"})",
       {Error{"OpenRouter generation failed during streaming", gax_http::ErrorFields{{}, "x", std::nullopt}}}},
      // A code that is no error's status gives none.
      {R"({"error":{"code":"99999999999999999999999"}})", {Error{"OpenRouter generation failed during streaming"}}},
      {R"({"error":{"code":-401}})", {Error{"OpenRouter generation failed during streaming"}}},
      {R"({"error":{"code":200}})", {Error{"OpenRouter generation failed during streaming"}}},
      {R"({"choices":[{"delta":{"content":"ok"}}]})", {stream::TextDelta{"ok"}}},
      {"[DONE]", {}},
  };
  // Compares whole event lists, so the order of Done and Error and any surplus event count.
  for (const auto& c : cases) EXPECT_EQ(openrouter().parse_stream_event("", c.data), c.events) << c.data;
}

}  // namespace openai_cases
}  // namespace
}  // namespace gax_inference::protocol

namespace gax_inference::protocol {
namespace {
namespace openai_cases {

// The body takes the built messages over: a large image's data URL is the same buffer before and
// after, in every handler of the family.
TEST(OpenAiFamilyBody, MessagesAreMovedNotCopied) {
  // The size, 1 MiB, matters: a short string may be stored inside the string object itself, and
  // its address would then change even when it is moved.
  const std::vector<ContentBlock> images = {content::ImageBase64{std::string(1 << 20, 'A'), "image/png"}};
  for (auto p :
       {ApiProtocol::OpenAiCompat, ApiProtocol::OpenRouter, ApiProtocol::AzureOpenAi, ApiProtocol::OpenAiResponses}) {
    const auto& h = handler_for(p);
    ApiRequest r;
    r.model = "gpt-4o";
    r.messages = h.build_messages({}, "what is this?", std::nullopt, std::span<const ContentBlock>(images)).messages;
    // Returns the address of the URL's characters, not a copy, so that two calls can show whether
    // the buffer is the same. It accepts image_url as a plain string or as an object with a url,
    // and gives null when no part holds an image.
    auto find_url = [](const gax_json::Value& msg) -> const char* {
      for (const auto& part : msg.at("content").as_array()) {
        const auto& o = part.as_object();
        if (const auto* u = o.if_contains("image_url"))
          return u->is_string() ? u->get_string().data() : u->at("url").get_string().data();
      }
      return nullptr;
    };
    // Taken once the messages sit in the request, so only the step from request to body is
    // measured.
    const char* before = find_url(r.messages.at(0));
    ASSERT_NE(before, nullptr) << h.protocol_name();
    // The request must be handed over with std::move; passed as an lvalue, its messages would have
    // to be copied. It is not read again afterwards.
    auto body = h.build_request_body(std::move(r));
    // Chat completions bodies keep the list under "messages", the Responses body under "input".
    const auto& list = body.as_object().contains("messages") ? body.at("messages") : body.at("input");
    // Compares two pointers, so an equal copy of the text at another address fails.
    EXPECT_EQ(find_url(list.as_array().at(0)), before) << h.protocol_name();
  }
}

}  // namespace openai_cases
}  // namespace
}  // namespace gax_inference::protocol
