/*
 * Checks how agent output is folded into an InvokeResult, by feeding literal lines or whole
 * trajectory texts and comparing the fields, the JSON form or the error text that comes out.
 * Claude Code lines go through claude(), which runs three folds side by side and demands one
 * result from them. Codex lines go to a CodexFold, whose answer is ready only after finish(), and
 * mini-swe-agent texts are parsed in a single call. The item table, the tail cap and the JSON form
 * are tested by direct calls.
 */
#include "gax_external_agents/result.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace gax_external_agents::runner {
namespace {

namespace json = boost::json;

// Folds `line` as read in place: it lies in a buffer where `after` and the padding follow it.
void fold_padded(ClaudeFold& fold, std::string_view line, std::string_view after) {
  // The padding is made of closing braces rather than zeros, so a reader that ran past the view
  // would find a cut object completed and give a different result. The buffer dies on return, so
  // whatever the fold keeps for later comparison must be its own copy.
  std::string buffer(line);
  buffer.append(after);
  buffer.append(kLinePadding, '}');
  fold.padded_line(std::string_view(buffer).substr(0, line.size()));
}

// Folds the lines three times, with an emitter (every event built whole), without one (only what
// the result keeps), and without one read in place, the next line following each: all readings
// must give the same result.
InvokeResult claude(std::initializer_list<std::string_view> lines, std::vector<protocol::StreamEvent>* seen = nullptr) {
  std::vector<protocol::StreamEvent> sink;
  // Only the fold with an emitter fills this vector, so a caller's `seen` gets each event once
  // although every line is folded three times.
  auto* target = seen ? seen : &sink;
  ClaudeFold full([target](protocol::StreamEvent ev) { target->push_back(std::move(ev)); });
  ClaudeFold light;
  ClaudeFold in_place;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    full.line(*it);
    light.line(*it);
    // The next line is what lies behind this one, as in a real read buffer; the last line is
    // followed by a plain line end.
    fold_padded(in_place, *it, std::next(it) != lines.end() ? *std::next(it) : std::string_view("\n"));
  }
  EXPECT_EQ(to_json(full.result()), to_json(light.result()));
  EXPECT_EQ(to_json(in_place.result()), to_json(light.result()));
  // Compared apart from the JSON because to_json() leaves lossy_lines out; a reading that mended a
  // line without counting it would otherwise pass.
  EXPECT_EQ(full.result().lossy_lines, light.result().lossy_lines);
  EXPECT_EQ(in_place.result().lossy_lines, light.result().lossy_lines);
  return light.result();
}

// One text block and two tool_use blocks, the second without id, name or input, so one such line
// must add one turn and two tool calls.
constexpr const char* kAssistantTwoTools =
    R"({"type":"assistant","session_id":"s","uuid":"u","message":{"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"c":1}},{"type":"tool_use"}]}})";

TEST(ClaudeFold, SequencesOfEventsToResults) {
  // Only the first system event sets the session; a result replaces answer, cost, duration.
  auto r = claude(
      {R"({"type":"system","subtype":"init","session_id":"first"})",
       R"({"type":"system","subtype":"init","session_id":"second"})", kAssistantTwoTools,
       R"({"type":"assistant","session_id":"s","uuid":"u","message":null})",
       R"({"type":"assistant","session_id":"s","uuid":"u","message":{"content":"str"}})",
       R"({"type":"result","subtype":"success","is_error":false,"session_id":"other","result":"done","duration_ms":12,"total_cost_usd":0.5})"});
  EXPECT_EQ(r.session_id, "first");
  // Each assistant line counts as a turn, even with a null message or a string as content: 1 + 1 +
  // 1 = 3. Only the first of them holds tool calls.
  EXPECT_EQ(r.turns, 3u);
  EXPECT_EQ(r.tool_calls, 2u);
  ASSERT_EQ(r.tool_uses.size(), 2u);
  EXPECT_EQ(r.tool_uses[0].id, "t1");
  EXPECT_EQ(r.tool_uses[0].input, json::parse(R"({"c":1})"));
  // A tool_use block without its fields is still recorded, with empty strings and a null input, so
  // tool_calls and tool_uses.size() stay equal.
  EXPECT_EQ(r.tool_uses[1].id, "");
  EXPECT_EQ(r.tool_uses[1].name, "");
  EXPECT_TRUE(r.tool_uses[1].input.is_null());
  EXPECT_EQ(r.answer, "done");
  EXPECT_EQ(r.duration_ms, 12u);
  EXPECT_EQ(r.total_cost_usd, 0.5);
  EXPECT_FALSE(r.is_error);

  auto turns = claude({kAssistantTwoTools, kAssistantTwoTools, kAssistantTwoTools,
                       R"({"type":"result","subtype":"s","is_error":false,"session_id":"s","num_turns":7})"});
  // num_turns in the result line replaces the count kept so far: three assistant lines would give
  // 3, and 7 is reported.
  EXPECT_EQ(turns.turns, 7u);
  EXPECT_EQ(turns.answer, "");
  EXPECT_EQ(turns.duration_ms, 0u);
}

