#include "gax_inference/protocol/google.hpp"
#include "gax_inference/protocol/internal/test_json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference::protocol {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace google_cases {

using gax_json::Value;
using testing::canon;
using testing::values;
using testing::write_list;
namespace s = stream;

const ProtocolHandler& G() { return handler_for(ApiProtocol::Google); }
const ProtocolHandler& V() { return handler_for(ApiProtocol::VertexAi); }

std::optional<std::span<const ContentBlock>> span_of(const std::optional<std::vector<ContentBlock>>& v) {
  if (!v) return std::nullopt;
  return std::span<const ContentBlock>(*v);
}

TEST(GoogleHandler, FixedAnswers) {
  EXPECT_EQ(G().protocol_name(), "google-gemini");
  EXPECT_EQ(G().endpoint_path(), "");
  EXPECT_TRUE(G().supports_video());
  EXPECT_TRUE(G().supports_audio());
  EXPECT_FALSE(G().supports_thinking());
  EXPECT_EQ(V().protocol_name(), "vertex-ai");
  EXPECT_EQ(V().endpoint_path(), "/v1/publishers/google/models");
  EXPECT_FALSE(V().supports_video());
  EXPECT_FALSE(V().supports_audio());
  // Vertex shares Gemini's body code, yet its rows never receive video or audio: the gate refuses
  // them by its name before anything is built.
  const std::vector<ContentBlock> video = {content::VideoUrl{"https://x/v.mp4", {}, {}}};
  const std::vector<Message> audio = {message::UserMultimodal{{content::AudioUrl{"https://x/a.wav", {}}}}};
  auto refused_video = media_gate(V(), {}, video);
  ASSERT_TRUE(refused_video.has_value());
  EXPECT_EQ(refused_video->get_if<error::ModeNotImplemented>()->mode, "video-content-block");
  EXPECT_EQ(refused_video->get_if<error::ModeNotImplemented>()->backend, "vertex-ai");
  auto refused_audio = media_gate(V(), audio, std::nullopt);
  ASSERT_TRUE(refused_audio.has_value());
  EXPECT_EQ(refused_audio->get_if<error::ModeNotImplemented>()->mode, "audio-content-block");
  EXPECT_EQ(media_gate(G(), audio, video), std::nullopt);
}

