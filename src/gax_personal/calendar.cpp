#include "gax_personal/calendar.hpp"

#include <chrono>

#include <boost/json/array.hpp>

#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/availability.hpp"

namespace gax_personal {

namespace {

using Json = boost::json::value;

// "%Y-%m-%dT%H:%M:%S" of an instant in UTC: whole seconds, no suffix.
std::string plain_utc(gax_base::Timestamp t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string s = gax_base::format_rfc3339(std::chrono::time_point_cast<gax_base::TimestampDuration>(secs));
  s.pop_back();  // the "Z"
  return s;
}

}  // namespace

namespace msgraph {

boost::json::object graph_datetime(gax_base::Timestamp t) { return {{"dateTime", plain_utc(t)}, {"timeZone", "UTC"}}; }

std::optional<boost::json::object> event_body_content(const std::optional<std::string>& notes,
                                                      const std::optional<std::string>& url) {
  std::string text = notes.value_or("");
  if (url) {
    if (!text.empty()) text += '\n';
    text += *url;
  }
  if (text.empty()) return std::nullopt;
  return boost::json::object{{"content", text}, {"contentType", "text"}};
}

namespace {

std::expected<EventWritten, GraphError> written(std::expected<std::optional<Json>, GraphError> reply,
                                                std::string_view no_body) {
  if (!reply) return std::unexpected(reply.error());
  if (!*reply) return EventWritten{std::nullopt, std::string(no_body)};
  auto ev = parse_single_event(**reply);
  if (!ev) return EventWritten{std::nullopt, ev.error().detail};
  return EventWritten{std::move(*ev), std::nullopt};
}

}  // namespace

std::expected<std::vector<calendar::Event>, GraphError> events(GraphClient& g, gax_base::Timestamp start,
                                                               gax_base::Timestamp end) {
  auto reply = g.get("/me/calendarView?startDateTime=" + plain_utc(start) + "Z&endDateTime=" + plain_utc(end) +
                     "Z&$top=" + std::to_string(calendar::kEventPage));
  if (!reply) return std::unexpected(reply.error());
  return parse_events(*reply);
}

std::expected<EventWritten, GraphError> create_event(GraphClient& g, const calendar::EventCreateInput& in) {
  boost::json::object body{{"subject", in.title},
                           {"start", graph_datetime(in.start)},
                           {"end", graph_datetime(in.end)},
                           {"isAllDay", in.all_day}};
  if (auto content = event_body_content(in.notes, in.url)) body["body"] = std::move(*content);
  if (in.location) body["location"] = boost::json::object{{"displayName", *in.location}};
  Json b = std::move(body);
  return written(g.request("POST", "/me/events", &b), "create event returned no body");
}

std::expected<EventWritten, GraphError> update_event(GraphClient& g, const calendar::EventUpdateInput& in) {
  boost::json::object body;
  if (in.title) body["subject"] = *in.title;
  if (in.start) body["start"] = graph_datetime(*in.start);
  if (in.end) body["end"] = graph_datetime(*in.end);
  if (in.all_day) body["isAllDay"] = *in.all_day;
  if (in.notes || in.url)
    if (auto content = event_body_content(in.notes, in.url)) body["body"] = std::move(*content);
  if (in.location) body["location"] = boost::json::object{{"displayName", *in.location}};
  Json b = std::move(body);
  auto id = id_segment(in.event_id, "event_id");
  if (!id) return std::unexpected(id.error());
  return written(g.request("PATCH", "/me/events/" + *id, &b), "update event returned no body");
}

std::expected<void, GraphError> delete_event(GraphClient& g, std::string_view event_id) {
  auto id = id_segment(event_id, "event_id");
  if (!id) return std::unexpected(id.error());
  auto r = g.request("DELETE", "/me/events/" + *id, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace msgraph

namespace calendar {

namespace {
boost::json::object listing(const Availability& a, std::string_view key, boost::json::array items) {
  auto o = a.envelope();
  o[key] = std::move(items);
  return o;
}
EventMutationResult refused(std::string reason) { return {false, std::nullopt, std::move(reason)}; }
EventMutationResult from_written(std::expected<msgraph::EventWritten, msgraph::GraphError> w) {
  if (!w) return refused(w.error().display());
  return {true, std::move(w->event), std::move(w->note)};
}
}  // namespace

boost::json::object list_calendars(msgraph::GraphClient& g) {
  if (!g.is_configured()) return listing(Availability::pending(backend::eds, kPendingReason), "calendars", {});
  return listing(
      Availability::answered(backend::msgraph), "calendars",
      boost::json::array{gax_json::to_value(Calendar{"graph", "Calendar", "microsoft", std::nullopt, true})});
}

boost::json::object list_events(msgraph::GraphClient& g, gax_base::Timestamp start, gax_base::Timestamp end) {
  if (!g.is_configured()) return listing(Availability::pending(backend::eds, kPendingReason), "events", {});
  auto evs = msgraph::events(g, start, end);
  if (!evs) return listing(Availability::pending(backend::msgraph, evs.error().display()), "events", {});
  boost::json::array items;
  for (const auto& e : *evs) items.push_back(gax_json::to_value(e));
  return listing(Availability::answered(backend::msgraph), "events", std::move(items));
}

EventMutationResult create_event(msgraph::GraphClient& g, const EventCreateInput& in) {
  if (!g.is_configured()) return refused(std::string(kCreateReason));
  return from_written(msgraph::create_event(g, in));
}

EventMutationResult update_event(msgraph::GraphClient& g, const EventUpdateInput& in) {
  if (!g.is_configured()) return refused(std::string(kUpdateReason));
  return from_written(msgraph::update_event(g, in));
}

EventMutationResult delete_event(msgraph::GraphClient& g, std::string_view event_id) {
  if (!g.is_configured()) return refused(std::string(kDeleteReason));
  auto r = msgraph::delete_event(g, event_id);
  if (!r) return refused(r.error().display());
  return {true, std::nullopt, std::nullopt};
}

}  // namespace calendar

}  // namespace gax_personal

using gax_json::field;
using gax_personal::calendar::Attendee;
using gax_personal::calendar::Calendar;
using gax_personal::calendar::Event;
using gax_personal::calendar::EventCreateInput;
using gax_personal::calendar::EventMutationResult;
using gax_personal::calendar::EventUpdateInput;

GAX_JSON_RECORD(Calendar, "Calendar", field("id", &Calendar::id), field("title", &Calendar::title),
                field("source", &Calendar::source).write_null(), field("color", &Calendar::color).write_null(),
                field("writable", &Calendar::writable))
GAX_JSON_RECORD(Attendee, "Attendee", field("name", &Attendee::name), field("email", &Attendee::email),
                field("status", &Attendee::status), field("role", &Attendee::role),
                field("is_current_user", &Attendee::is_current_user))
GAX_JSON_RECORD(Event, "Event", field("id", &Event::id), field("calendar_id", &Event::calendar_id),
                field("title", &Event::title), field("start", &Event::start), field("end", &Event::end),
                field("all_day", &Event::all_day), field("location", &Event::location).write_null(),
                field("notes", &Event::notes).write_null(), field("attendees", &Event::attendees),
                field("status", &Event::status))
GAX_JSON_RECORD(EventCreateInput, "EventCreateInput", field("calendar_id", &EventCreateInput::calendar_id),
                field("title", &EventCreateInput::title), field("start", &EventCreateInput::start),
                field("end", &EventCreateInput::end), field("all_day", &EventCreateInput::all_day).defaulted(),
                field("notes", &EventCreateInput::notes), field("location", &EventCreateInput::location),
                field("url", &EventCreateInput::url), gax_json::count_extra_elements)
GAX_JSON_RECORD(EventUpdateInput, "EventUpdateInput", field("event_id", &EventUpdateInput::event_id),
                field("title", &EventUpdateInput::title), field("start", &EventUpdateInput::start),
                field("end", &EventUpdateInput::end), field("all_day", &EventUpdateInput::all_day),
                field("notes", &EventUpdateInput::notes), field("location", &EventUpdateInput::location),
                field("url", &EventUpdateInput::url), gax_json::count_extra_elements)
GAX_JSON_RECORD(EventMutationResult, "EventMutationResult", field("ok", &EventMutationResult::ok),
                field("event", &EventMutationResult::event).write_null(),
                field("reason", &EventMutationResult::reason).write_null())
