/*
 * Checks the payload readers and the stream splitter, first apart and then joined. Tables of
 * single payloads pin the exact events and their order for both wire formats. The decoder tests
 * cut one body at many positions and demand the same result each time, since chunk borders must
 * not show in the output. The last tests run whole bodies through decoder and reader together,
 * some of them on into a StreamAccumulator, to check the finished reply.
 */
#include "gax_inference/protocol/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_inference::stream {
namespace {

// Puts the events on one line for failure messages; an empty list shows as nothing.
std::string show(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) out += debug_string(e) + "; ";
  return out;
}

// Each row is a full line with its prefix, and whole vectors are compared, so a missing, extra or
// reordered event fails the row.
TEST(ChatCompletionsLine, Events) {
  struct Case {
    const char* what;
    std::string line;
    std::vector<StreamEvent> events;
  };
  // In the usage rows, 100 prompt tokens with 40 cached give 60 uncached and 40 cached, and 150
  // cached is cut to 100, leaving 0. The error rows yield no ordinary event, which is what lets
  // the error lookup run; the rows with text next to an "error" member or word have an event
  // already and never reach it. The local server's numeric code 400 is expected as the string
  // "400".
  const std::vector<Case> cases = {
      {"no blank after the colon", R"(data:{"choices":[{"delta":{"content":"x"}}]})", {}},
      {"end marker", "data: [DONE]", {}},
      {"short line", "data:", {}},
      {"not JSON", "data: {oops", {}},
      {"other field", R"(event: {"choices":[{"delta":{"content":"x"}}]})", {}},
      {"empty content and no reason", R"(data: {"choices":[{"delta":{"content":""},"finish_reason":null}]})", {}},
      {"text", R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", {TextDelta{"Hi"}}},
      {"an error object in place of a chunk: the service's fields",
       R"(data: {"error":{"type":"server_error","code":"rate_limit_exceeded","message":"slow down"}})",
       {Error{{}, gax_http::ErrorFields{{"server_error", "rate_limit_exceeded"}, "slow down", std::nullopt}}}},
      {"a local server's error object as the chunk itself, its numeric code kept",
       R"(data: {"object":"error","message":"too long","type":"BadRequestError","param":null,"code":400})",
       {Error{{}, gax_http::ErrorFields{{"BadRequestError", "400"}, "too long", std::nullopt}}}},
      {"an object of another kind is no error",
       R"(data: {"object":"chat.completion.chunk","choices":[{"delta":{"content":"Hi"}}]})",
       {TextDelta{"Hi"}}},
      {"an error member of null is no error",
       R"(data: {"choices":[{"delta":{"content":"Hi"}}],"error":null})",
       {TextDelta{"Hi"}}},
      {"a text that names an error is text",
       R"(data: {"choices":[{"delta":{"content":"\"error\""}}]})",
       {TextDelta{"\"error\""}}},
      {"a pair cut between chunks: each half reads as U+FFFD",
       R"(data: {"choices":[{"delta":{"content":"Hi\ud83d"}}]})",
       {TextDelta{"Hi\xEF\xBF\xBD"}}},
      {"bytes that are not UTF-8",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}",
       {TextDelta{"\xEF\xBF\xBD"}}},
      {"finish reason before text",
       R"(data: {"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}]})",
       {FinishReason{"stop"}, TextDelta{"!"}}},
      {"only the first choice",
       R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
       {TextDelta{"a"}}},
      {"tool call start and arguments",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_9","function":{"name":"get","arguments":"{\"a\""}}]}}]})",
       {ToolCallStart{2, "call_9", "get"}, ToolCallArgumentsDelta{2, "{\"a\""}}},
      {"empty name still starts a call",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":""}}]}}]})",
       {ToolCallStart{0, std::nullopt, ""}}},
      {"arguments only, empty arguments dropped",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}},{"index":1,"function":{"arguments":""}}]}}]})",
       {ToolCallArgumentsDelta{1, ":1}"}}},
      {"negative and fractional index go to 0",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"n"}},{"index":1.5,"function":{"name":"f"}}]}}]})",
       {ToolCallStart{0, std::nullopt, "n"}, ToolCallStart{0, std::nullopt, "f"}}},
      {"element without function", R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x"}]}}]})", {}},
      {"usage after empty choices",
       R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":40}}})",
       {Usage{60, 5, 40, 0}}},
      {"cached beyond prompt",
       R"(data: {"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":150}}})",
       {Usage{0, 5, 100, 0}}},
      {"zero usage makes no event", R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", {}},
      {"mistyped usage counts read as 0",
       R"(data: {"usage":{"prompt_tokens":"9","completion_tokens":3}})",
       {Usage{0, 3, 0, 0}}},
  };
  // The line is parsed again for the message, which works because the reader keeps nothing between
  // calls; the message is built only when the comparison fails.
  for (const auto& c : cases)
    EXPECT_EQ(parse_openai_sse_line(c.line), c.events) << c.what << ": " << show(parse_openai_sse_line(c.line));
}

