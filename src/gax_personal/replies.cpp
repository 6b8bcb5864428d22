// The readers of what Graph and the identity platform answer: device codes,
// token grants, events, messages, mail folders and failed requests' errors.
// Pure functions: whatever the reply holds, they end, and what they give
// holds together (the fuzz harness reads through them).
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_personal/calendar.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/internal/json_reply.hpp"
#include "gax_personal/mail.hpp"

namespace gax_personal::msgraph {

namespace {

using Json = boost::json::value;

using internal::at_path;
using internal::member;
using internal::string_at;
using internal::whole_at;
std::optional<std::string> non_empty_text(const Json* v) {
  auto t = string_at(v);
  if (t && t->empty()) return std::nullopt;
  return t;
}
// A count, 0 when the reply has none.
std::uint32_t count_or_zero(const Json* v) { return internal::count_at(v).value_or(0); }
const boost::json::array* value_array(const Json& page) {
  const Json* v = member(page, "value");
  return v ? v->if_array() : nullptr;
}

std::optional<calendar::Event> event_of(const Json& e) {
  const Json* start_v = member(e, "start");
  if (!start_v) return std::nullopt;
  auto start = parse_graph_datetime(*start_v);
  if (!start) return std::nullopt;
  const Json* end_v = member(e, "end");
  if (!end_v) return std::nullopt;
  calendar::Event ev;
  ev.start = *start;
  ev.end = parse_graph_datetime(*end_v).value_or(*start);
  if (const Json* a = member(e, "attendees"); a && a->is_array())
    for (const Json& x : a->get_array()) {
      calendar::Attendee at;
      if (const Json* addr = member(x, "emailAddress")) {
        at.name = string_at(member(*addr, "name"));
        at.email = string_at(member(*addr, "address"));
      }
      if (const Json* st = member(x, "status")) at.status = string_at(member(*st, "response"));
      at.role = string_at(member(x, "type"));
      ev.attendees.push_back(std::move(at));
    }
  ev.id = string_at(member(e, "id")).value_or("");
  ev.calendar_id = "graph";
  ev.title = string_at(member(e, "subject")).value_or("");
  if (const Json* d = member(e, "isAllDay"); d && d->is_bool()) ev.all_day = d->get_bool();
  if (const Json* loc = member(e, "location"))
    if (auto name = string_at(member(*loc, "displayName")); name && !name->empty()) ev.location = std::move(name);
  if (auto preview = string_at(member(e, "bodyPreview")); preview && !preview->empty()) ev.notes = std::move(preview);
  ev.status = string_at(member(e, "showAs"));
  return ev;
}

}  // namespace

std::optional<DeviceCode> DeviceCode::from(const Json& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const Json* code = o->if_contains("device_code");
  if (!code || !code->is_string()) return std::nullopt;
  DeviceCode d;
  d.device_code = std::string(code->get_string());
  d.user_code = string_at(o->if_contains("user_code")).value_or("");
  d.verification_uri = string_at(o->if_contains("verification_uri")).value_or("");
  d.message = string_at(o->if_contains("message")).value_or("");
  d.interval = whole_at(o->if_contains("interval")).value_or(5);
  d.expires_in = whole_at(o->if_contains("expires_in")).value_or(900);
  return d;
}

std::optional<TokenGrant> TokenGrant::from(const Json& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const Json* access = o->if_contains("access_token");
  if (!access || !access->is_string()) return std::nullopt;
  TokenGrant g;
  g.access_token = std::string(access->get_string());
  if (const Json* r = o->if_contains("refresh_token"); r && r->is_string() && !r->get_string().empty())
    g.refresh_token = std::string(r->get_string());
  if (auto s = whole_at(o->if_contains("expires_in"))) g.lifetime = std::chrono::seconds(*s);
  return g;
}

std::string failed_request_text(std::string_view what, int status, std::string_view body,
                                std::span<const std::string_view> secrets) {
  return std::string(what) + " -> " + gax_http::status_text(status) + ": " +
         gax_http::failed_reply_text(body, gax_http::ErrorShape::graph, secrets);
}

std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t max) {
  if (max == 0) return {std::string(text), false};
  const std::size_t i = gax_base::chars_prefix_size(text, max);
  if (i >= text.size()) return {std::string(text), false};
  return {std::string(text.substr(0, i)), true};
}

