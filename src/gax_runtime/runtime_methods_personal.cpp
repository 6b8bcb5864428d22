// The personal-data, OS-permission and health methods of GaxRuntime. None
// talks to the daemon: each converts its arguments, runs one adapter of
// gax_personal on the blocking pool with the GIL released (web requests,
// files and child processes wait there; Ctrl-C stops the adapter's transfers,
// sleeps, child and file reads, and KeyboardInterrupt is raised once the
// adapter has returned), and returns the adapter's JSON text or raises
// RuntimeError with its failure text. Time bounds are parsed here: a bad one
// is ValueError before anything runs.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/time.hpp"
#include "gax_personal/adapters.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/secret_keeper.hpp"
#include "gax_runtime/runtime_methods.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace pa = gax_personal::adapters;

// Sign-ins and configured tokens are kept in the secret store (service "gax"), so they outlive the
// process; while the store cannot be used, in this process's memory. The keeper also answers the
// keychain status. In a supervised agent child the daemon's broker answers instead. Built for each
// call: the product home is read from the environment as it is now.
std::shared_ptr<gax_personal::SecretKeeper> personal_token_keeper() {
  static const auto& in_process = *new auto(std::make_shared<gax_personal::MemorySecretKeeper>());
  return std::make_shared<gax_personal::StoreSecretKeeper>(
      std::make_shared<gax_secrets::SecretLookup>(secret_lookup_sources()), in_process);
}

pa::Context personal_context() {
  const auto& s = services();
  auto keeper = personal_token_keeper();
  return pa::Context{s.env, s.clock, s.http, s.processes, keeper, keeper, {}, {}};
}

PyObject* personal_answer(pa::Answer answer) {
  if (!answer) throw b::runtime_error(std::move(answer.error()));
  return b::str(*answer);
}

// Runs `f(context)` off the GIL; `f` owns what it uses. Ctrl-C stops the adapter's transfers,
// sleeps, child and file reads through the context's stop token, and the entry raises once the
// adapter has returned.
template <class F>
PyObject* personal_call(F f) {
  auto job = [f = std::move(f), ctx = personal_context()](std::stop_token stop) mutable {
    ctx.stop = std::move(stop);
    return f(ctx);
  };
  return personal_answer(b::block_stoppable(std::move(job)));
}

std::vector<std::string> personal_list(b::Call& c, std::size_t i) {
  return c.opt_texts(i).value_or(std::vector<std::string>{});
}

gax_base::Timestamp personal_bound(const std::string& text, const char* which) {
  auto t = gax_base::parse_rfc3339(text);
  if (!t) throw b::value_error(std::string("parse ") + which + ": " + t.error());
  return *t;
}

std::chrono::year_month_day personal_date(const std::string& text, const char* which) {
  auto d = pa::parse_calendar_date(text);
  if (!d) throw b::value_error(std::string("parse ") + which + ": " + d.error());
  return *d;
}

// A caller's id that cannot name anything (empty, or holding a control character) is ValueError
// before anything runs; a usable one goes into request paths percent-encoded.
std::string personal_id(b::Call& c, std::size_t i, std::string_view what) {
  std::string id = c.text(i);
  if (auto refusal = gax_personal::msgraph::id_refusal(id, what)) throw b::value_error(std::move(*refusal));
  return id;
}

// A method with no arguments.
#define PERSONAL_NOARGS(name, adapter)                                                                            \
  {                                                                                                               \
    name, "", "",                                                                                                 \
        +[](b::Call&) -> PyObject* { return personal_call([](const pa::Context& x) { return pa::adapter(x); }); } \
  }