TEST(ClaudeFold, ALineReadInPlaceEndsWhereItsTextEnds) {
  // What follows the text in its buffer would complete it, or spoil it: neither counts.
  struct Case {
    std::string_view line, after;
    bool folded;
  } cases[] = {
      {R"({"type":"system","subtype":"init")", R"(,"session_id":"S"})", false},
      {R"({"type":"system","subtype":"init","session_id":"S")", "}", false},
      {R"({"type":"system","subtype":"init","session_id":"S"})", R"(]]"x)", true},
      {R"({"type":"system","subtype":"init","session_id":"S)", R"("})", false},
  };
  for (const auto& c : cases) {
    // Both folds are new for each case, since a session or an error left from the case before
    // would decide the checks below.
    ClaudeFold in_place;
    fold_padded(in_place, c.line, c.after);
    ClaudeFold copied;
    copied.line(c.line);
    EXPECT_EQ(to_json(in_place.result()), to_json(copied.result())) << c.line;
    // In the first case the text stops after "init" and the bytes behind it would add session S
    // and the closing brace. A reader that went on would set a session; the right outcome is no
    // session and a malformed-line error. Only the third case is whole by itself, and the junk
    // behind it must not spoil it.
    EXPECT_EQ(in_place.result().session_id.has_value(), c.folded) << c.line;
    EXPECT_EQ(in_place.result().error.has_value(), !c.folded) << c.line;
  }
}

TEST(ClaudeFold, ToolInputsOfEveryShapeReadTheSameEveryWay) {
  // Repeated keys (at the top and deeper), arrays, nesting and every kind of scalar: the fast
  // reader builds what the exact one does, or leaves the line to it.
  auto r = claude({
      R"({"type":"assistant","session_id":"s","uuid":"u","message":{"content":[{"type":"tool_use","id":"a","name":"n","input":{"k":1,"k":2}}]}})",
      R"({"type":"assistant","session_id":"s","uuid":"u","message":{"content":[{"type":"tool_use","id":"b","name":"n","input":{"o":{"x":[1,{"y":true,"y":null}]}}}]}})",
      R"({"type":"assistant","session_id":"s","uuid":"u","message":{"content":[{"type":"tool_use","id":"c","name":"n","input":[[],{},"t",-1,18446744073709551615,2.5,false,null]}]}})",
      R"({"type":"assistant","session_id":"s","uuid":"u","message":{"content":[{"type":"tool_use","id":"d","name":"n","input":{"b":{"z":1,"a":[{"q":"é"}]},"a":0}}]}})",
  });
  // The first two inputs, with their repeated keys, have no expected value here: what is checked
  // for them is that the three readings in claude() agree.
  EXPECT_EQ(r.turns, 4u);
  ASSERT_EQ(r.tool_uses.size(), 4u);
  // 18446744073709551615 is the largest 64-bit unsigned value and does not fit a signed one, so it
  // must stay an unsigned integer, while -1 stays signed and 2.5 a double.
  EXPECT_EQ(r.tool_uses[2].input, json::parse(R"([[],{},"t",-1,18446744073709551615,2.5,false,null])"));
  EXPECT_EQ(r.tool_uses[3].input, json::parse(R"({"b":{"z":1,"a":[{"q":"é"}]},"a":0})"));
}

