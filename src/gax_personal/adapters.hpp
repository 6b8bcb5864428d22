// The JSON layer between the Python host and the personal-data, health,
// account and OS-permission operations: each adapter takes plain arguments or
// one JSON text, calls one operation, and answers the result as compact JSON
// text (object members sorted at every depth) or a failure text, most often
// the compact object {"code","message"}.
//
// Every adapter may block (web requests, files, a child process): callers run
// them off the interpreter's lock, and `stop` ends a long wait early.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_base/time.hpp"
#include "gax_personal/secret_keeper.hpp"

namespace gax_base {
class Clock;
}
namespace gax_home {
class Env;
}
namespace gax_services {
class HttpClientFactory;
class ProcessSpawner;
}  // namespace gax_services

namespace gax_personal::adapters {

// Compact JSON text, or the failure text.
using Answer = std::expected<std::string, std::string>;

struct Context {
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<gax_services::HttpClientFactory> http;
  std::shared_ptr<gax_services::ProcessSpawner> processes;
  // Configured tokens and the kept sign-in.
  std::shared_ptr<SecretKeeper> tokens;
  // The OS secret store, for the keychain status; null: none in this process.
  std::shared_ptr<SecretKeeper> keychain;
  std::function<void(std::string_view)> show;
  std::stop_token stop;
};

inline constexpr std::uint64_t kMaxQueryLimit = 500;
inline constexpr std::string_view kNoAccountRegistry =
    "Linux has no standard OS-level account registry. Use gax-secrets to store credentials and run OAuth flows from "
    "the app layer.";
inline constexpr std::string_view kNoAccountSettings =
    "No standard account settings UI on Linux; open your DE's account manager manually (GNOME Online Accounts, KDE "
    "System Settings, etc.)";

// The compact object {"code": code, "message": message}.
std::string failure(std::string_view code, std::string_view message);

// Why the event_id of an EventUpdateInput in JSON cannot name an event (msgraph::id_refusal), so
// that the caller can refuse it as an argument before anything runs; none when it can, or when the
// JSON does not read as one (calendar_update_event's parse failure says why).
std::optional<std::string> update_event_id_refusal(std::string_view input_json);

// --- personal data ------------------------------------------------------------------------------
Answer mail_accounts(const Context& c);
Answer mail_inbox(const Context& c, const std::vector<std::string>& account_ids);
Answer mail_mailboxes(const Context& c, const std::vector<std::string>& account_ids);
Answer mail_messages(const Context& c, std::string_view query_json);
Answer mail_message_body(const Context& c, std::string_view message_id);
Answer mail_send(const Context& c, std::string_view request_json);
Answer messages_services(const Context& c);
Answer messages_chats(const Context& c, std::uint64_t limit);
Answer messages_read(const Context& c, std::string_view query_json);
Answer messages_send(const Context& c, std::string_view request_json);
Answer calendar_list(const Context& c);
Answer calendar_events(const Context& c, gax_base::Timestamp start, gax_base::Timestamp end,
                       const std::vector<std::string>& calendar_ids);
Answer calendar_create_event(const Context& c, std::string_view input_json);
Answer calendar_update_event(const Context& c, std::string_view input_json);
Answer calendar_delete_event(const Context& c, std::string_view event_id);
Answer contacts_list(const Context& c, std::string_view query, const std::vector<std::string>& container_ids,
                     std::uint64_t limit);
Answer contacts_containers(const Context& c);
Answer notes_accounts(const Context& c);
Answer notes_find(const Context& c, std::string_view query, std::uint64_t limit);
Answer reminders_lists(const Context& c);
Answer reminders_items(const Context& c, std::uint64_t limit);
Answer photos_albums(const Context& c);
Answer bookmarks_list(const Context& c, std::uint64_t limit);
Answer files_locations(const Context& c);
Answer keychain_status(const Context& c);

// --- health -----------------------------------------------------------------------------------------
Answer health_status(const Context& c);
Answer health_sleep(const Context& c, gax_base::Timestamp start, gax_base::Timestamp end);
Answer health_activity(const Context& c, std::chrono::year_month_day start, std::chrono::year_month_day end);
Answer health_workouts(const Context& c, gax_base::Timestamp start, gax_base::Timestamp end);

// --- accounts -------------------------------------------------------------------------------------
Answer accounts_list(const Context& c);
// Runs the desktop's online-accounts settings and waits for it to exit; `stop` ends the wait and
// the program.
gax_async::Task<Answer> accounts_open(Context c, std::optional<std::string> account_id);

// --- OS permissions ---------------------------------------------------------------------------------
Answer permission_domains(const Context& c);
Answer permission_status(const Context& c, std::string_view domain, const std::optional<std::string>& target);
Answer permission_request(const Context& c, std::string_view domain, const std::optional<std::string>& target);
Answer permission_explain(const Context& c, std::string_view domain, const std::optional<std::string>& target);

// --- the bounds of the host's calls -----------------------------------------------------------------
// A calendar date: optional white space, a year (1 to 4 digits, or a sign and digits), "-",
// optional white space, a month, "-", optional white space, a day; nothing after it. The failure
// is one of the time reader's reasons.
std::expected<std::chrono::year_month_day, std::string> parse_calendar_date(std::string_view text);

}  // namespace gax_personal::adapters
