#include "gax_personal/organizer.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/availability.hpp"
#include "gax_personal/internal/json_reply.hpp"

namespace gax_personal {

namespace {

using Json = boost::json::value;

using internal::member;
using internal::string_at;
const boost::json::array* values(const Json& reply) {
  const Json* v = member(reply, "value");
  return v ? v->if_array() : nullptr;
}
bool contains_lower(std::string_view text, std::string_view lowered_query) {
  return gax_base::to_lower(text).find(lowered_query) != std::string::npos;
}

contacts::Contact contact_of(const Json& e) {
  contacts::Contact c;
  c.id = string_at(member(e, "id")).value_or("");
  c.display_name = string_at(member(e, "displayName")).value_or("");
  if (const Json* emails = member(e, "emailAddresses"); emails && emails->is_array())
    for (const Json& a : emails->get_array())
      if (auto addr = string_at(member(a, "address"))) c.emails.push_back(std::move(*addr));
  for (std::string_view key : {"businessPhones", "homePhones"})
    if (const Json* phones = member(e, key); phones && phones->is_array())
      for (const Json& p : phones->get_array())
        if (p.is_string()) c.phone_numbers.emplace_back(p.get_string());
  if (auto mobile = string_at(member(e, "mobilePhone"))) c.phone_numbers.push_back(std::move(*mobile));
  if (auto org = string_at(member(e, "companyName")); org && !org->empty()) c.organization = std::move(org);
  return c;
}

std::vector<msgraph::GraphNamed> parse_named(const Json& reply) {
  std::vector<msgraph::GraphNamed> out;
  if (const auto* arr = values(reply))
    for (const Json& e : *arr)
      if (auto id = string_at(member(e, "id")))
        out.push_back({std::move(*id), string_at(member(e, "displayName")).value_or("")});
  return out;
}

std::vector<msgraph::GraphTask> parse_tasks(const Json& reply, const std::string& list) {
  std::vector<msgraph::GraphTask> out;
  if (const auto* arr = values(reply))
    for (const Json& e : *arr) {
      auto id = string_at(member(e, "id"));
      if (!id) continue;
      msgraph::GraphTask t;
      t.id = std::move(*id);
      t.title = string_at(member(e, "title")).value_or("");
      t.list = list;
      const Json* status = member(e, "status");
      t.completed = status && status->is_string() && status->get_string() == "completed";
      if (const Json* due = member(e, "dueDateTime")) t.due = string_at(member(*due, "dateTime"));
      out.push_back(std::move(t));
    }
  return out;
}

std::vector<msgraph::GraphNote> parse_notes(const Json& reply) {
  std::vector<msgraph::GraphNote> out;
  if (const auto* arr = values(reply))
    for (const Json& e : *arr) {
      auto id = string_at(member(e, "id"));
      if (!id) continue;
      msgraph::GraphNote n;
      n.id = std::move(*id);
      auto title = string_at(member(e, "title"));
      n.title = title && !title->empty() ? std::move(*title) : "Untitled";
      if (const Json* nb = member(e, "parentNotebook")) n.notebook = string_at(member(*nb, "displayName"));
      n.modified = string_at(member(e, "lastModifiedDateTime"));
      out.push_back(std::move(n));
    }
  return out;
}

using internal::listing;
using internal::values_of;

}  // namespace

namespace msgraph {

std::expected<ContactSearch, GraphError> contacts(GraphClient& g, std::string_view query, std::uint64_t limit) {
  const std::uint64_t top = std::clamp<std::uint64_t>(limit, 1, contacts::kMaxTop);
  const std::string wanted = gax_base::to_lower(query);
  ContactSearch out;
  std::optional<std::string> next = "/me/contacts?$top=" + std::to_string(top);
  std::size_t examined = 0;
  while (next) {
    auto page = g.get(*next);
    if (!page) return std::unexpected(page.error());
    if (const auto* arr = values(*page))
      for (const Json& e : *arr) {
        ++examined;
        contacts::Contact c = contact_of(e);
        bool keep = wanted.empty() || contains_lower(c.display_name, wanted) ||
                    std::any_of(c.emails.begin(), c.emails.end(),
                                [&](const std::string& m) { return contains_lower(m, wanted); });
        if (keep) out.contacts.push_back(std::move(c));
        if (out.contacts.size() >= top) break;
      }
    // Without a query the first page is the answer; a search goes on while it lacks matches.
    if (wanted.empty() || out.contacts.size() >= top) break;
    next = g.next_path(*page);
    if (next && examined >= contacts::kContactSearchBound) {
      out.stopped = "contact search stopped after looking at " + std::to_string(examined) +
                    " contacts; more exist and were not searched";
      break;
    }
  }
  return out;
}

std::expected<std::vector<GraphNamed>, GraphError> todo_lists(GraphClient& g) {
  auto reply = g.get("/me/todo/lists");
  if (!reply) return std::unexpected(reply.error());
  return parse_named(*reply);
}

std::expected<std::vector<GraphTask>, GraphError> todo_tasks(GraphClient& g, std::uint64_t limit) {
  auto lists = todo_lists(g);
  if (!lists) return std::unexpected(lists.error());
  std::vector<GraphTask> out;
  for (const auto& l : *lists) {
    std::uint64_t top = 100;
    if (limit != 0) {
      if (out.size() >= limit) break;
      top = std::min<std::uint64_t>(limit - out.size(), 100);
    }
    // One list that cannot be read (or whose id cannot name it) costs only its own tasks.
    auto id = id_segment(l.id, "list id");
    if (!id) continue;
    auto reply = g.get("/me/todo/lists/" + *id + "/tasks?$top=" + std::to_string(top));
    if (!reply) continue;
    for (auto& t : parse_tasks(*reply, l.name)) out.push_back(std::move(t));
  }
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

std::expected<std::vector<GraphNamed>, GraphError> onenote_notebooks(GraphClient& g) {
  auto reply = g.get("/me/onenote/notebooks");
  if (!reply) return std::unexpected(reply.error());
  return parse_named(*reply);
}

std::expected<std::vector<GraphNote>, GraphError> onenote_pages(GraphClient& g, std::string_view query,
                                                                std::uint64_t limit) {
  const std::uint64_t top = std::clamp<std::uint64_t>(limit, 1, 100);
  auto reply = g.get("/me/onenote/pages?$top=" + std::to_string(top) +
                     "&$orderby=lastModifiedDateTime%20desc&$expand=parentNotebook");
  if (!reply) return std::unexpected(reply.error());
  auto notes = parse_notes(*reply);
  if (query.empty()) return notes;
  const std::string wanted = gax_base::to_lower(query);
  std::erase_if(notes, [&](const GraphNote& n) { return !contains_lower(n.title, wanted); });
  return notes;
}

}  // namespace msgraph

namespace contacts {

boost::json::object list_containers(msgraph::GraphClient& g) {
  if (!g.is_configured()) return listing(Availability::pending(backend::eds, kPendingReason), "containers", {});
  return listing(Availability::answered(backend::msgraph), "containers",
                 values_of(std::vector<Container>{{"msgraph", "Microsoft 365", "microsoft"}}));
}

boost::json::object list_contacts(msgraph::GraphClient& g, std::string_view query, std::uint64_t limit) {
  auto with_total = [](boost::json::object o, std::size_t total) {
    o["total"] = total;
    return o;
  };
  if (!g.is_configured())
    return with_total(listing(Availability::pending(backend::eds, kPendingReason), "contacts", {}), 0);
  auto found = msgraph::contacts(g, query, limit == 0 ? 200 : limit);
  if (!found)
    return with_total(listing(Availability::pending(backend::msgraph, found.error().display()), "contacts", {}), 0);
  Availability a = Availability::answered(backend::msgraph);
  a.reason = found->stopped;
  const std::size_t total = found->contacts.size();
  return with_total(listing(a, "contacts", values_of(found->contacts)), total);
}

}  // namespace contacts

namespace apple {

namespace {
std::string graph_reason(std::string_view what) {
  return "Set GAX_MSGRAPH_CLIENT_ID (Azure AD app) to enable the Microsoft Graph " + std::string(what) + " backend.";
}
NoteAccount account_of(msgraph::GraphNamed n) { return {std::move(n.id), std::move(n.name)}; }
NoteSummary summary_of(msgraph::GraphNote n) {
  return {std::move(n.id), std::move(n.title), std::move(n.notebook), std::move(n.modified)};
}
ReminderItem reminder_of(msgraph::GraphTask t) {
  return {std::move(t.id), std::move(t.title), std::move(t.list), std::move(t.due), t.completed};
}
template <class T, class F, class Conv>
boost::json::object converted(msgraph::GraphClient& g, std::string_view what, std::string_view key, F fetch,
                              Conv conv) {
  if (!g.is_configured()) return listing(Availability::pending(backend::msgraph, graph_reason(what)), key, {});
  auto items = fetch();
  if (!items) return listing(Availability::pending(backend::msgraph, items.error().display()), key, {});
  std::vector<T> out;
  for (auto& i : *items) out.push_back(conv(std::move(i)));
  return listing(Availability::answered(backend::msgraph), key, values_of(out));
}
}  // namespace

boost::json::object notes_accounts(msgraph::GraphClient& g) {
  return converted<NoteAccount>(
      g, "OneNote notes", "accounts", [&] { return msgraph::onenote_notebooks(g); }, account_of);
}
boost::json::object notes_find(msgraph::GraphClient& g, std::string_view query, std::uint64_t limit) {
  return converted<NoteSummary>(
      g, "OneNote notes", "notes", [&] { return msgraph::onenote_pages(g, query, std::max<std::uint64_t>(limit, 1)); },
      summary_of);
}
boost::json::object reminders_lists(msgraph::GraphClient& g) {
  return converted<NoteAccount>(
      g, "To Do reminders", "lists", [&] { return msgraph::todo_lists(g); }, account_of);
}
boost::json::object reminders_items(msgraph::GraphClient& g, std::uint64_t limit) {
  return converted<ReminderItem>(
      g, "To Do reminders", "reminders", [&] { return msgraph::todo_tasks(g, limit); }, reminder_of);
}

}  // namespace apple

}  // namespace gax_personal

using gax_json::field;
using gax_personal::apple::NoteAccount;
using gax_personal::apple::NoteSummary;
using gax_personal::apple::ReminderItem;
using gax_personal::contacts::Contact;
using gax_personal::contacts::Container;

GAX_JSON_RECORD(Container, "Container", field("id", &Container::id), field("name", &Container::name),
                field("source", &Container::source).write_null())
GAX_JSON_RECORD(Contact, "Contact", field("id", &Contact::id),
                field("container_id", &Contact::container_id).write_null(),
                field("display_name", &Contact::display_name), field("emails", &Contact::emails),
                field("phone_numbers", &Contact::phone_numbers),
                field("organization", &Contact::organization).write_null())
GAX_JSON_RECORD(NoteAccount, "NoteAccount", field("id", &NoteAccount::id), field("name", &NoteAccount::name))
GAX_JSON_RECORD(NoteSummary, "NoteSummary", field("id", &NoteSummary::id), field("name", &NoteSummary::name),
                field("folder", &NoteSummary::folder).write_null(),
                field("modified", &NoteSummary::modified).write_null())
GAX_JSON_RECORD(ReminderItem, "ReminderItem", field("id", &ReminderItem::id), field("name", &ReminderItem::name),
                field("list", &ReminderItem::list).write_null(), field("due", &ReminderItem::due).write_null(),
                field("completed", &ReminderItem::completed))