// Event name and payload are separate columns because the reader picks its branch by the name.
// Several rows fix behavior that differs from the chat reader: an empty name starts no call, an
// empty argument delta is kept, and an empty usage object still gives a Usage of zeros.
TEST(ResponsesEvent, Events) {
  // Used both inside the payload and to build the expected value, so the row proves that the whole
  // reasoning item passes through, with its id and encrypted_content.
  const auto item_json = R"({"type":"reasoning","id":"rs_1","encrypted_content":"e"})";
  struct Case {
    const char* what;
    std::string event;
    std::string data;
    std::vector<StreamEvent> events;
  };
  // A "call_id" of null counts as present, so the "id" next to it is not used. In the error rows,
  // an error object at the top wins over one inside the response, even when its message is the
  // number 5 and gives nothing: there is no falling back to the inner one. Blank codes are left
  // out, while a message keeps its spaces and line feed. Completed usage of 100 input tokens with
  // 30 cached gives 70 and 30.
  const std::vector<Case> cases = {
      {"not JSON", "response.output_text.delta", "{", {}},
      {"unknown name", "response.created", R"({"response":{}})", {}},
      {"text delta", "response.output_text.delta", R"({"delta":"he"})", {TextDelta{"he"}}},
      {"empty text delta", "response.output_text.delta", R"({"delta":""})", {}},
      {"call added with arguments",
       "response.output_item.added",
       R"({"output_index":2,"item":{"type":"function_call","call_id":"c1","id":"fc_1","name":"f","arguments":"{}"}})",
       {ToolCallStart{2, "c1", "f"}, ToolCallArguments{2, "{}", false}}},
      {"call added without a name",
       "response.output_item.added",
       R"({"output_index":0,"item":{"type":"function_call","name":"","arguments":"{\"a\":1}"}})",
       {ToolCallArguments{0, "{\"a\":1}", false}}},
      {"call_id null hides id",
       "response.output_item.added",
       R"({"item":{"type":"function_call","call_id":null,"id":"fc_1","name":"f"}})",
       {ToolCallStart{0, std::nullopt, "f"}}},
      {"id when no call_id",
       "response.output_item.added",
       R"({"item":{"type":"function_call","id":"fc_1","name":"f"}})",
       {ToolCallStart{0, "fc_1", "f"}}},
      {"message item added", "response.output_item.added", R"({"item":{"type":"message"}})", {}},
      {"call done",
       "response.output_item.done",
       R"({"output_index":1,"item":{"type":"function_call","name":"f","arguments":"{\"b\":2}"}})",
       {ToolCallArguments{1, "{\"b\":2}", true}}},
      {"reasoning done",
       "response.output_item.done",
       std::string(R"({"item":)") + item_json + "}",
       {OutputItem{gax_json::parse(item_json).value()}}},
      {"argument delta, also empty",
       "response.function_call_arguments.delta",
       R"({"output_index":3,"delta":""})",
       {ToolCallArgumentsDelta{3, ""}}},
      {"arguments done",
       "response.function_call_arguments.done",
       R"({"output_index":3,"arguments":""})",
       {ToolCallArguments{3, "", true}}},
      {"completed without response", "response.completed", R"({"type":"response.completed"})", {}},
      {"completed without usage", "response.completed", R"({"response":{"status":"completed"}})", {Completed{}}},
      {"completed with zero usage",
       "response.completed",
       R"({"response":{"usage":{}}})",
       {Usage{0, 0, 0, 0}, Completed{}}},
      {"completed with usage",
       "response.completed",
       R"({"response":{"usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":30}}}})",
       {Usage{70, 20, 30, 0}, Completed{}}},
      {"incomplete without details",
       "response.incomplete",
       R"({"response":{}})",
       {FinishReason{"incomplete"}, Error{"managed inference incomplete: incomplete"}}},
      {"incomplete with reason",
       "response.incomplete",
       R"({"response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       {FinishReason{"max_output_tokens"}, Error{"managed inference incomplete: max_output_tokens"}}},
      // Error events carry the service's fields as sent: shown (secrets out, cut) where the call's
      // secrets are known.
      {"error with only a code",
       "error",
       R"({"error":{"code":"rate_limit"}})",
       {Error{{}, gax_http::ErrorFields{{"rate_limit"}, std::nullopt, std::nullopt}}}},
      {"the documented error event: code and message at the top",
       "error",
       R"({"type":"error","code":"server_error","message":"The server had an error","param":null})",
       {Error{{}, gax_http::ErrorFields{{"server_error"}, "The server had an error", std::nullopt}}}},
      {"failed reads the response's error",
       "response.failed",
       R"({"response":{"error":{"message":"  overloaded \n","type":"server_error","code":"  "}}})",
       {Error{{}, gax_http::ErrorFields{{"server_error"}, "  overloaded \n", std::nullopt}}}},
      {"the error object comes first",
       "error",
       R"({"error":{"message":"top","type":"t1"},"response":{"error":{"message":"inner","code":"c2"}}})",
       {Error{{}, gax_http::ErrorFields{{"t1"}, "top", std::nullopt}}}},
      {"no code and no message",
       "error",
       R"({"error":{"message":5},"response":{"error":{"message":"inner"}}})",
       {Error{"the stream's error event named neither a code nor a message", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto got = parse_openai_responses_sse_line(c.event, c.data);
    EXPECT_EQ(got, c.events) << c.what << ": " << show(got);
  }
}

// ---------------------------------------------------------------------------------------------

struct Seen {
  // Owns its strings, because the views given to the sink do not outlast the call.
  std::string event, data;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Runs one decoder over the chunks in order and then finishes it, so an event left open at the end
// is part of the result.
std::vector<Seen> split(const std::vector<std::string_view>& chunks) {
  std::vector<Seen> out;
  SseDecoder d([&](std::string_view e, std::string_view data) { out.push_back({std::string(e), std::string(data)}); });
  for (auto c : chunks) d.feed(c);
  d.finish();
  return out;
}

// One body mixes the three line ends with a comment, an ignored "id" field, an event without data,
// a bare "data" line and an end without a blank line.
TEST(SseDecoder, FieldsAndLineEnds) {
  const std::string body =
      ": keep-alive\r\n"
      "event: first\r\n"
      "data: one\r\n"
      "data:two\r\n"
      "id: 7\r\n"
      "\r\n"
      "data: {\"a\":1}\n"
      "\n"
      "event: no-data\n"
      "\n"
      "event: cr-only\r"
      "data:  spaced\r"
      "\r"
      "data\n"
      "\n"
      "data: last without blank line";
  // Five events come out. "no-data" is absent and its name does not show up on a later event;
  // "data:  spaced" loses one of its two blanks; the bare "data" line gives an event with empty
  // data; the last one appears only because finish() dispatches it.
  const std::vector<Seen> expected = {
      {"first", "one\ntwo"}, {"", "{\"a\":1}"}, {"cr-only", " spaced"}, {"", ""}, {"", "last without blank line"}};
  EXPECT_EQ(split({body}), expected);

  // Every cut into two and three chunks gives the same events (CR LF split across chunks included).
  for (std::size_t i = 0; i <= body.size(); ++i) {
    std::string_view b = body;
    ASSERT_EQ(split({b.substr(0, i), b.substr(i)}), expected) << "cut at " << i;
    // k starts at i, so the middle chunk is empty at first. When i falls between CR and LF, that
    // empty chunk arrives while the decoder waits for the LF, and must not make it forget. Steps
    // of 7 keep the number of runs down.
    for (std::size_t k = i; k <= body.size(); k += 7)
      ASSERT_EQ(split({b.substr(0, i), b.substr(i, k - i), b.substr(k)}), expected) << "cuts at " << i << "," << k;
  }
  // One byte at a time.
  std::vector<std::string_view> bytes;
  // Here every CR LF pair is split, and every line that is not blank is put together in the
  // carry-over buffer.
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
  EXPECT_EQ(split(bytes), expected);
}

// Follows a typical reply to the end: two pieces of text, a tool call whose arguments come in
// fragments, a finish reason, usage in a chunk without choices, and the end marker. The fragments
// {"city": and "Oslo"} are valid JSON only once joined.
TEST(SseDecoder, ChatStreamCutAnywhereFoldsToTheSameReply) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Let me \"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"check.\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":\"function\","
      "\"function\":{\"name\":\"weather\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"city\\\":\"}}]}}]}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"Oslo\\\"}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7}}\n\n"
      "data: [DONE]\n\n";
  // Builds a new accumulator and decoder for each run, so no cut can profit from state left by the
  // one before. The event name is ignored, as chat streams are read from the data alone.
  auto fold_chunks = [](const std::vector<std::string_view>& chunks) {
    StreamAccumulator acc;
    SseDecoder d([&](std::string_view, std::string_view data) {
      for (auto& e : parse_openai_sse_data(data)) acc.push(std::move(e));
    });
    for (auto c : chunks) d.feed(c);
    d.finish();
    return std::move(acc).finish_with_usage();
  };
  // The uncut body is checked against literal values once and then serves as the reference for all
  // the cuts.
  const auto whole = fold_chunks({body});
  EXPECT_EQ(whole.text, "Let me check.");
  // Asserted, not just expected, because the next lines index the first call.
  ASSERT_EQ(whole.tool_calls.size(), 1u);
  EXPECT_EQ(whole.tool_calls[0].id, "call_a");
  EXPECT_EQ(whole.tool_calls[0].arguments.at("city"), gax_json::Value("Oslo"));
  EXPECT_EQ(whole.finish_reason, "tool_calls");
  // The third number is the total, 12 + 7.
  EXPECT_EQ(whole.usage, (protocol::ApiUsage{12, 7, 19, 0, 0}));
  // The cuts also fall inside JSON escapes, field names and the blank lines between events.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    std::string_view b = body;
    ASSERT_EQ(fold_chunks({b.substr(0, i), b.substr(i)}), whole) << "cut at " << i;
  }
}

