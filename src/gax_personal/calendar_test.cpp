#include "gax_personal/calendar.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"
#include "gax_personal/test_support.hpp"

namespace gax_personal::calendar {
namespace {

using testing_cloud::Fixture;
using testing_cloud::json_reply;
using Json = boost::json::value;

gax_base::Timestamp at(std::string_view t) { return *gax_base::parse_rfc3339(t); }
std::string written(const EventMutationResult& r) { return gax_json::write(gax_json::to_value(r)); }

TEST(CalendarFacades, WithoutGraph) {
  Fixture f;
  auto g = f.client();
  EXPECT_EQ(gax_json::write(list_calendars(*g)),
            R"({"available":false,"backend":"eds","calendars":[],"reason":")" + std::string(kPendingReason) + "\"}");
  EXPECT_EQ(list_events(*g, at("2024-01-01T00:00:00Z"), at("2024-01-02T00:00:00Z"))["backend"], Json("eds"));
  EXPECT_EQ(written(calendar::create_event(*g, {})),
            R"({"event":null,"ok":false,"reason":")" + std::string(kCreateReason) + "\"}");
  EXPECT_EQ(calendar::update_event(*g, {}).reason, std::string(kUpdateReason));
  EXPECT_EQ(calendar::delete_event(*g, "e").reason, std::string(kDeleteReason));
  EXPECT_TRUE(f.cloud.server.requests().empty());
}

TEST(CalendarFacades, TheGraphCalendarIsFixed) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  EXPECT_EQ(
      gax_json::write(list_calendars(*f.client())),
      R"({"available":true,"backend":"msgraph","calendars":[{"color":null,"id":"graph","source":"microsoft","title":"Calendar","writable":true}],"reason":null})");
  EXPECT_TRUE(f.cloud.server.requests().empty());
}

TEST(CalendarEvents, TheRangeRequestAndTheEventRules) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  const std::string events = R"({"value":[
    {"id":"A","subject":"Standup","start":{"dateTime":"2024-05-01T10:00:00.0000000","timeZone":"UTC"},
     "end":{"dateTime":"2024-05-01T10:15:00.0000000"},"isAllDay":false,"location":{"displayName":"Room"},
     "bodyPreview":"notes","showAs":"busy",
     "attendees":[{"emailAddress":{"name":"Ann","address":"a@x"},"status":{"response":"accepted"},"type":"required"},{}]},
    {"start":{"dateTime":"2024-05-01T11:00:00"},"end":null,"location":{"displayName":""},"bodyPreview":"","showAs":""},
    {"id":"no end","start":{"dateTime":"2024-05-01T11:00:00"}},
    {"id":"zoned","start":{"dateTime":"2024-05-01T11:00:00Z"},"end":{"dateTime":"2024-05-01T12:00:00"}},
    {"id":"no start","end":{"dateTime":"2024-05-01T12:00:00"}}]})";
  f.cloud.on("/v1.0/me/calendarView", {json_reply(200, events)});
  auto got = list_events(*f.client(), at("2024-05-01T10:00:00.750Z"), at("2024-05-02T00:00:00+00:00"));
  auto seen = f.cloud.requests_to("/v1.0/me/calendarView");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "startDateTime=2024-05-01T10:00:00Z&endDateTime=2024-05-02T00:00:00Z&$top=200");
  EXPECT_EQ(
      gax_json::write(got["events"]),
      R"([{"all_day":false,"attendees":[{"email":"a@x","is_current_user":false,"name":"Ann","role":"required","status":"accepted"},{"is_current_user":false}],"calendar_id":"graph","end":"2024-05-01T10:15:00Z","id":"A","location":"Room","notes":"notes","start":"2024-05-01T10:00:00Z","status":"busy","title":"Standup"},)"
      R"({"all_day":false,"attendees":[],"calendar_id":"graph","end":"2024-05-01T11:00:00Z","id":"","location":null,"notes":null,"start":"2024-05-01T11:00:00Z","status":"","title":""}])");
  EXPECT_EQ(got["available"], Json(true));
}