TEST(GoogleHandler, KeyTravelsInItsHeaderNeverInTheAddress) {
  const std::vector<Header> google = {{"Content-Type", "application/json"}, {"x-goog-api-key", "AIza-secret"}};
  EXPECT_EQ(G().auth_headers("AIza-secret", gax_home::MapEnv{}), google);
  const std::vector<Header> vertex = {{"Authorization", "Bearer ya29.tok"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(V().auth_headers("ya29.tok", gax_home::MapEnv{}), vertex);
  const std::vector<Header> empty = {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}};
  EXPECT_EQ(V().auth_headers("", gax_home::MapEnv{}), empty);
}

TEST(GoogleHandler, AddressesEncodeTheModelAsOneSegment) {
  struct Case {
    std::string_view base, model, google, vertex;
  };
  const std::vector<Case> cases = {
      {"https://g.example", "gemini-2.5-flash", "https://g.example/v1beta/models/gemini-2.5-flash:generateContent",
       "https://g.example/publishers/google/models/gemini-2.5-flash:generateContent"},
      {"https://g.example//", "m", "https://g.example/v1beta/models/m:generateContent",
       "https://g.example/publishers/google/models/m:generateContent"},
      {"https://generativelanguage.googleapis.com/v1beta/", "gemini-2.5-pro",
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:generateContent",
       "https://generativelanguage.googleapis.com/v1beta/publishers/google/models/gemini-2.5-pro:generateContent"},
      {"https://g.example/", "../../evil?key=x#f",
       "https://g.example/v1beta/models/..%2F..%2Fevil%3Fkey%3Dx%23f:generateContent",
       "https://g.example/publishers/google/models/..%2F..%2Fevil%3Fkey%3Dx%23f:generateContent"},
      {"https://g.example", "a:streamGenerateContent",
       "https://g.example/v1beta/models/a%3AstreamGenerateContent:generateContent",
       "https://g.example/publishers/google/models/a%3AstreamGenerateContent:generateContent"},
      {"https://g.example", "..", "https://g.example/v1beta/models/%2E%2E:generateContent",
       "https://g.example/publishers/google/models/%2E%2E:generateContent"},
      {"https://g.example", "sp ace~ü", "https://g.example/v1beta/models/sp%20ace~%C3%BC:generateContent",
       "https://g.example/publishers/google/models/sp%20ace~%C3%BC:generateContent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(google_url(c.base, c.model), c.google);
    EXPECT_EQ(vertex_url(c.base, c.model), c.vertex);
  }
}

TEST(GoogleHandler, QueryStringsAreStrippedFromQuotedAddresses) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"POST https://g.example/v1beta/models/m:generateContent?key=AIza123 failed: timeout",
       "POST https://g.example/v1beta/models/m:generateContent failed: timeout"},
      {"error sending request for url (https://h.example/p?token=abc&x=1)",
       "error sending request for url (https://h.example/p)"},
      {"\"https://h.example/a?b\" and '/rel/path?k=v', done.", "\"https://h.example/a\" and '/rel/path', done."},
      {"no address? fine", "no address? fine"},
      {"https://h.example/#frag", "https://h.example/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_url_queries(in), want) << in;
}

// ---- messages ----------------------------------------------------------------------------------

struct MessagesCase {
  const char* name;
  std::vector<Message> messages;
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::vector<ContentBlock>> images;
  std::string want_contents;
  std::optional<std::string> want_system;
};

TEST(GoogleHandler, BuildMessagesGoldens) {
  const std::string fenced = gax_json::write(Value(boost::json::string(fence_external("web page"))));
  const std::vector<MessagesCase> cases = {
      {"system messages merge; prompt and images ignored with a conversation",
       {message::System{"B"}, message::User{"u"}, message::System{"C"}},
       "PROMPT",
       "A",
       std::vector<ContentBlock>{content::ImageUrl{"https://x/i.png"}},
       R"([{"role":"user","parts":[{"text":"u"}]}])",
       "A\n\nB\n\nC"},
      {"empty given system is replaced",
       {message::System{"B"}, message::User{"u"}},
       "",
       "",
       std::nullopt,
       R"([{"role":"user","parts":[{"text":"u"}]}])",
       "B"},
      {"empty prompt still gives a text part",
       {},
       "",
       std::nullopt,
       std::nullopt,
       R"([{"role":"user","parts":[{"text":""}]}])",
       std::nullopt},
      {"prompt with media, url types guessed",
       {},
       "P",
       std::nullopt,
       std::vector<ContentBlock>{content::ImageUrl{"https://x/A.PNG"}, content::ImageUrl{"https://x/a.png?v=1"},
                                 content::ImageUrl{"https://x/a.gif"}, content::ImageUrl{"x.w"},
                                 content::ImageUrl{"https://x/a.webp"}, content::ImageUrl{"https://x/a.HEIC"},
                                 content::ImageUrl{"https://x/a.heif"}, content::ImageBase64{"QUJD", "image/png"},
                                 content::VideoUrl{"https://x/v", 2.0f, 10},
                                 content::VideoBase64{"AAA", "video/webm", {}, {}},
                                 content::AudioUrl{"https://x/a", 16000}, content::AudioBase64{"BBB", "audio/ogg", {}}},
       R"([{"role":"user","parts":[{"text":"P"},
          {"fileData":{"mimeType":"image/png","fileUri":"https://x/A.PNG"}},
          {"fileData":{"mimeType":"image/jpeg","fileUri":"https://x/a.png?v=1"}},
          {"fileData":{"mimeType":"image/jpeg","fileUri":"https://x/a.gif"}},
          {"fileData":{"mimeType":"image/jpeg","fileUri":"x.w"}},
          {"fileData":{"mimeType":"image/webp","fileUri":"https://x/a.webp"}},
          {"fileData":{"mimeType":"image/heic","fileUri":"https://x/a.HEIC"}},
          {"fileData":{"mimeType":"image/heif","fileUri":"https://x/a.heif"}},
          {"inlineData":{"mimeType":"image/png","data":"QUJD"}},
          {"fileData":{"mimeType":"video/mp4","fileUri":"https://x/v"}},
          {"inlineData":{"mimeType":"video/webm","data":"AAA"}},
          {"fileData":{"mimeType":"audio/wav","fileUri":"https://x/a"}},
          {"inlineData":{"mimeType":"audio/ogg","data":"BBB"}}]}])",
       std::nullopt},
      {"a tool result names the function of the call it answers, found by the call's id",
       {message::Assistant{
            "", {ToolCall{"call-7", "weather", {}}, ToolCall{"call-8", "clock", {}}}, {}, std::nullopt, false},
        message::ToolResult{"call-8", "noon", Provenance::internal, true},
        message::ToolResult{"call-7", "rain", Provenance::internal, true}},
       "",
       std::nullopt,
       std::nullopt,
       R"([{"role":"model","parts":[{"functionCall":{"name":"weather","args":{}}},{"functionCall":{"name":"clock","args":{}}}]},
           {"role":"tool","parts":[{"functionResponse":{"name":"clock","response":{"content":"noon"}}}]},
           {"role":"tool","parts":[{"functionResponse":{"name":"weather","response":{"content":"rain"}}}]}])",
       std::nullopt},
      {"assistant, tool calls and tool results",
       {message::Assistant{"", {}, {}, std::nullopt, false},
        message::Assistant{"let me look",
                           {ToolCall{"id-not-sent", "lookup", {{"q", Value(1)}}}},
                           {ThinkingBlock{"not sent", {}, {}}},
                           "m",
                           true},
        message::ToolResult{"lookup", "web page", Provenance::external, true},
        message::ToolResult{"lookup", "inside", Provenance::internal, false},
        message::ProviderOutputItems{"openai-responses", {}}},
       "",
       std::nullopt,
       std::nullopt,
       R"([{"role":"model","parts":[]},
           {"role":"model","parts":[{"text":"let me look"},{"functionCall":{"name":"lookup","args":{"q":1}}}]},
           {"role":"tool","parts":[{"functionResponse":{"name":"lookup","response":{"content":)" +
           fenced + R"(}}}]},
           {"role":"tool","parts":[{"functionResponse":{"name":"lookup","response":{"content":"inside"}}}]}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = G().build_messages(c.messages, c.prompt, c.system, span_of(c.images));
    EXPECT_EQ(write_list(built.messages), canon(c.want_contents));
    EXPECT_EQ(built.system, c.want_system);
    // Vertex builds the very same contents.
    EXPECT_EQ(V().build_messages(c.messages, c.prompt, c.system, span_of(c.images)), built);
  }
}

// ---- local media files -------------------------------------------------------------------------

TEST(GoogleHandler, LocalMediaFilesGoInlineNeverAsAPath) {
  gax_testing::TempDir dir;
  const auto video = dir.write("clip.MOV", "abc");
  const auto audio = dir.write("voice.mp3", "ab");
  const auto flac = dir.write("take.FLAC", "a");
  const std::vector<Message> messages = {
      message::UserMultimodal{{content::VideoPath{video.string(), 1.0f, 4}, content::AudioPath{audio.string(), 8000},
                               content::AudioPath{flac.string(), {}}}}};
  ASSERT_EQ(google_local_media_gate(messages, std::nullopt), std::nullopt);
  auto built = google_build_messages(messages, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const std::string text = write_list(built->messages);
  EXPECT_EQ(text, canon(R"([{"role":"user","parts":[
      {"inlineData":{"mimeType":"video/quicktime","data":"YWJj"}},
      {"inlineData":{"mimeType":"audio/mp3","data":"YWI="}},
      {"inlineData":{"mimeType":"audio/flac","data":"YQ=="}}]}])"));
  EXPECT_EQ(text.find("file://"), std::string::npos);
  EXPECT_EQ(text.find(dir.path().string()), std::string::npos);
  EXPECT_EQ(G().build_messages(messages, "", std::nullopt, std::nullopt).messages, built->messages);
}

TEST(GoogleHandler, UnsendableLocalMediaIsRefusedWithTheNotImplementedError) {
  gax_testing::TempDir dir;
  const auto big = dir / "big.mp4";
  {
    // A sparse file one byte over the limit: nothing of it is written to disk.
    const auto made = dir.write("big.mp4", "");
    ASSERT_EQ(::truncate(made.c_str(), static_cast<off_t>(kGoogleInlineFileLimit + 1)), 0);
  }
  const auto at_limit = dir.write("limit.wav", "");
  ASSERT_EQ(::truncate(at_limit.c_str(), static_cast<off_t>(kGoogleInlineFileLimit)), 0);
  const auto fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir.mkdir("folder.mp4");
  const auto key = dir.write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  const auto notes = dir.write("notes.txt", "private");
  const auto audio_as_video = dir.write("song.mp3", "ID3");

  struct Case {
    const char* name;
    ContentBlock block;
    std::string_view mode;
  };
  const std::vector<Case> cases = {
      {"over the inline limit", content::VideoPath{big.string(), {}, {}}, "video-content-block"},
      {"missing", content::AudioPath{(dir / "nope.wav").string(), {}}, "audio-content-block"},
      {"a FIFO is not read (and does not block)", content::AudioPath{fifo.string(), {}}, "audio-content-block"},
      {"a directory", content::VideoPath{folder.string(), {}, {}}, "video-content-block"},
      {"a file not named as media", content::AudioPath{key.string(), {}}, "audio-content-block"},
      {"a text file", content::VideoPath{notes.string(), {}, {}}, "video-content-block"},
      {"audio named in a video block", content::VideoPath{audio_as_video.string(), {}, {}}, "video-content-block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ContentBlock> images = {content::Text{"x"}, c.block};
    const auto gate = google_local_media_gate({}, images);
    ASSERT_TRUE(gate.has_value());
    const auto* refused = gate->get_if<error::ModeNotImplemented>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->mode, c.mode);
    EXPECT_EQ(refused->backend, "google-gemini");

    auto built = google_build_messages({}, "p", std::nullopt, images);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), gate->message());
    EXPECT_EQ(built.error().message().find(dir.path().string()), std::string::npos);
    EXPECT_EQ(built.error().message().find("BEGIN OPENSSH"), std::string::npos);

    // The infallible builder never sends a path either: the refused part is named as omitted.
    const std::string text = write_list(G().build_messages({}, "p", std::nullopt, images).messages);
    EXPECT_EQ(text.find("file://"), std::string::npos);
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos);
    EXPECT_NE(text.find("[media omitted: mode "), std::string::npos);
    EXPECT_EQ(text.find("BEGIN OPENSSH"), std::string::npos);
    EXPECT_EQ(text.find("cHJpdmF0ZQ"), std::string::npos);  // "private" in Base64
  }
  // Exactly at the limit is allowed.
  const std::vector<ContentBlock> ok = {content::AudioPath{at_limit.string(), {}}};
  EXPECT_EQ(google_local_media_gate({}, ok), std::nullopt);
}