TEST(ClaudeFold, AgentErrorsAndMalformedLines) {
  auto err = claude(
      {R"({"type":"result","subtype":"error_max_turns","is_error":true,"session_id":"s","terminal_reason":"max_\"turns"})"});
  EXPECT_TRUE(err.is_error);
  // The JSON escape is first decoded to max_"turns and then escaped again inside Some("..."),
  // which is why the backslash is back in the expected text. An absent terminal_reason reads None.
  EXPECT_EQ(err.error, "agent reported error (subtype=error_max_turns, terminal=Some(\"max_\\\"turns\"))");
  auto none = claude({R"({"type":"result","subtype":"x","is_error":true,"session_id":"s"})"});
  EXPECT_EQ(none.error, "agent reported error (subtype=x, terminal=None)");

  // A malformed first line is remembered but does not make the result an error.
  auto mal =
      claude({"{not json", R"({"type":"result","subtype":"s","is_error":false,"session_id":"s","result":"ok"})"});
  EXPECT_FALSE(mal.is_error);
  EXPECT_EQ(mal.answer, "ok");
  // error can hold a value while is_error is false, so a caller must decide failure by is_error
  // and not by whether error is set.
  ASSERT_TRUE(mal.error);
  EXPECT_TRUE(mal.error->starts_with("malformed JSON: ")) << *mal.error;
  // After an answer, a malformed line is ignored; an earlier error is kept by a successful result.
  auto late = claude({R"({"type":"result","subtype":"s","is_error":false,"session_id":"s","result":"ok"})", "{bad"});
  EXPECT_FALSE(late.error);
}