// The limit is 64 bytes and the large data line has 106, its prefix included. Which check catches
// it depends on the cut: if more than 64 bytes of it end a chunk, feed() starts skipping the line;
// otherwise the line is completed and line() refuses its 100-byte value. Both ways must give the
// same two events.
TEST(SseDecoder, OversizedEventIsDroppedWholeAtAnyCut) {
  const std::string big(100, 'x');
  // The tail line is small enough by itself but belongs to the oversized event, so it must vanish
  // too. The blank line after it ends the dropping, and event "e" is read as usual.
  const std::string body = "data: a\n\ndata: " + big + "\ndata: tail of the big event\n\nevent: e\ndata: b\n\n";
  const std::vector<Seen> expected = {{"", "a"}, {"e", "b"}};
  for (std::size_t i = 0; i <= body.size(); ++i) {
    // Results and decoder are made anew for each cut, so a skip left over from one run cannot hide
    // a fault in the next.
    std::vector<Seen> out;
    SseDecoder d(
        [&](std::string_view e, std::string_view data) {
          out.push_back({std::string(e), std::string(data)});
        },
        64);
    const std::string_view b = body;
    d.feed(b.substr(0, i));
    d.feed(b.substr(i));
    d.finish();
    ASSERT_EQ(out, expected) << "cut at " << i;
  }
}