// ---- tools and body ----------------------------------------------------------------------------

TEST(GoogleHandler, BuildToolsGoldens) {
  const auto tools = values(R"([
      {"type":"function","function":{"name":"a","description":"does a","parameters":{"type":"object","additionalProperties":false}}},
      {"name":"b","description":5},
      {"description":"nameless"},
      {"type":"function","function":{"description":"nameless too"}}])");
  const auto want = canon(R"([
      {"name":"a","description":"does a","parameters":{"type":"object","additionalProperties":false}},
      {"name":"b","description":"","parameters":{"type":"object"}}])");
  EXPECT_EQ(write_list(G().build_tools(tools)), want);
  EXPECT_EQ(write_list(V().build_tools(tools)), want);
}

TEST(GoogleHandler, RequestBodyGoldens) {
  struct Case {
    const char* name;
    std::function<void(ApiRequest&)> edit;
    const char* want;
  };
  const char* kContents = R"([{"role":"user","parts":[{"text":"hi"}]}])";
  auto tools = [](ApiRequest& r) { r.tools = values(R"([{"name":"f","description":"","parameters":{}}])"); };
  const std::vector<Case> cases = {
      {"minimal", [](ApiRequest&) {},
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":512}})"},
      {"temperature, empty system, things never sent",
       [](ApiRequest& r) {
         r.temperature = 0.0;
         r.system = "";
         r.stable_prefix = "x";
         r.thinking_budget = 100;
         r.stream = true;
         r.cache_control = true;
         r.parallel_tool_calls = false;
         r.tool_choice = "none";  // no tools: no tool config
       },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"systemInstruction":{"parts":[{"text":""}]},
           "generationConfig":{"maxOutputTokens":512,"temperature":0.0}})"},
      {"negative temperature, zero max tokens",
       [](ApiRequest& r) {
         r.temperature = -0.5;
         r.max_tokens = 0;
       },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":0}})"},
      {"json object", [](ApiRequest& r) { r.response_format = response_format::JsonObject{}; },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],
           "generationConfig":{"maxOutputTokens":512,"responseMimeType":"application/json"}})"},
      {"json schema: name and strict not sent",
       [](ApiRequest& r) {
         r.response_format = response_format::JsonSchema{*gax_json::parse(R"({"type":"object"})"), true, "n"};
       },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],
           "generationConfig":{"maxOutputTokens":512,"responseMimeType":"application/json","responseSchema":{"type":"object"}}})"},
      {"tools, no choice", tools,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":512},
           "tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{}}]}],
           "toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {"none",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "none";
       },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":512},
           "tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{}}]}],
           "toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {"required",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "required";
       },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":512},
           "tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{}}]}],
           "toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {"Auto with a capital names a function",
       [&](ApiRequest& r) {
         tools(r);
         r.tool_choice = "Auto";
       },
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":512},
           "tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{}}]}],
           "toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["Auto"]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRequest r;
    r.model = "gemini-x";
    r.messages = values(kContents);
    r.max_tokens = 512;
    c.edit(r);
    const std::string body = gax_json::write(G().build_request_body(r));
    EXPECT_EQ(body, canon(c.want));
    EXPECT_EQ(body.find("gemini-x"), std::string::npos) << "the model travels only in the address";
    EXPECT_EQ(gax_json::write(V().build_request_body(r)), body);
  }
}

