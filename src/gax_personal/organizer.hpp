// Contacts, To Do and OneNote: the contact records, the Graph reads behind the
// contacts, reminders and notes facades, and those facades.
//
// A contact search pages through the user's contacts (on the same endpoint)
// until it has `limit` matches or has looked at kContactSearchBound contacts;
// when it stops at that bound with more contacts left, its answer's reason
// says so.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "gax_json/json.hpp"
#include "gax_personal/graph_client.hpp"

namespace gax_personal::contacts {

inline constexpr std::string_view kPendingReason =
    "Evolution Data Server + CardDAV backends not yet wired. API shape is stable; downstream apps can code against it "
    "now.";
inline constexpr std::uint64_t kMaxTop = 999;
// The most contacts one search looks at.
inline constexpr std::size_t kContactSearchBound = 5000;

struct Container {
  std::string id;
  std::string name;
  std::optional<std::string> source;
};

struct Contact {
  std::string id;
  std::optional<std::string> container_id;
  std::string display_name;
  std::vector<std::string> emails;
  std::vector<std::string> phone_numbers;
  std::optional<std::string> organization;
};

boost::json::object list_containers(msgraph::GraphClient& g);
// `container_ids` reach no backend; a limit of 0 asks for up to 200.
boost::json::object list_contacts(msgraph::GraphClient& g, std::string_view query, std::uint64_t limit);

}  // namespace gax_personal::contacts

namespace gax_personal::apple {

struct NoteAccount {
  std::string id;
  std::string name;
};
struct NoteSummary {
  std::string id;
  std::string name;
  std::optional<std::string> folder;
  std::optional<std::string> modified;
};
struct ReminderItem {
  std::string id;
  std::string name;
  std::optional<std::string> list;
  std::optional<std::string> due;
  bool completed = false;
};

boost::json::object notes_accounts(msgraph::GraphClient& g);
boost::json::object notes_find(msgraph::GraphClient& g, std::string_view query, std::uint64_t limit);
boost::json::object reminders_lists(msgraph::GraphClient& g);
boost::json::object reminders_items(msgraph::GraphClient& g, std::uint64_t limit);

}  // namespace gax_personal::apple

namespace gax_personal::msgraph {

struct GraphNamed {
  std::string id;
  std::string name;
};
struct GraphTask {
  std::string id;
  std::string title;
  std::string list;
  std::optional<std::string> due;
  bool completed = false;
};
struct GraphNote {
  std::string id;
  std::string title;
  std::optional<std::string> notebook;
  std::optional<std::string> modified;
};

// The contacts found, and why the search stopped short when it did.
struct ContactSearch {
  std::vector<contacts::Contact> contacts;
  std::optional<std::string> stopped;
};

std::expected<ContactSearch, GraphError> contacts(GraphClient& g, std::string_view query, std::uint64_t limit);
std::expected<std::vector<GraphNamed>, GraphError> todo_lists(GraphClient& g);
std::expected<std::vector<GraphTask>, GraphError> todo_tasks(GraphClient& g, std::uint64_t limit);
std::expected<std::vector<GraphNamed>, GraphError> onenote_notebooks(GraphClient& g);
std::expected<std::vector<GraphNote>, GraphError> onenote_pages(GraphClient& g, std::string_view query,
                                                                std::uint64_t limit);

}  // namespace gax_personal::msgraph

GAX_JSON_DECLARE(gax_personal::contacts::Container)
GAX_JSON_DECLARE(gax_personal::contacts::Contact)
GAX_JSON_DECLARE(gax_personal::apple::NoteAccount)
GAX_JSON_DECLARE(gax_personal::apple::NoteSummary)
GAX_JSON_DECLARE(gax_personal::apple::ReminderItem)