std::optional<gax_base::Timestamp> parse_graph_datetime(const Json& value) {
  auto text = string_at(member(value, "dateTime"));
  if (!text) return std::nullopt;
  std::string_view t = *text;
  t = t.substr(0, t.find('.'));
  // A date and time without zone, read as UTC (every request asks Graph for UTC).
  if (t.size() != 19 || t[10] != 'T') return std::nullopt;
  auto parsed = gax_base::parse_rfc3339(std::string(t) + "Z");
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::vector<calendar::Event> parse_events(const Json& reply) {
  std::vector<calendar::Event> out;
  const Json* v = member(reply, "value");
  if (!v || !v->is_array()) return out;
  for (const Json& e : v->get_array())
    if (auto ev = event_of(e)) out.push_back(std::move(*ev));
  return out;
}

std::expected<calendar::Event, GraphError> parse_single_event(const Json& event) {
  auto events = parse_events(boost::json::object{{"value", boost::json::array{event}}});
  if (events.empty()) return std::unexpected(GraphError{GraphError::Kind::malformed, "event response not parseable"});
  return std::move(events.front());
}

void append_folder_page(const Json& page, const std::string* parent, std::vector<GraphFolder>& out) {
  const auto* arr = value_array(page);
  if (!arr) return;
  out.reserve(out.size() + arr->size());
  for (const Json& e : *arr) {
    const Json* id = member(e, "id");
    if (!id || !id->is_string()) continue;
    GraphFolder f;
    f.id.assign(id->get_string().data(), id->get_string().size());
    const Json* shown = member(e, "displayName");
    const std::string_view name =
        shown && shown->is_string() ? std::string_view(shown->get_string()) : std::string_view(f.id);
    if (parent) {
      f.full_name.reserve(parent->size() + 1 + name.size());
      f.full_name.append(*parent).append(1, '/').append(name);
    } else {
      f.full_name.assign(name);
    }
    f.display_name.assign(name);
    f.unread = count_or_zero(member(e, "unreadItemCount"));
    f.total = count_or_zero(member(e, "totalItemCount"));
    f.child_folder_count = count_or_zero(member(e, "childFolderCount"));
    out.push_back(std::move(f));
  }
}

std::vector<GraphFolder> parse_folder_page(const Json& page, const std::string* parent) {
  std::vector<GraphFolder> out;
  append_folder_page(page, parent, out);
  return out;
}

static mail::MessageSummary parse_message(const Json& e, std::string id, std::string_view account_id,
                                          std::string_view mailbox) {
  mail::MessageSummary m;
  m.id = "msgraph:" + id;
  m.account_id = std::string(account_id);
  m.mailbox = std::string(mailbox);
  m.subject = non_empty_text(member(e, "subject"));
  m.sender = string_at(at_path(e, {"from", "emailAddress", "address"}));
  if (!m.sender) m.sender = string_at(at_path(e, {"sender", "emailAddress", "address"}));
  if (const Json* to = member(e, "toRecipients"); to && to->is_array())
    for (const Json& r : to->get_array())
      if (auto a = string_at(at_path(r, {"emailAddress", "address"}))) m.recipients.push_back(std::move(*a));
  if (auto d = string_at(member(e, "receivedDateTime")))
    if (auto t = gax_base::parse_rfc3339(*d)) m.date_received = *t;
  if (const Json* r = member(e, "isRead"); r && r->is_bool()) m.read = r->get_bool();
  m.preview = non_empty_text(member(e, "bodyPreview"));
  if (auto body = string_at(at_path(e, {"body", "content"}))) m.body = truncate_chars(*body, mail::kBodyChars).first;
  return m;
}

std::vector<mail::MessageSummary> parse_messages(const Json& page, std::string_view account_id,
                                                 std::string_view mailbox) {
  std::vector<mail::MessageSummary> out;
  const auto* arr = value_array(page);
  if (!arr) return out;
  for (const Json& e : *arr)
    if (auto id = string_at(member(e, "id"))) out.push_back(parse_message(e, std::move(*id), account_id, mailbox));
  return out;
}

}  // namespace gax_personal::msgraph