TEST(CalendarWrites, CreateSendsTheBodyAndAnEmptyReplyIsStillASuccess) {
  struct C {
    EventCreateInput in;
    std::string sent;
  };
  const C cases[] = {
      {{"cal", "T", at("2024-05-01T10:00:00.5Z"), at("2024-05-01T11:00:00+01:00"), false, "n", "", "https://u"},
       R"({"body":{"content":"n\nhttps://u","contentType":"text"},"end":{"dateTime":"2024-05-01T10:00:00","timeZone":"UTC"},"isAllDay":false,"location":{"displayName":""},"start":{"dateTime":"2024-05-01T10:00:00","timeZone":"UTC"},"subject":"T"})"},
      {{"cal", "T", at("2024-05-01T00:00:00Z"), at("2024-05-02T00:00:00Z"), true, "", std::nullopt, std::nullopt},
       R"({"end":{"dateTime":"2024-05-02T00:00:00","timeZone":"UTC"},"isAllDay":true,"start":{"dateTime":"2024-05-01T00:00:00","timeZone":"UTC"},"subject":"T"})"},
      {{"cal", "T", at("2024-05-01T00:00:00Z"), at("2024-05-01T00:00:00Z"), false, std::nullopt, std::nullopt, "u"},
       R"({"body":{"content":"u","contentType":"text"},"end":{"dateTime":"2024-05-01T00:00:00","timeZone":"UTC"},"isAllDay":false,"start":{"dateTime":"2024-05-01T00:00:00","timeZone":"UTC"},"subject":"T"})"},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on("/v1.0/me/events", {json_reply(201, "")});
    auto r = calendar::create_event(*f.client(), c.in);
    EXPECT_EQ(written(r), R"({"event":null,"ok":true,"reason":"create event returned no body"})");
    auto seen = f.cloud.requests_to("/v1.0/me/events");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, c.sent);
  }
}

TEST(CalendarWrites, UpdateSendsOnlyWhatIsGivenAndReadsTheEventBack) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on(
      "/v1.0/me/events/E1",
      {json_reply(
           200,
           R"({"id":"E1","subject":"New","start":{"dateTime":"2024-05-01T10:00:00"},"end":{"dateTime":"2024-05-01T11:00:00"}})"),
       json_reply(200, R"({"id":"E1"})"), json_reply(404, R"({"error":{"code":"ErrorItemNotFound"}})")});
  auto g = f.client();
  EventUpdateInput only_id;
  only_id.event_id = "E1";
  auto first = calendar::update_event(*g, only_id);
  EXPECT_TRUE(first.ok);
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->title, "New");
  EventUpdateInput some;
  some.event_id = "E1";
  some.all_day = false;
  some.notes = "";
  some.location = "L";
  auto unparsed = calendar::update_event(*g, some);
  EXPECT_EQ(written(unparsed), R"({"event":null,"ok":true,"reason":"event response not parseable"})");
  auto failed = calendar::update_event(*g, only_id);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.reason->starts_with("Microsoft Graph request failed: /me/events/E1 -> 404 Not Found"));
  auto seen = f.cloud.requests_to("/v1.0/me/events/E1");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].body, R"({"isAllDay":false,"location":{"displayName":"L"}})");
}

TEST(CalendarWrites, Delete) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/events/E1", {json_reply(204, ""), json_reply(403, "no")});
  auto g = f.client();
  EXPECT_EQ(written(calendar::delete_event(*g, "E1")), R"({"event":null,"ok":true,"reason":null})");
  EXPECT_EQ(
      written(calendar::delete_event(*g, "E1")),
      R"x({"event":null,"ok":false,"reason":"Microsoft Graph request failed: /me/events/E1 -> 403 Forbidden: a reply of 2 bytes"})x");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/events/E1")[0].method, "DELETE");
}