const b::Entry kPersonalMethods[] = {
    PERSONAL_NOARGS("mail_accounts", mail_accounts),
    {"mail_inbox", "account_ids: list[str] | None = None", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([ids = personal_list(c, 0)](const pa::Context& x) { return pa::mail_inbox(x, ids); });
     }},
    {"mail_mailboxes", "account_ids: list[str] | None = None", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([ids = personal_list(c, 0)](const pa::Context& x) { return pa::mail_mailboxes(x, ids); });
     }},
    {"mail_messages", "query_json: json",
     "Message rows as JSON.\n\nA row carries the RFC 5322 message identifier in `message_id` where the mail backend "
     "knows it.",
     [](b::Call& c) -> PyObject* {
       return personal_call([q = c.text(0)](const pa::Context& x) { return pa::mail_messages(x, q); });
     }},
    {"mail_message_body", "message_id: str", "",
     [](b::Call& c) -> PyObject* {
       return personal_call(
           [id = personal_id(c, 0, "message_id")](const pa::Context& x) { return pa::mail_message_body(x, id); });
     }},
    {"mail_send", "send_request_json: json", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([r = c.text(0)](const pa::Context& x) { return pa::mail_send(x, r); });
     }},
    PERSONAL_NOARGS("calendar_list", calendar_list),
    {"calendar_events", "start_rfc3339: str, end_rfc3339: str, calendar_ids: list[str] | None = None", "",
     [](b::Call& c) -> PyObject* {
       auto ids = personal_list(c, 2);
       auto start = personal_bound(c.text(0), "start");
       auto end = personal_bound(c.text(1), "end");
       return personal_call([=](const pa::Context& x) { return pa::calendar_events(x, start, end, ids); });
     }},
    {"calendar_create_event", "input_json: json", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([in = c.text(0)](const pa::Context& x) { return pa::calendar_create_event(x, in); });
     }},
    {"calendar_update_event", "input_json: json", "",
     [](b::Call& c) -> PyObject* {
       auto in = c.text(0);
       if (auto refusal = pa::update_event_id_refusal(in)) throw b::value_error(std::move(*refusal));
       return personal_call([in = std::move(in)](const pa::Context& x) { return pa::calendar_update_event(x, in); });
     }},
    {"calendar_delete_event", "event_id: str", "",
     [](b::Call& c) -> PyObject* {
       return personal_call(
           [id = personal_id(c, 0, "event_id")](const pa::Context& x) { return pa::calendar_delete_event(x, id); });
     }},
    {"contacts_find", "query: str, limit: u64 = 50, container_ids: list[str] | None = None", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([q = c.text(0), limit = c.u64(1), ids = personal_list(c, 2)](const pa::Context& x) {
         return pa::contacts_list(x, q, ids, limit);
       });
     }},
    PERSONAL_NOARGS("contacts_containers", contacts_containers),
    {"notes_find", "query: str, limit: u64 = 50", "",
     [](b::Call& c) -> PyObject* {
       return personal_call(
           [q = c.text(0), limit = c.u64(1)](const pa::Context& x) { return pa::notes_find(x, q, limit); });
     }},
    PERSONAL_NOARGS("notes_accounts", notes_accounts),
    {"messages_read", "query_json: json", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([q = c.text(0)](const pa::Context& x) { return pa::messages_read(x, q); });
     }},
    {"messages_send", "send_request_json: json", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([r = c.text(0)](const pa::Context& x) { return pa::messages_send(x, r); });
     }},
    {"messages_chats", "limit: u64 = 50", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([limit = c.u64(0)](const pa::Context& x) { return pa::messages_chats(x, limit); });
     }},
    PERSONAL_NOARGS("messages_services", messages_services),
    {"reminders_items", "limit: u64 = 50", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([limit = c.u64(0)](const pa::Context& x) { return pa::reminders_items(x, limit); });
     }},
    PERSONAL_NOARGS("reminders_lists", reminders_lists),
    PERSONAL_NOARGS("photos_albums", photos_albums),
    {"bookmarks_list", "limit: u64 = 100", "",
     [](b::Call& c) -> PyObject* {
       return personal_call([limit = c.u64(0)](const pa::Context& x) { return pa::bookmarks_list(x, limit); });
     }},
    PERSONAL_NOARGS("files_locations", files_locations),
    // --- OS permissions and health ---------------------------------------------------------------
    PERSONAL_NOARGS("permission_domains", permission_domains),
    {"permission_status", "domain: str, target_bundle_id: str | None = None", "",
     [](b::Call& c) -> PyObject* {
       return personal_call(
           [d = c.text(0), t = c.opt_text(1)](const pa::Context& x) { return pa::permission_status(x, d, t); });
     }},
    {"permission_explain", "domain: str, target_bundle_id: str | None = None", "",
     [](b::Call& c) -> PyObject* {
       return personal_call(
           [d = c.text(0), t = c.opt_text(1)](const pa::Context& x) { return pa::permission_explain(x, d, t); });
     }},
    {"permission_request", "domain: str, target_bundle_id: str | None = None", "",
     [](b::Call& c) -> PyObject* {
       return personal_call(
           [d = c.text(0), t = c.opt_text(1)](const pa::Context& x) { return pa::permission_request(x, d, t); });
     }},
    PERSONAL_NOARGS("health_status", health_status),
    {"health_sleep", "start_rfc3339: str, end_rfc3339: str", "",
     [](b::Call& c) -> PyObject* {
       auto start = personal_bound(c.text(0), "start");
       auto end = personal_bound(c.text(1), "end");
       return personal_call([=](const pa::Context& x) { return pa::health_sleep(x, start, end); });
     }},
    {"health_workouts", "start_rfc3339: str, end_rfc3339: str", "",
     [](b::Call& c) -> PyObject* {
       auto start = personal_bound(c.text(0), "start");
       auto end = personal_bound(c.text(1), "end");
       return personal_call([=](const pa::Context& x) { return pa::health_workouts(x, start, end); });
     }},
    {"health_activity", "start_ymd: str, end_ymd: str", "",
     [](b::Call& c) -> PyObject* {
       auto start = personal_date(c.text(0), "start");
       auto end = personal_date(c.text(1), "end");
       return personal_call([=](const pa::Context& x) { return pa::health_activity(x, start, end); });
     }},
};

// The table's shorthand ends with it: this file is compiled in a batch with others.
#undef PERSONAL_NOARGS

}  // namespace

PyMethodDef* with_personal_methods(PyMethodDef* base) {
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kPersonalMethods>("GaxRuntime"));
  return table;
}

}  // namespace gax_runtime
