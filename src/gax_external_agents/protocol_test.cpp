/*
 * Checks parse_line through its two-layer return value: the outer expected says whether the line
 * could be read, the inner optional whether it held an event. The cases go from blank lines
 * through refused lines to one accepted line of several kinds. No test shares state with another.
 */
#include "gax_external_agents/protocol.hpp"

#include <gtest/gtest.h>

namespace gax_external_agents::protocol {
namespace {

TEST(ParseLine, BlankLinesYieldNothing) {
  // U+00A0 is white space outside ASCII, so a trim that knew ASCII spaces alone would fail on the
  // third line.
  for (const char* line : {"", "  \t ", "\u00a0"}) {
    auto r = parse_line(line);
    ASSERT_TRUE(r) << line;
    EXPECT_FALSE(*r) << line;
  }
}

// Each case pairs a line with a fragment of the expected message. 4294967296 is 2^32, one more
// than the uint32_t of num_turns can hold.
TEST(ParseLine, ParseErrors) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"session_id":"s"})", "missing field `type`"},
      {R"({"type":7})", "invalid type"},
      {R"({"type":"system","session_id":"s"})", "missing field `subtype`"},
      {R"({"type":"result","subtype":"success","session_id":"s"})", "missing field `is_error`"},
      {R"({"type":"result","subtype":"success","is_error":null,"session_id":"s"})", "invalid type: null"},
      {R"({"type":"result","subtype":"s","is_error":false,"session_id":"s","num_turns":4294967296})", "invalid value"},
      {R"({"type":"result","subtype":"s","is_error":false,"session_id":"s","duration_ms":-1})", "invalid value"},
      {R"({"type":"result","subtype":"s","is_error":false,"session_id":"s","duration_ms":1.5})", "invalid type"},
      {R"({"type":"assistant","message":{},"session_id":"s"})", "missing field `uuid`"},
      {R"({"type":"system","subtype":"a","subtype":"b","session_id":"s"})", "duplicate field `subtype`"},
      {R"({"type":"user","message":1,"session_id":"s","uuid":"u"} {})", "trailing characters"},
      {R"("text")", "invalid type"},
      {R"({"type":"assistant","message":{"content":[)", "EOF while parsing"},
      {"not json", "expected"},
  };
  // A substring match leaves the rest of the message, such as a position, free to change.
  for (const auto& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.line << " -> " << r.error().message();
  }
}

TEST(ParseLine, DecodesEachKind) {
  auto sys = parse_line(R"({"type":"system","subtype":"init","session_id":"s","note":"x","list":[]})");
  ASSERT_TRUE(sys && *sys);
  const auto& s = std::get<SystemEventData>(**sys);
  EXPECT_EQ(s.subtype, "init");
  EXPECT_TRUE(s.tools.empty());
  EXPECT_FALSE(s.model);
  // Counts `note` and `list`; members that have a field of their own, and `type`, stay out of
  // `extra`.
  EXPECT_EQ(s.extra.size(), 2u);
  EXPECT_EQ(s.extra.at("note"), "x");

  auto res =
      parse_line(R"({"type":"result","subtype":"success","is_error":false,"session_id":"s","total_cost_usd":0})");
  ASSERT_TRUE(res && *res);
  const auto& r = std::get<ResultEventData>(**res);
  // The integer 0 must read as a present cost of 0.0, not as an absent one.
  EXPECT_EQ(r.total_cost_usd, 0.0);
  EXPECT_TRUE(r.usage.is_null());
  EXPECT_FALSE(r.num_turns);

  // A null message is accepted because the member is there, and the unknown `extra` is ignored.
  auto as = parse_line(R"({"type":"assistant","message":null,"session_id":"s","uuid":"u","extra":1})");
  ASSERT_TRUE(as && *as);
  EXPECT_TRUE(std::get<AssistantEventData>(**as).message.is_null());

  auto rl = parse_line(R"({"type":"rate_limit_event","rate_limit_info":null,"session_id":"s","uuid":"u"})");
  ASSERT_TRUE(rl && *rl);
  EXPECT_TRUE(std::holds_alternative<RateLimitEventData>(**rl));

  // An unknown type is an event, not an error. Types match by case, so `System` is not `system`.
  for (const char* other : {R"({"type":"stream_event","event":{}})", R"({"type":"System","x":1})"}) {
    auto o = parse_line(other);
    ASSERT_TRUE(o && *o) << other;
    EXPECT_TRUE(std::holds_alternative<OtherEvent>(**o)) << other;
  }
}

}  // namespace
}  // namespace gax_external_agents::protocol