TEST(ClaudeFold, BytesThatAreNotUtf8AreReplacedNotFatal) {
  // The bad byte is joined on from an ordinary literal, because a raw string would hold the four
  // characters of the escape instead of the byte.
  const std::string bad =
      std::string(R"({"type":"result","subtype":"s","is_error":false,"session_id":"S","result":"a)") + "\xff" + R"("})";
  auto r = claude({bad});
  EXPECT_EQ(r.answer, "a\uFFFD");
  EXPECT_EQ(r.lossy_lines, 1u);
  EXPECT_FALSE(r.error);
  CodexFold codex;
  // 0xC3 opens a two-byte sequence, but a quote follows it. Only the 0xC3 may be replaced: if the
  // quote went with it, the JSON string would have no end and the line would be lost.
  codex.line(std::string(R"({"type":"item.completed","item":{"type":"agent_message","text":"x)") + "\xc3" + R"("}})");
  auto c = codex.finish(0);
  EXPECT_EQ(c.answer, "x\uFFFD");
  EXPECT_EQ(c.lossy_lines, 1u);
}

// Model output cut inside a surrogate pair comes as a lone surrogate escape: the event is read
// with U+FFFD in its place, never dropped, whether or not anyone follows the run.
TEST(ClaudeFold, LoneSurrogateEscapesAreReplacedNotDropped) {
  std::vector<protocol::StreamEvent> seen;
  // Read whole, lightly and in place (see claude()): every reading mends the line.
  auto r = claude({R"({"type":"result","subtype":"s","is_error":false,"session_id":"S","result":"a\ud83d"})"}, &seen);
  EXPECT_EQ(r.answer, "a\uFFFD");
  EXPECT_EQ(r.lossy_lines, 1u);
  // The streamed part is evaluated only when the check fails, and then error holds a value, so the
  // dereference is sound.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(seen.size(), 1u);
  CodexFold codex;
  // A low surrogate before a high one does not form a pair, so each is replaced by itself: two
  // U+FFFD, then the x.
  codex.line(R"({"type":"item.completed","item":{"type":"agent_message","text":"\udc00\ud800x"}})");
  auto c = codex.finish(0);
  EXPECT_EQ(c.answer, "\uFFFD\uFFFDx");
  // Counts lines, not replacements: two were made in this line, and it adds 1.
  EXPECT_EQ(c.lossy_lines, 1u);
}

TEST(ClaudeFold, EmitterGetsEachParsedEventInOrder) {
  std::vector<protocol::StreamEvent> seen;
  claude({"", "{bad", R"({"type":"system","subtype":"init","session_id":"s"})", R"({"type":"x"})"}, &seen);
  // Of four lines two give events: the empty and the malformed one give none, while an unknown
  // type is still passed on, as OtherEvent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::SystemEventData>(seen[0]));
  EXPECT_TRUE(std::holds_alternative<protocol::OtherEvent>(seen[1]));
}

TEST(InvokeResultJson, EmptyAndFullForms) {
  // Unset optionals and a zero dropped_attachments are left out, whereas the other zero counters,
  // the empty answer and the empty tool list are written.
  EXPECT_EQ(to_json(InvokeResult{}),
            R"({"answer":"","turns":0,"tool_calls":0,"tool_uses":[],"duration_ms":0,"is_error":false})");
  InvokeResult r;
  r.answer = "a";
  r.session_id = "s";
  // The keys are given as b, a and expected back as a, b: the JSON form sorts the keys of tool
  // inputs, so its text does not depend on the order the agent used.
  r.tool_uses.push_back({"i", "n", json::parse(R"({"b":1,"a":2})")});
  r.total_cost_usd = 0.25;
  r.dropped_attachments = 2;
  r.is_error = true;
  r.error = "e";
  EXPECT_EQ(
      to_json(r),
      R"({"answer":"a","session_id":"s","turns":0,"tool_calls":0,"tool_uses":[{"id":"i","name":"n","input":{"a":2,"b":1}}],"duration_ms":0,"total_cost_usd":0.25,"dropped_attachments":2,"is_error":true,"error":"e"})");
  EXPECT_EQ(InvokeError::timeout(300).message(), "subprocess timed out after 300s");
  EXPECT_EQ(InvokeError::cancelled().message(), "subprocess cancelled");
  EXPECT_EQ(InvokeError::io("wait: x").message(), "subprocess I/O failed: wait: x");
}

TEST(CodexItemCall, Table) {
  // `result` pairs the expected output with is_error; nullopt means the item yields a call without
  // any outcome, as web_search does.
  struct Case {
    const char* type;
    const char* item;
    const char* name;
    const char* input;
    std::optional<std::pair<std::string, bool>> result;
  } cases[] = {
      {"command_execution", R"({"id":"c","command":"ls","status":"completed","exit_code":2})", "command_execution",
       R"({"command":"ls"})", std::pair<std::string, bool>{"", true}},
      {"command_execution", R"({"status":"failed","exit_code":0,"aggregated_output":"out"})", "command_execution",
       R"({"command":null})", std::pair<std::string, bool>{"out", true}},
      {"command_execution", R"({"status":"completed","exit_code":2.0})", "command_execution", R"({"command":null})",
       std::pair<std::string, bool>{"", false}},
      {"mcp_tool_call", R"({"status":"completed"})", "mcp.call", "null",
       std::pair<std::string, bool>{"completed", false}},
      {"mcp_tool_call", R"({"server":"s","tool":"t","error":{"message":"m"},"arguments":[1]})", "s.t", "[1]",
       std::pair<std::string, bool>{R"({"message":"m"})", true}},
      {"mcp_tool_call", R"({"error":"boom"})", "mcp.call", "null", std::pair<std::string, bool>{"\"boom\"", true}},
      {"mcp_tool_call", R"({"error":null,"result":null,"status":"done"})", "mcp.call", "null",
       std::pair<std::string, bool>{"done", false}},
      {"file_change", R"({"changes":[1],"status":"declined"})", "file_change", R"({"changes":[1]})",
       std::pair<std::string, bool>{"declined", true}},
      {"web_search", R"({"id":"w1","type":"web_search","query":"q"})", "web_search", R"({"query":"q"})", std::nullopt},
  };
  // For commands, a non-zero integer exit_code is an error even when the status is "completed",
  // and a "failed" status is one even with exit_code 0; 2.0 is not an integer and does not count.
  // For MCP calls a null error is no error, and a real one is written out as JSON, so the string
  // boom keeps its quotes.
  for (const auto& c : cases) {
    auto call = codex_item_call(c.type, json::parse(c.item));
    EXPECT_EQ(call.name, c.name) << c.item;
    EXPECT_EQ(call.input, json::parse(c.input)) << c.item;
    // Must be an ASSERT: the lines below dereference call.result whenever the row expects one.
    ASSERT_EQ(call.result.has_value(), c.result.has_value()) << c.item;
    if (c.result) {
      EXPECT_EQ(call.result->output, c.result->first) << c.item;
      EXPECT_EQ(call.result->is_error, c.result->second) << c.item;
    }
  }
}

TEST(CapTail, CountsCharactersNotBytes) {
  std::string four_k;
  // Each of these characters takes two bytes, so the text is 8000 bytes long yet exactly at the
  // limit of 4000 characters.
  for (int i = 0; i < 4000; ++i) four_k += "\u00e9";
  EXPECT_EQ(cap_tail(four_k), four_k);
  // At 4001 characters the leading x is dropped and the ellipsis put in its place; the mark comes
  // on top of the 4000 kept characters.
  const std::string longer = "x" + four_k;
  EXPECT_EQ(cap_tail(longer), "\u2026" + four_k);
}

TEST(CodexFold, StreamsToResults) {
  std::vector<protocol::StreamEvent> seen;
  CodexFold f([&](protocol::StreamEvent ev) { seen.push_back(std::move(ev)); });
  for (
      const char* l :
      {R"({"type":"thread.started","thread_id":"t1"})", R"({"type":"thread.started","thread_id":"t2"})", "not json",
       R"({"no":"type"})", R"({"type":"turn.started"})",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"Hello, "}})",
       R"({"type":"item.completed","item":{"type":"command_execution","id":"c1","command":"ls","exit_code":0,"aggregated_output":"a"}})",
       R"({"type":"item.completed","item":{"type":"custom_call"}})",
       R"({"type":"item.completed","item":{"type":"reasoning","text":"zzz"}})",
       R"({"type":"item.completed","item":{"type":"error","message":"m"}})",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"world"}})"})
    f.line(l);
  auto r = f.finish(5);
  EXPECT_EQ(r.session_id, "t1");
  EXPECT_EQ(r.turns, 1u);
  // The messages are joined with nothing between them; the space comes from the first message
  // itself.
  EXPECT_EQ(r.answer, "Hello, world");
  EXPECT_EQ(r.tool_calls, 2u);
  ASSERT_EQ(r.tool_uses.size(), 2u);
  // An item type without special handling is still recorded as a call, under its own type as the
  // name, and gets no tool result event.
  EXPECT_EQ(r.tool_uses[1].name, "custom_call");
  EXPECT_EQ(r.duration_ms, 5u);
  // The error item in the stream does not fail the run, since agent messages arrived as well.
  EXPECT_FALSE(r.is_error);
  // init, init, text, tool_use, tool_result, tool_use, error, text
  EXPECT_EQ(seen.size(), 8u);

  CodexFold only_tools;
  only_tools.line(R"({"type":"item.completed","item":{"type":"web_search","query":"q"}})");
  only_tools.line(R"({"type":"item.completed","item":{"type":"error","message":"m"}})");
  auto e = only_tools.finish(0);
  EXPECT_TRUE(e.is_error);
  // Without an agent message the run fails with this fixed text; the error item's own message "m"
  // is not used.
  EXPECT_EQ(e.error, "codex produced no agent_message");
}