// The first chunk opens two calls at once, with {"x": for index 0 and {"y" for index 1. The rest
// arrives in the opposite order, :2} for 1 and then 1} for 0. Appending by arrival and not by
// index would give broken JSON; the right result is {"x":1} and {"y":2}.
TEST(SseDecoder, InterleavedToolCallsFoldPerIndex) {
  const std::string body =
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":"
      "\"{\\\"x\\\":\"}},"
      "{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{\\\"y\\\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\":2}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n";
  StreamAccumulator acc;
  for (auto& e :
       parse_event_stream(body, [](std::string_view, std::string_view d) { return parse_openai_sse_data(d); }))
    acc.push(std::move(e));
  auto r = std::move(acc).finish_with_usage();
  // Stops the test here if a call is missing, since both elements are indexed below.
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "a");
  EXPECT_EQ(r.tool_calls[0].arguments.at("x"), gax_json::Value(1u));
  EXPECT_EQ(r.tool_calls[1].id, "b");
  EXPECT_EQ(r.tool_calls[1].arguments.at("y"), gax_json::Value(2u));
}

// The body ends in the middle of a JSON object. finish() still completes the line and dispatches
// its data, so the reader is handed the fragment and must make no event of it, while the text
// before it stays.
TEST(SseDecoder, TruncatedStreamLosesOnlyTheBrokenEvent) {
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"del";
  auto events =
      parse_event_stream(body, [](std::string_view, std::string_view data) { return parse_openai_sse_data(data); });
  EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"a"}}));
}

// Reads a Responses body from bytes to events, with the event names coming from the stream itself
// and not from a table.
TEST(ParseEventStream, ResponsesBody) {
  const std::string body =
      "event: response.output_text.delta\ndata: {\"delta\":\"Hi\"}\n\n"
      "event: response.completed\ndata: {\"response\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n";
  // The reader takes name and data in the order the decoder gives them, so it can be passed
  // without a wrapping lambda.
  auto events = parse_event_stream(body, &parse_openai_responses_sse_line);
  // With no cached count sent, all 3 input tokens count as uncached. Completed comes last, after
  // the usage from the same event.
  EXPECT_EQ(events, (std::vector<StreamEvent>{TextDelta{"Hi"}, Usage{3, 1, 0, 0}, Completed{}}));
}

}  // namespace
}  // namespace gax_inference::stream