// ---- replies -----------------------------------------------------------------------------------

TEST(GoogleHandler, ReplyGoldens) {
  struct Case {
    const char* name;
    const char* body;
    std::string text;
    std::vector<ToolCall> calls;
    std::optional<ApiUsage> usage;
    std::optional<std::string> finish;
  };
  const std::vector<Case> cases = {
      {"two texts join with a newline",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":""},{"text":"b"}]},"finishReason":"STOP"},
                         {"content":{"parts":[{"text":"second candidate ignored"}]}}],
           "usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":9}})",
       "a\n\nb",
       {},
       ApiUsage{3, 4, 9, 0, 0},
       "STOP"},
      {"function calls in both spellings; args wrong type; empty name dropped",
       R"({"candidates":[{"content":{"parts":[
            {"functionCall":{"name":"f","args":{"x":1}}},
            {"function_call":{"name":"g","arguments":{"y":[true]}}},
            {"functionCall":{"name":"h","args":"text"}},
            {"functionCall":{"name":"","args":{}}},
            {"text":"and text","functionCall":{"name":"k"}}]}}]})",
       "and text",
       {ToolCall{std::nullopt, "f", {{"x", Value(1)}}},
        ToolCall{std::nullopt, "g", {{"y", *gax_json::parse("[true]")}}}, ToolCall{std::nullopt, "h", {}},
        ToolCall{std::nullopt, "k", {}}},
       std::nullopt,
       std::nullopt},
      {"empty reply stopped normally",
       R"({"candidates":[{"content":{"parts":[]},"finishReason":"MAX_TOKENS"}]})",
       "",
       {},
       std::nullopt,
       "MAX_TOKENS"},
      {"empty reply with an empty-name call and STOP",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":""}}]},"finishReason":"STOP"}]})",
       "",
       {},
       std::nullopt,
       "STOP"},
      {"no candidates, no feedback",
       R"({"usageMetadata":{"promptTokenCount":-3,"totalTokenCount":1.5}})",
       "",
       {},
       ApiUsage{0, 0, 0, 0, 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const ProtocolHandler* h : {&G(), &V()}) {
      auto got = h->parse_response(c.body);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->text, c.text);
      EXPECT_EQ(got->tool_calls, c.calls);
      EXPECT_EQ(got->usage, c.usage);
      EXPECT_EQ(got->finish_reason, c.finish);
      EXPECT_TRUE(got->thinking.empty());
      EXPECT_TRUE(got->output_items.empty());
    }
  }
}

