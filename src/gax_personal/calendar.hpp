// Calendar: the records every calendar backend returns, the Graph calendar
// operations (list a range, create, update, delete) and the calendar facades.
//
// A create or update that Graph accepts without giving the event back is a
// success whose event is unknown, never a failure: the event exists, and a
// caller told otherwise would create it twice.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "gax_base/time.hpp"
#include "gax_json/json.hpp"
#include "gax_personal/graph_client.hpp"

namespace gax_personal::calendar {

inline constexpr std::string_view kPendingReason =
    "Evolution Data Server + CalDAV backends not yet wired. API shape is stable; downstream apps can code against it "
    "now.";
inline constexpr std::string_view kCreateReason =
    "calendar event creation needs the Microsoft Graph backend (set GAX_MSGRAPH_CLIENT_ID); no local backend on this "
    "platform";
inline constexpr std::string_view kUpdateReason =
    "calendar event updates need the Microsoft Graph backend (set GAX_MSGRAPH_CLIENT_ID); no local backend on this "
    "platform";
inline constexpr std::string_view kDeleteReason =
    "calendar event deletion needs the Microsoft Graph backend (set GAX_MSGRAPH_CLIENT_ID); no local backend on this "
    "platform";
inline constexpr std::size_t kEventPage = 200;

struct Calendar {
  std::string id;
  std::string title;
  std::optional<std::string> source;
  std::optional<std::string> color;
  bool writable = false;
};

struct Attendee {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> status;
  std::optional<std::string> role;
  bool is_current_user = false;
};

struct Event {
  std::string id;
  std::string calendar_id;
  std::string title;
  gax_base::Timestamp start{};
  gax_base::Timestamp end{};
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::vector<Attendee> attendees;
  std::optional<std::string> status;
};

struct EventCreateInput {
  std::string calendar_id;
  std::string title;
  gax_base::Timestamp start{};
  gax_base::Timestamp end{};
  bool all_day = false;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
};

struct EventUpdateInput {
  std::string event_id;
  std::optional<std::string> title;
  std::optional<gax_base::Timestamp> start;
  std::optional<gax_base::Timestamp> end;
  std::optional<bool> all_day;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
};

// The outcome of a create, update or delete: "ok", "event" (null when unknown), "reason".
struct EventMutationResult {
  bool ok = false;
  std::optional<Event> event;
  std::optional<std::string> reason;
};

// --- facades ----------------------------------------------------------------------------------
boost::json::object list_calendars(msgraph::GraphClient& g);
boost::json::object list_events(msgraph::GraphClient& g, gax_base::Timestamp start, gax_base::Timestamp end);
EventMutationResult create_event(msgraph::GraphClient& g, const EventCreateInput& in);
EventMutationResult update_event(msgraph::GraphClient& g, const EventUpdateInput& in);
EventMutationResult delete_event(msgraph::GraphClient& g, std::string_view event_id);

}  // namespace gax_personal::calendar

namespace gax_personal::msgraph {

// A created or updated event: the event Graph gave back, or none when its answer had none
// (`note` then says so).
struct EventWritten {
  std::optional<calendar::Event> event;
  std::optional<std::string> note;
};

std::expected<std::vector<calendar::Event>, GraphError> events(GraphClient& g, gax_base::Timestamp start,
                                                               gax_base::Timestamp end);
std::expected<EventWritten, GraphError> create_event(GraphClient& g, const calendar::EventCreateInput& in);
std::expected<EventWritten, GraphError> update_event(GraphClient& g, const calendar::EventUpdateInput& in);
std::expected<void, GraphError> delete_event(GraphClient& g, std::string_view event_id);

std::vector<calendar::Event> parse_events(const boost::json::value& reply);
std::expected<calendar::Event, GraphError> parse_single_event(const boost::json::value& event);
std::optional<gax_base::Timestamp> parse_graph_datetime(const boost::json::value& value);
boost::json::object graph_datetime(gax_base::Timestamp t);
std::optional<boost::json::object> event_body_content(const std::optional<std::string>& notes,
                                                      const std::optional<std::string>& url);

}  // namespace gax_personal::msgraph

GAX_JSON_DECLARE(gax_personal::calendar::Calendar)
GAX_JSON_DECLARE(gax_personal::calendar::Attendee)
GAX_JSON_DECLARE(gax_personal::calendar::Event)
GAX_JSON_DECLARE(gax_personal::calendar::EventCreateInput)
GAX_JSON_DECLARE(gax_personal::calendar::EventUpdateInput)
GAX_JSON_DECLARE(gax_personal::calendar::EventMutationResult)
