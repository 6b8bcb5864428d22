#include "gax_personal/adapters.hpp"

#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "gax_async/cancel.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_permissions/permissions.hpp"
#include "gax_personal/calendar.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/health.hpp"
#include "gax_personal/local.hpp"
#include "gax_personal/mail.hpp"
#include "gax_personal/organizer.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

namespace gax_personal::adapters {

struct MessagesReadQuery {
  std::vector<std::string> chat_ids;
  std::optional<std::string> since;
  std::uint64_t limit = 50;
  bool include_body = false;
};

}  // namespace gax_personal::adapters

GAX_JSON_DECLARE(gax_personal::adapters::MessagesReadQuery)

namespace gax_personal::adapters {

namespace {

std::string text_of(const boost::json::object& o) { return gax_json::write(o); }
Answer ok(const boost::json::object& o) { return text_of(o); }

msgraph::GraphClient graph(const Context& c) {
  return msgraph::GraphClient(msgraph::GraphContext{c.env, c.clock, c.http, c.tokens, c.show, c.stop});
}
health::FitbitClient fitbit(const Context& c) {
  return health::FitbitClient(health::HealthContext{c.env, c.http, c.tokens, c.stop});
}

template <class T>
std::expected<T, std::string> read_record(std::string_view label, std::string_view json) {
  auto r = gax_json::from_str<T>(json);
  if (!r) return std::unexpected(failure("parse", "parse " + std::string(label) + ": " + r.error().message()));
  return std::move(*r);
}

std::string limit_refusal(std::string_view method) {
  return "invalid params: " + std::string(method) + " limit must not exceed " + std::to_string(kMaxQueryLimit);
}

std::string integration_error(const IntegrationError& e) { return failure(e.code(), e.display()); }

std::expected<gax_permissions::Domain, std::string> domain_of(std::string_view text) {
  auto d = gax_permissions::domain_from_str(text);
  if (!d) return std::unexpected(failure("invalid_domain", "unknown permission domain: " + gax_base::excerpt(text)));
  return *d;
}

std::string permission_error(const gax_permissions::PermissionError& e) {
  return failure(e.kind == gax_permissions::PermissionErrorKind::unavailable ? "unavailable" : "backend", e.message());
}

boost::json::value optional_text(const std::optional<std::string>& t) {
  return t ? boost::json::value(*t) : boost::json::value(nullptr);
}

Answer mutation(const calendar::EventMutationResult& r) { return gax_json::write(gax_json::to_value(r)); }

}  // namespace

std::string failure(std::string_view code, std::string_view message) {
  return gax_json::write(boost::json::object{{"code", code}, {"message", message}});
}

std::optional<std::string> update_event_id_refusal(std::string_view input_json) {
  auto in = gax_json::from_str<calendar::EventUpdateInput>(input_json);
  if (!in) return std::nullopt;
  return msgraph::id_refusal(in->event_id, "event_id");
}

// --- personal data ------------------------------------------------------------------------------

Answer mail_accounts(const Context& c) {
  auto g = graph(c);
  return ok(mail::list_accounts(g));
}
Answer mail_inbox(const Context& c, const std::vector<std::string>&) {
  auto g = graph(c);
  return ok(mail::list_inbox(g));
}
Answer mail_mailboxes(const Context& c, const std::vector<std::string>&) {
  auto g = graph(c);
  return ok(mail::list_mailboxes(g));
}
Answer mail_messages(const Context& c, std::string_view query_json) {
  auto q = read_record<mail::MessageQuery>("MessageQuery", query_json);
  if (!q) return std::unexpected(q.error());
  if (q->limit > kMaxQueryLimit) return std::unexpected(limit_refusal("mail.messages"));
  auto g = graph(c);
  return ok(mail::list_messages(g, *q));
}
Answer mail_message_body(const Context& c, std::string_view message_id) {
  auto g = graph(c);
  auto r = mail::message_body(g, message_id);
  if (!r) return std::unexpected(integration_error(r.error()));
  return ok(*r);
}
Answer mail_send(const Context& c, std::string_view request_json) {
  auto r = read_record<mail::SendRequest>("SendRequest", request_json);
  if (!r) return std::unexpected(r.error());
  auto g = graph(c);
  return ok(mail::send(g, *r));
}
Answer messages_services(const Context&) { return ok(messages::list_services()); }
Answer messages_chats(const Context&, std::uint64_t) { return ok(messages::list_chats()); }
Answer messages_read(const Context&, std::string_view query_json) {
  auto q = read_record<MessagesReadQuery>("MessagesReadQuery", query_json);
  if (!q) return std::unexpected(q.error());
  if (q->limit > kMaxQueryLimit) return std::unexpected(limit_refusal("messages.read"));
  if (q->since) {
    auto t = gax_base::parse_rfc3339(*q->since);
    if (!t) return std::unexpected(failure("parse", "parse MessagesReadQuery.since: " + t.error()));
  }
  return ok(messages::read_messages());
}
Answer messages_send(const Context&, std::string_view request_json) {
  auto r = read_record<messages::SendRequest>("Messages SendRequest", request_json);
  if (!r) return std::unexpected(r.error());
  return ok(messages::send(*r));
}
Answer calendar_list(const Context& c) {
  auto g = graph(c);
  return ok(calendar::list_calendars(g));
}
Answer calendar_events(const Context& c, gax_base::Timestamp start, gax_base::Timestamp end,
                       const std::vector<std::string>&) {
  auto g = graph(c);
  return ok(calendar::list_events(g, start, end));
}
Answer calendar_create_event(const Context& c, std::string_view input_json) {
  auto in = read_record<calendar::EventCreateInput>("EventCreateInput", input_json);
  if (!in) return std::unexpected(in.error());
  auto g = graph(c);
  return mutation(calendar::create_event(g, *in));
}
Answer calendar_update_event(const Context& c, std::string_view input_json) {
  auto in = read_record<calendar::EventUpdateInput>("EventUpdateInput", input_json);
  if (!in) return std::unexpected(in.error());
  auto g = graph(c);
  return mutation(calendar::update_event(g, *in));
}
Answer calendar_delete_event(const Context& c, std::string_view event_id) {
  auto g = graph(c);
  return mutation(calendar::delete_event(g, event_id));
}
Answer contacts_list(const Context& c, std::string_view query, const std::vector<std::string>&, std::uint64_t limit) {
  auto g = graph(c);
  return ok(contacts::list_contacts(g, query, limit));
}
Answer contacts_containers(const Context& c) {
  auto g = graph(c);
  return ok(contacts::list_containers(g));
}
Answer notes_accounts(const Context& c) {
  auto g = graph(c);
  return ok(apple::notes_accounts(g));
}
Answer notes_find(const Context& c, std::string_view query, std::uint64_t limit) {
  auto g = graph(c);
  return ok(apple::notes_find(g, query, limit));
}
Answer reminders_lists(const Context& c) {
  auto g = graph(c);
  return ok(apple::reminders_lists(g));
}
Answer reminders_items(const Context& c, std::uint64_t limit) {
  auto g = graph(c);
  return ok(apple::reminders_items(g, limit));
}
Answer photos_albums(const Context&) { return ok(apple::photos_albums()); }
Answer bookmarks_list(const Context& c, std::uint64_t limit) {
  auto r = apple::bookmarks_list(*c.env, limit, c.stop);
  if (!r) return std::unexpected(integration_error(r.error()));
  return ok(*r);
}
Answer files_locations(const Context& c) {
  auto r = apple::files_locations(*c.env, c.stop);
  if (!r) return std::unexpected(integration_error(r.error()));
  return ok(*r);
}
Answer keychain_status(const Context& c) { return ok(apple::keychain_status(c.keychain.get())); }

// --- health -----------------------------------------------------------------------------------------

Answer health_status(const Context&) { return ok(health::status()); }
Answer health_sleep(const Context& c, gax_base::Timestamp start, gax_base::Timestamp end) {
  auto f = fitbit(c);
  return ok(health::sleep_windows(f, start, end));
}
Answer health_activity(const Context& c, std::chrono::year_month_day start, std::chrono::year_month_day end) {
  auto f = fitbit(c);
  return ok(health::activity(f, start, end));
}
Answer health_workouts(const Context&, gax_base::Timestamp, gax_base::Timestamp) { return ok(health::workouts()); }

// --- accounts -------------------------------------------------------------------------------------

Answer accounts_list(const Context&) {
  return ok(boost::json::object{
      {"accounts", boost::json::array()}, {"available", false}, {"provider", "none"}, {"reason", kNoAccountRegistry}});
}

gax_async::Task<Answer> accounts_open(Context c, std::optional<std::string>) {
  const std::string refused = failure("backend", "accounts backend failed: " + std::string(kNoAccountSettings));
  gax_process::Spec spec;
  spec.argv = {"gnome-control-center", "online-accounts"};
  if (auto path = c.env->get("PATH")) spec.env_set["PATH"] = *path;
  spec.in = spec.out = spec.err = gax_process::Spec::Stdio::inherit;
  auto child = c.processes->spawn(spec);
  if (!child) co_return std::unexpected(refused);
  // Ctrl-C ends the wait and the settings program with it.
  gax_async::CancellationToken stopped;
  std::stop_callback on_stop(c.stop, [stopped] { stopped.cancel(); });
  auto waited = co_await gax_async::until_cancelled(stopped, child->wait());
  if (!waited) {
    co_await child->terminate(std::chrono::seconds(2));
    co_return std::unexpected(refused);
  }
  if (!waited->success()) co_return std::unexpected(refused);
  co_return ok(boost::json::object{{"opened", true}});
}

// --- OS permissions ---------------------------------------------------------------------------------

Answer permission_domains(const Context&) {
  boost::json::array names;
  for (auto d : gax_permissions::domains()) names.emplace_back(gax_permissions::to_string(d));
  return ok(boost::json::object{{"domains", std::move(names)}});
}

namespace {
Answer status_answer(std::string_view domain, const std::optional<std::string>& target,
                     const std::expected<gax_permissions::PermissionStatus, gax_permissions::PermissionError>& s) {
  if (!s) return std::unexpected(permission_error(s.error()));
  return ok(boost::json::object{
      {"domain", domain}, {"state", gax_permissions::to_string(*s)}, {"target_bundle_id", optional_text(target)}});
}
}  // namespace

Answer permission_status(const Context& c, std::string_view domain, const std::optional<std::string>& target) {
  auto d = domain_of(domain);
  if (!d) return std::unexpected(d.error());
  return status_answer(domain, target, gax_permissions::status_with(*d, *c.env, target));
}

Answer permission_request(const Context& c, std::string_view domain, const std::optional<std::string>& target) {
  auto d = domain_of(domain);
  if (!d) return std::unexpected(d.error());
  return status_answer(domain, target, gax_permissions::request_with(*d, *c.env, target));
}

Answer permission_explain(const Context& c, std::string_view domain, const std::optional<std::string>& target) {
  auto d = domain_of(domain);
  if (!d) return std::unexpected(d.error());
  auto e = gax_permissions::explain_with(*d, *c.env, target);
  if (!e) return std::unexpected(permission_error(e.error()));
  return ok(boost::json::object{{"domain", domain},
                                {"state", gax_permissions::to_string(e->state)},
                                {"message", e->message},
                                {"fix", optional_text(e->fix)},
                                {"target_bundle_id", optional_text(target)}});
}

}  // namespace gax_personal::adapters

using gax_json::field;
using gax_personal::adapters::MessagesReadQuery;

GAX_JSON_RECORD(MessagesReadQuery, "MessagesReadQuery", field("chat_ids", &MessagesReadQuery::chat_ids).defaulted(),
                field("since", &MessagesReadQuery::since),
                field("limit", &MessagesReadQuery::limit).default_with(+[] { return std::uint64_t{50}; }),
                field("include_body", &MessagesReadQuery::include_body).defaulted(), gax_json::count_extra_elements)