TEST(GoogleHandler, ReplyErrors) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})",
       "inference failed: Google blocked the request (blockReason: SAFETY)"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":""}}]},"finishReason":"RECITATION"}]})",
       "inference failed: Google returned no content (finishReason: RECITATION)"},
      {R"({"candidates":[{"finishReason":"SAFETY"}],"promptFeedback":{"blockReason":"OTHER"}})",
       "inference failed: Google blocked the request (blockReason: OTHER)"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    auto got = G().parse_response(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(V().parse_response(body).error().message(), want);
  }
  auto broken = G().parse_response("{\"candidates\":[");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("inference failed: parse response: ")) << broken.error().message();
}

// ---- stream lines ------------------------------------------------------------------------------

TEST(GoogleHandler, StreamLineGoldens) {
  struct Case {
    const char* name;
    const char* data;
    std::vector<s::StreamEvent> want;
  };
  const std::vector<Case> cases = {
      {"text, usage, finish",
       R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],
          "usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":99}})",
       {s::TextDelta{"Hi"}, s::Usage{5, 2, 0, 0}, s::FinishReason{"STOP"}}},
      {"empty text then a call: calls are numbered among calls, not parts",
       R"({"candidates":[{"content":{"parts":[{"text":""},{"functionCall":{"name":"f","args":{"b":2,"a":1}}}]}}]})",
       {s::ToolCallStart{0, std::nullopt, "f"}, s::ToolCallArgumentsDelta{0, R"({"a":1,"b":2})"}}},
      {"a call without args; snake_case spelling unknown here",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"g"}},{"function_call":{"name":"h"}},
           {"functionCall":{"name":""}}]}}]})",
       {s::ToolCallStart{0, std::nullopt, "g"}, s::ToolCallArgumentsDelta{0, "{}"}}},
      {"usage alone", R"({"usageMetadata":{}})", {s::Usage{0, 0, 0, 0}}},
      {"not JSON", "{\"candidates\":", {}},
      {"not an object", "[1]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(G().parse_stream_event("ignored", c.data), c.want);
    EXPECT_EQ(V().parse_stream_event("", c.data), c.want);
  }
}