// Pastes both arguments in as raw JSON without escaping, so each must already be a valid JSON
// value.
std::string traj(const char* info, const char* messages) {
  return std::string(R"({"info":)") + info + R"(,"messages":)" + messages + "}";
}

TEST(MiniTrajectory, Results) {
  const char* two_actions =
      R"([{"role":"assistant","content":"a","extra":{"actions":[{"command":"ls","tool_call_id":"x"}]}},{"role":"assistant","content":"b","extra":{"actions":[{"command":"pwd"}]}}])";
  auto ok = parse_mini_trajectory(
      traj(R"({"exit_status":"Submitted","submission":"fixed","model_stats":{"api_calls":3,"instance_cost":0.12}})",
           two_actions),
      77);
  ASSERT_TRUE(std::holds_alternative<InvokeResult>(ok));
  const auto& r = std::get<InvokeResult>(ok);
  EXPECT_EQ(r.answer, "fixed");
  // Taken from api_calls, not from the two assistant messages.
  EXPECT_EQ(r.turns, 3u);
  EXPECT_EQ(r.tool_calls, 2u);
  EXPECT_EQ(r.tool_uses[0].name, "bash");
  EXPECT_EQ(r.tool_uses[0].id, "x");
  EXPECT_EQ(r.tool_uses[1].id, "");
  EXPECT_EQ(r.tool_uses[1].input, json::parse(R"({"command":"pwd"})"));
  EXPECT_EQ(r.total_cost_usd, 0.12);
  EXPECT_EQ(r.duration_ms, 77u);

  auto last_assistant = parse_mini_trajectory(
      traj(R"({"exit_status":"Submitted","submission":" "})",
           R"([{"role":"assistant","content":"earlier"},{"role":"assistant","content":" last "}])"),
      0);
  // A blank submission counts as none, so the last assistant message becomes the answer, with its
  // spaces kept.
  EXPECT_EQ(std::get<InvokeResult>(last_assistant).answer, " last ");
  auto exit_text = parse_mini_trajectory(
      traj(
          R"({"exit_status":"Submitted"})",
          R"([{"role":"assistant","content":"earlier"},{"role":"assistant","content":"  "},{"role":"exit","content":" bye "}])"),
      0);
  // When the last assistant message is blank too, the exit message is used, trimmed; the search
  // does not go back to "earlier".
  EXPECT_EQ(std::get<InvokeResult>(exit_text).answer, "bye");

  auto calls =
      parse_mini_trajectory(traj(R"({"exit_status":"Submitted","model_stats":{"api_calls":5000000000}})", "[]"), 0);
  // 5000000000 does not fit 32 bits and is held at the maximum; plain narrowing would wrap it to
  // 705032704.
  EXPECT_EQ(std::get<InvokeResult>(calls).turns, 4294967295u);
  auto frac = parse_mini_trajectory(traj(R"({"exit_status":"Submitted","model_stats":{"api_calls":2.0}})", "[]"), 0);
  // 2.0 is read as a double, and a count that is not an integer gives 0.
  EXPECT_EQ(std::get<InvokeResult>(frac).turns, 0u);
}

