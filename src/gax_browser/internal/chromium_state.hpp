// The Chromium back-end's shared state and what its files share. The back-end is written by
// concern: the browser as a connection with a session per page target, its launch, tabs and the
// events pages raise (chromium.cpp); a page, its navigation and its waits (page.cpp); the state a
// page is given (cookies, headers, storage) and its screenshot (page_state.cpp); synthetic input
// and element actions (input.cpp); the accessibility capture (accessibility.cpp).
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/oneshot.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/unicode.hpp"
#include "gax_browser/cdp.hpp"
#include "gax_browser/chromium.hpp"
#include "gax_browser/profile.hpp"
#include "gax_browser/tabs.hpp"
#include "gax_json/reply.hpp"

namespace gax_process {
class Child;
}

namespace gax_browser::chromium {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gax_async::Task;
using K = BrowserError::Kind;

// Every step that is not the page's own work (closing a page, reading its URL or history).
inline constexpr auto kStepLimit = 2s;

// A page target and the DevTools session attached to it.
struct Page {
  std::string target_id;
  std::string session_id;
};

inline BrowserError err(K kind, std::string text) { return BrowserError{kind, std::move(text)}; }

using gax_json::string_at;

// What a forked copy of the launching process is told when it reaches the browser it inherited.
inline constexpr std::string_view kNotOwned =
    "the browser belongs to the process that launched it; this process is a fork of that one";

// How much of a page's own text (a dialog's message) a result quotes.
inline constexpr std::size_t kPageTextExcerpt = 200;

inline bool timed_out(const cdp::Reply& r, std::string_view method) {
  return !r && r.error().starts_with(std::string(method) + " timed out after ");
}

struct ChromiumBackend::State {
  explicit State(tabs::TabRegistry<Page> t) : registry(std::move(t)) {}
  ~State();

  LaunchTuning tuning;
  perception::Viewport size;

  // Guards the registry, the URL cache, the node-id cache and the connection handle; never held
  // across a wait. A plain mutex, like the session's others: a forked child is handed a session of
  // its own and never reaches the one it inherited (see owned()).
  mutable std::mutex mu;
  tabs::TabRegistry<Page> registry;
  std::string url_cache = "about:blank";
  std::map<std::string, std::int64_t, std::less<>> ax_cache;
  std::shared_ptr<cdp::Connection> conn;  // none after shutdown
  std::shared_ptr<gax_process::Child> child;
  int pid = 0;
  gax_async::Mutex nav_lock;
  std::optional<profile::ProfileClaim> claim;
  std::optional<fs::path> throwaway;
  std::shared_ptr<gax_base::Clock> clock;
  PageEvents events;  // under mu

  // The process that launched the browser, and its fork generation. A forked copy of that
  // process inherits this state but not the browser: the connection's reader and timers have no
  // thread there, its socket and the keeper's control socket are the parent's too, and a lock may
  // have been held by a thread that stayed behind. There nothing of it is used or released.
  const int owner_pid = current_pid();
  const unsigned owner_generation = gax_async::process_generation();
  bool owned() const { return owner_pid == current_pid() && owner_generation == gax_async::process_generation(); }
  static int current_pid();

  // None after shutdown, and none in a process that does not own the browser.
  std::shared_ptr<cdp::Connection> connection() const {
    if (!owned()) return nullptr;
    std::lock_guard lock(mu);
    return conn;
  }

  Result<Page> get_page() const {
    if (!owned()) return std::unexpected(err(K::BrowserNotAvailable, std::string(kNotOwned)));
    std::lock_guard lock(mu);
    if (const auto* e = registry.active_entry()) return e->page;
    return std::unexpected(err(K::BrowserNotAvailable, "Page closed"));
  }

  // The connection, the tabs and what pages do by themselves (chromium.cpp).
  Task<cdp::Reply> call(std::string method, json::object params, std::string session = {},
                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

  Task<std::expected<Page, std::string>> open_page();

  // Puts a new blank tab in the active tab's place and closes the old one; false (with a note)
  // when no tab could be opened. Called with nav_lock held.
  Task<bool> replace_active_tab();

  void on_active_page_changed();

  // What the page does by itself, seen as it happens: its dialogs are dismissed (a dialog nobody
  // answers holds up the page's load and every later command), pop-up windows it opens are closed
  // (the session only ever drives its own tabs), and the active page's own navigations refresh the
  // URL cache. Runs on the connection's reader: it only posts commands.
  static void on_event(const std::weak_ptr<State>& weak, const std::string& session, std::string_view method,
                       const json::object& params);

  void note(std::string text);

  // A page: evaluation, navigation, keeping it answering (page.cpp).
  // Runtime.evaluate in the page's main context, by value, awaiting a promise; a thrown exception
  // is a failure with its description.
  Task<cdp::Reply> evaluate(const Page& page, std::string expression);

  // Whether the page's main thread answers a trivial evaluation within the script limit: false
  // only when it did not answer in time (a failure that comes back counts as an answer).
  Task<bool> page_answers(const Page& page);

  // Stops the script that keeps the page busy (it is ended where it runs, from outside the page's
  // thread).
  void stop_script(const Page& page);

  // Waits for the page's load event. A page whose script keeps it from answering meanwhile has
  // that script stopped; one that still does not answer is wedged beyond what stopping a script
  // mends (its DevTools session is held up by the navigation itself).
  enum class Load { loaded, gone, wedged };
  Task<Load> await_load(gax_async::OneshotReceiver<json::object>& loaded, Page page);

  Task<std::optional<std::string>> page_url(const Page& page);

  Task<void> refresh_cached_url();

  Task<std::optional<tabs::NavState>> fetch_nav_state(const Page& page);

  Task<perception::Viewport> page_viewport();

  // Input (input.cpp).
  // The browser answers an input event once the page has handled it, so a handler that never
  // ends holds the answer up: past the script limit that script is stopped, and the event counts
  // as delivered once the page answers again.
  Task<Result<void>> dispatch_input(const Page& page, std::string method, json::object params);

  Task<Result<void>> inject_click(double x, double y);

  Task<Result<void>> inject_text(std::string text);
};

}  // namespace gax_browser::chromium