TEST(GoogleHandler, StreamFoldsToTheSameReplyWhereverTheBytesAreCut) {
  constexpr std::string_view kStream =
      "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"Sun\"}]}}],"
      "\"usageMetadata\":{\"promptTokenCount\":9,\"candidatesTokenCount\":1}}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"ny \\u2600\"}]}}]}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"\"},{\"functionCall\":"
      "{\"name\":\"weather\",\"args\":{\"city\":\"Oslo\"}}}]}}]}\r\n\r\n"
      // A second call on a line of its own is a call of its own, not a part of the first.
      "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":"
      "{\"name\":\"weather\",\"args\":{\"city\":\"Bergen\"}}}]},\"finishReason\":\"STOP\"}],"
      "\"usageMetadata\":{\"promptTokenCount\":9,\"candidatesTokenCount\":6,\"totalTokenCount\":15}}\r\n\r\n";
  auto fold = [&](std::vector<std::string_view> chunks) {
    s::StreamAccumulator acc;
    auto reader = G().stream_reader();
    s::SseDecoder decoder([&](std::string_view event, std::string_view data) {
      for (auto& e : reader(event, data)) acc.push(std::move(e));
    });
    for (auto c : chunks) decoder.feed(c);
    decoder.finish();
    return std::move(acc).finish_with_usage();
  };
  s::AccumulatedResponse want;
  want.text = "Sunny \xe2\x98\x80";
  want.tool_calls = {ToolCall{std::nullopt, "weather", {{"city", Value("Oslo")}}},
                     ToolCall{std::nullopt, "weather", {{"city", Value("Bergen")}}}};
  want.finish_reason = "STOP";
  want.usage = ApiUsage{9, 6, 15, 0, 0};
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut)
    ASSERT_EQ(fold({kStream.substr(0, cut), kStream.substr(cut)}), want) << "cut at " << cut;
}

}  // namespace google_cases
}  // namespace
}  // namespace gax_inference::protocol