TEST(MiniTrajectory, FailuresAndUnsubmittedRuns) {
  auto not_json = parse_mini_trajectory("{oops", 0);
  ASSERT_TRUE(std::holds_alternative<InvokeError>(not_json));
  EXPECT_TRUE(std::get<InvokeError>(not_json).message().starts_with(
      "subprocess setup failed: mini-swe-agent's trajectory file is not valid JSON ("));
  for (const char* bad : {"{}", R"({"info":{"exit_status":"  "}})", R"({"info":{"exit_status":3}})"}) {
    auto e = parse_mini_trajectory(bad, 0);
    ASSERT_TRUE(std::holds_alternative<InvokeError>(e)) << bad;
    const auto msg = std::get<InvokeError>(e).message();
    EXPECT_NE(msg.find("has no `info.exit_status`"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('/'), std::string::npos) << "names no file path: " << msg;
  }
  // One character over the limit of 600, so the expected text has 600 of them and the truncation
  // mark.
  std::string long_exit(601, 'z');
  // The c_str() pointer comes from a temporary string that lives until the end of this full
  // statement, long enough for traj() to copy it.
  auto no_action =
      parse_mini_trajectory(traj(R"({"exit_status":"LimitsExceeded","model_stats":{"api_calls":4}})",
                                 (std::string(R"([{"role":"exit","content":")") + long_exit + R"("}])").c_str()),
                            0);
  ASSERT_TRUE(std::holds_alternative<InvokeError>(no_action));
  // Compares text, not message(), which would put "subprocess setup failed: " in front.
  EXPECT_EQ(std::get<InvokeError>(no_action).text,
            "mini-swe-agent ended with exit_status `LimitsExceeded` after 4 model call(s) instead of submitting: " +
                std::string(600, 'z') + "\u2026 (truncated) \u2014 no action ran, so no work exists to score");
  auto with_action = parse_mini_trajectory(
      traj(R"({"exit_status":"submitted"})",
           R"([{"role":"assistant","content":"a","extra":{"actions":[{}]}},{"role":"exit","content":"submitted"}])"),
      0);
  // One recorded action, even an empty object, turns the outcome from an InvokeError into a result
  // with is_error set, because there may be work to score.
  ASSERT_TRUE(std::holds_alternative<InvokeResult>(with_action));
  EXPECT_TRUE(std::get<InvokeResult>(with_action).is_error);
  // The status is matched by case, so "submitted" is not a submission. Missing model_stats count
  // as 0 calls, and an exit text that only repeats the status is not appended.
  EXPECT_EQ(std::get<InvokeResult>(with_action).error,
            "mini-swe-agent ended with exit_status `submitted` after 0 model call(s) instead of submitting");
}

}  // namespace
}  // namespace gax_external_agents::runner