// An id is one path segment whatever it holds: it cannot climb out of /me/events to another
// collection with the user's token, nor start a query or a fragment.
TEST(GraphIds, CallerIdsStayOneSegmentOfTheRequestLine) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/messages/m1", {json_reply(204, "")});
  auto g = f.client();
  for (const char* id : {"e1/../../messages/m1", "e1?$select=id#x", "..", ".", "a b+c%41"})
    EXPECT_FALSE(calendar::delete_event(*g, id).ok) << id;  // no such event: 404
  EventUpdateInput update;
  update.event_id = "../../messages/m1";
  EXPECT_FALSE(calendar::update_event(*g, update).ok);
  EXPECT_EQ(f.cloud.request_lines(), (std::vector<std::string>{
                                         "DELETE /v1.0/me/events/e1%2F..%2F..%2Fmessages%2Fm1",
                                         "DELETE /v1.0/me/events/e1%3F%24select%3Did%23x",
                                         "DELETE /v1.0/me/events/%2E%2E",
                                         "DELETE /v1.0/me/events/%2E",
                                         "DELETE /v1.0/me/events/a%20b%2Bc%2541",
                                         "PATCH /v1.0/me/events/..%2F..%2Fmessages%2Fm1",
                                     }));
  EXPECT_TRUE(f.cloud.requests_to("/v1.0/me/messages/m1").empty());
}

TEST(GraphIds, EmptyIdsAndControlCharactersAreRefusedBeforeAnythingIsSent) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  auto g = f.client();
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid event_id: an id cannot be empty"},
      {"e1\n", R"(invalid event_id "e1\n": an id cannot hold control characters)"},
      {std::string("e\0/x", 4), R"(invalid event_id "e\0/x": an id cannot hold control characters)"},
      {"e\x7f", R"(invalid event_id "e\u{7f}": an id cannot hold control characters)"},
      {"e\xc2\x85", "invalid event_id \"e\xc2\x85\": an id cannot hold control characters"},  // U+0085
  };
  for (const auto& [id, reason] : cases) {
    const auto deleted = calendar::delete_event(*g, id);
    EXPECT_FALSE(deleted.ok);
    EXPECT_EQ(deleted.reason, reason);
    EventUpdateInput update;
    update.event_id = id;
    EXPECT_EQ(calendar::update_event(*g, update).reason, reason);
  }
  EXPECT_TRUE(f.cloud.server.requests().empty());
}

TEST(CalendarRecords, InputsReadStrictly) {
  auto in = gax_json::from_str<EventCreateInput>(
      R"({"calendar_id":"c","title":"t","start":"2024-05-01T12:00:00+02:00","end":"2024-05-01T13:00:00Z","x":1})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_FALSE(in->all_day);
  EXPECT_EQ(gax_base::format_rfc3339(in->start), "2024-05-01T10:00:00Z");
  auto arr = gax_json::from_str<EventCreateInput>(
      R"(["c","t","2024-05-01T12:00:00Z","2024-05-01T13:00:00Z",true,null,"L",null])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->location, "L");
  struct C {
    std::string json;
    std::string error;
  };
  const C cases[] = {
      {R"({"title":"t","start":"2024-05-01T12:00:00Z","end":"2024-05-01T13:00:00Z"})", "missing field `calendar_id`"},
      {R"({"calendar_id":"c","calendar_id":"d","title":"t","start":"2024-05-01T12:00:00Z","end":"2024-05-01T13:00:00Z"})",
       "duplicate field `calendar_id`"},
      {R"(["c"])", "invalid length 1, expected struct EventCreateInput with 8 elements"},
      {"7", "invalid type: integer `7`, expected struct EventCreateInput"},
  };
  for (const C& c : cases) {
    auto r = gax_json::from_str<EventCreateInput>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  auto up = gax_json::from_str<EventUpdateInput>(R"({"event_id":"e","title":null})");
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->title);
  EXPECT_FALSE(gax_json::from_str<EventUpdateInput>("{}"));
}

}  // namespace
}  // namespace gax_personal::calendar
