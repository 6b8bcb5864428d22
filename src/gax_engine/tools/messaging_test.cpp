/*
 * Checks the parsing of send parameters and the JSON of receipts without sending anything.
 * Refusals are driven by a table through error_of, which compares complete error texts, so a
 * change of wording in the parser has to be matched here. Accepted parameters and receipts are
 * checked member by member or as exact JSON.
 */
#include "gax_engine/tools/internal/messaging.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace gax_engine::tools {
namespace {

// After an unexpected success it returns an empty string. No row expects an empty text, so the
// comparison in the caller fails as well.
std::string error_of(std::string_view params) {
  auto r = OutboundMessage::from_tool_params(boost::json::parse(params));
  if (r) {
    ADD_FAILURE() << "accepted: " << params;
    return {};
  }
  return r.error();
}

TEST(OutboundMessageParams, RefusalsInCheckOrder) {
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"([1])", "messaging.send: parameters must be a JSON object"},
      {R"("text")", "messaging.send: parameters must be a JSON object"},
      {R"({"to":"bob"})", "messaging.send: missing required parameter 'channel'"},
      {R"({"channel":null,"to":"bob"})", "messaging.send: missing required parameter 'channel'"},
      {R"({"channel":"   ","to":"bob"})", "messaging.send: 'channel' must not be empty"},
      {R"({"channel":"\u3000\n","to":"bob"})", "messaging.send: 'channel' must not be empty"},
      {R"({"channel":7,"to":"bob"})", "messaging.send: 'channel' must be a string, got 7"},
      {R"({"channel":{"b":1,"a":[true]}})", "messaging.send: 'channel' must be a string, got {\"a\":[true],\"b\":1}"},
      {R"({"channel":"slack"})",
       "messaging.send: missing required parameter 'to' \u2014 pass 'to' naming the handle or channel id"},
      {R"({"channel":"slack","to":null})", "messaging.send: missing required parameter 'to'"},
      {R"({"channel":"slack","to":"bob","kind":"Direct","body":"hi"})",
       "messaging.send: unknown kind 'Direct' \u2014 expected 'direct' (a person) or 'channel' (a shared channel)"},
      {R"({"channel":"slack","to":"bob","kind":" direct","body":"hi"})",
       "messaging.send: unknown kind ' direct' \u2014 expected 'direct' (a person) or 'channel' (a shared channel)"},
      {R"({"channel":"slack","to":"bob","kind":true,"body":"hi"})",
       "messaging.send: 'kind' must be the string 'direct' or 'channel', got true"},
      {R"({"channel":"slack","to":"bob"})", "messaging.send: missing required parameter 'body'"},
      {R"({"channel":"slack","to":"bob","body":"hi","idempotency_key":""})",
       "messaging.send: 'idempotency_key' must not be blank \u2014 omit it entirely to opt out of dedup"},
      {R"({"channel":"slack","to":"bob","body":"hi","idempotency_key":1.5})",
       "messaging.send: 'idempotency_key' must be a string, got 1.5"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed parameters tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.error) << c.params;
}

// Also shows that an unknown member ("x") is ignored and that a null idempotency_key counts as
// absent.
TEST(OutboundMessageParams, KeepsTextsExactlyAndDefaultsKind) {
  auto m = OutboundMessage::from_tool_params(
      boost::json::parse(R"({"channel":" slack ","to":"#ops","body":"  hi there \n","idempotency_key":null,"x":1})"));
  // ASSERT ends the test here, because the lines below dereference m and need a value.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, MessageKind::Direct);
  EXPECT_EQ(m->channel, " slack ");
  EXPECT_EQ(m->to, "#ops");
  EXPECT_EQ(m->body, "  hi there \n");
  EXPECT_FALSE(m->idempotency_key);

  m = OutboundMessage::from_tool_params(
      boost::json::parse(R"({"channel":"c","to":"room","kind":"channel","body":"b","idempotency_key":" k "})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, MessageKind::Channel);
  EXPECT_EQ(m->idempotency_key, " k ");
}

// The initialisers follow declaration order (channel, message_id, deduplicated), while the JSON is
// in key order, so deduplicated comes before message_id.
TEST(MessageReceiptJson, OmitsAbsentIdAndSortsMembers) {
  EXPECT_EQ(gax_json::write(MessageReceipt{"c", std::nullopt, false}.to_json()),
            R"({"channel":"c","deduplicated":false})");
  EXPECT_EQ(gax_json::write(MessageReceipt{"c", "m-1", true}.to_json()),
            R"({"channel":"c","deduplicated":true,"message_id":"m-1"})");
}

}  // namespace
}  // namespace gax_engine::tools
