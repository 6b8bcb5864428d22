#include "gax_browser/chromium.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_browser/cdp.hpp"
#include "gax_browser/keymap.hpp"
#include "gax_browser/profile.hpp"
#include "gax_browser/protocol.hpp"
#include "gax_browser/tabs.hpp"
#include "gax_process/path_lookup.hpp"
#include "gax_process/process.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_browser::chromium {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gax_async::Task;
using K = BrowserError::Kind;

namespace {

constexpr gax_base::LogTarget kChromiumTarget{"gax_browser::chromium"};
constexpr auto kStepLimit = 2s;

struct Page {
  std::string target_id;
  std::string session_id;
};

BrowserError err(K kind, std::string text) { return BrowserError{kind, std::move(text)}; }

// Every browser process this process started and has not yet released: killed with their groups
// when the process exits, so an interpreter that exits without closing its runtime leaves none.
struct LiveBrowsers {
  std::mutex mu;
  std::vector<std::weak_ptr<gax_process::Child>> children;
};
LiveBrowsers& live_browsers() {
  static LiveBrowsers* l = new LiveBrowsers;  // never destroyed: used at exit
  return *l;
}
void kill_live_browsers() {
  LiveBrowsers& l = live_browsers();
  std::lock_guard lock(l.mu);
  for (auto& w : l.children)
    if (auto c = w.lock()) c->signal_group(SIGKILL);
  l.children.clear();
}
void track_browser(const std::shared_ptr<gax_process::Child>& child) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_live_browsers); });
  LiveBrowsers& l = live_browsers();
  std::lock_guard lock(l.mu);
  std::erase_if(l.children, [](const auto& w) { return w.expired(); });
  l.children.push_back(child);
}

std::optional<std::string> string_at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return std::nullopt;
    cur = cur->get_object().if_contains(key);
    if (!cur) return std::nullopt;
  }
  if (!cur->is_string()) return std::nullopt;
  return std::string(cur->get_string());
}

// A stopper for gax_async::until: ends when `clock` reaches `deadline`.
Task<void> reach(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline) {
  (void)co_await gax_async::sleep_until(clock, deadline, gax_async::CancellationToken{});
}

// A page's own text in a result: a short excerpt, cut at a character boundary.
std::string excerpt(std::string_view text, std::size_t limit = 200) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, gax_base::floor_char_boundary(text, limit))) + "...";
}

bool timed_out(const cdp::Reply& r, std::string_view method) {
  return !r && r.error().starts_with(std::string(method) + " timed out after ");
}

// Throwaway profiles: "gax-browser-profile-" and six random characters, private to the user.
std::expected<fs::path, std::string> make_throwaway_profile(const fs::path& temp_dir) {
  std::string tmpl = (temp_dir / "gax-browser-profile-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string(std::strerror(errno)));
  return fs::path(tmpl);
}

void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A renderer that was writing as it was killed may have added a file behind the walk.
  if (fs::exists(dir, ec)) fs::remove_all(dir, ec);
}

std::optional<fs::path> find_executable(const LaunchEnv& env) {
  std::string path = env.env ? env.env("PATH").value_or("/usr/bin:/bin") : "/usr/bin:/bin";
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto p = gax_process::find_in_path(name, path)) return p;
  }
  return std::nullopt;
}

struct Launched {
  std::shared_ptr<gax_process::Child> child;
  std::shared_ptr<cdp::Connection> conn;
};

Task<void> drain_stderr(std::shared_ptr<gax_process::Child> child) {
  for (;;) {
    auto line = co_await child->read_chunk(gax_process::Stream::err);
    if (!line) co_return;
  }
}

// Starts the browser and connects to its DevTools endpoint, which it announces on standard error.
Task<std::expected<Launched, std::string>> launch_chromium(const LaunchOptions& options, const fs::path& profile_dir,
                                                          const LaunchEnv& env, std::chrono::milliseconds limit) {
  std::optional<fs::path> exe = options.executable;
  if (!exe) exe = find_executable(env);
  if (!exe) co_return std::unexpected(std::string("Could not auto detect a chrome executable"));
  gax_process::Spec spec;
  spec.argv.push_back(exe->string());
  for (std::string& a : chromium_arguments(options, profile_dir, ::geteuid() == 0)) spec.argv.push_back(std::move(a));
  spec.group = gax_process::Spec::Group::new_process_group;
  spec.in = gax_process::Spec::Stdio::null;
  spec.out = gax_process::Spec::Stdio::null;
  spec.err = gax_process::Spec::Stdio::pipe;
  spec.kill_on_drop = true;
  auto spawned = gax_process::spawn(spec);
  if (!spawned) co_return std::unexpected(exe->string() + ": " + spawned.error());
  auto child = std::make_shared<gax_process::Child>(std::move(*spawned));
  track_browser(child);

  const gax_base::Clock& clock = *env.clock;
  auto deadline = clock.monotonic_now() + limit;
  std::string said;  // what the browser wrote before its endpoint, for a failure's text
  std::string ws_url;
  for (;;) {
    if (clock.monotonic_now() >= deadline) {
      child->signal_group(SIGKILL);
      co_return std::unexpected("Chromium did not open its DevTools endpoint within " +
                                std::to_string(limit.count() / 1000) + "s");
    }
    auto line = co_await gax_async::until(reach(clock, deadline), child->read_line(gax_process::Stream::err));
    if (!line) continue;
    if (!*line) {
      child->signal_group(SIGKILL);
      std::string text = std::string(gax_base::trim_white_space(said));
      co_return std::unexpected(text.empty() ? std::string("Chromium exited at startup") : text);
    }
    constexpr std::string_view kListening = "DevTools listening on ";
    if (auto at = (*line)->find(kListening); at != std::string::npos) {
      ws_url = std::string(gax_base::trim_white_space(std::string_view(**line).substr(at + kListening.size())));
      break;
    }
    if (said.size() < 4096) said += **line + "\n";
  }
  gax_async::spawn(drain_stderr(child));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic_now());
  auto conn = co_await cdp::Connection::connect(ws_url, std::max(left, 1000ms));
  if (!conn) {
    child->signal_group(SIGKILL);
    co_return std::unexpected(conn.error());
  }
  co_return Launched{child, std::move(*conn)};
}

}  // namespace

std::vector<std::string> chromium_arguments(const LaunchOptions& options, const fs::path& profile_dir,
                                            bool running_as_root) {
  std::vector<std::string> args{
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--user-data-dir=" + profile_dir.string(),
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
      // A closed network and no desktop session: nothing to sync, update, report or ask.
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-breakpad",
      "--disable-dev-shm-usage",
      "--password-store=basic",
      "--use-mock-keychain",
      "--mute-audio",
  };
  if (options.headless) args.insert(args.begin(), "--headless=new");
  if (running_as_root) args.push_back("--no-sandbox");
  for (const std::string& a : options.extra_args) args.push_back(a);
  args.push_back("about:blank");
  return args;
}

struct ChromiumBackend::State {
  explicit State(tabs::TabRegistry<Page> t) : registry(std::move(t)) {}
  ~State() {
    if (conn) conn->close();
    if (child) child->signal_group(SIGKILL);
    if (throwaway) remove_dir(*throwaway);
  }

  LaunchTuning tuning;
  perception::Viewport size;

  // Guards the registry, the URL cache, the node-id cache and the connection handle; never held
  // across a wait.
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

  std::shared_ptr<cdp::Connection> connection() const {
    std::lock_guard lock(mu);
    return conn;
  }

  Result<Page> get_page() const {
    std::lock_guard lock(mu);
    if (const auto* e = registry.active_entry()) return e->page;
    return std::unexpected(err(K::BrowserNotAvailable, "Page closed"));
  }

  Task<cdp::Reply> call(std::string method, json::object params, std::string session = {},
                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto c = connection();
    if (!c) co_return cdp::Reply(std::unexpect, "Browser closed");
    co_return co_await c->call(std::move(method), std::move(params), std::move(session),
                               limit.value_or(tuning.command_timeout));
  }

  // Runtime.evaluate in the page's main context, by value, awaiting a promise; a thrown exception
  // is a failure with its description.
  Task<cdp::Reply> evaluate(const Page& page, std::string expression) {
    json::object p;
    p["expression"] = std::move(expression);
    p["returnByValue"] = true;
    p["awaitPromise"] = true;
    auto r = co_await call("Runtime.evaluate", std::move(p), page.session_id);
    if (!r) co_return r;
    if (r->is_object()) {
      if (const json::value* ex = r->get_object().if_contains("exceptionDetails")) {
        auto d = string_at(*ex, {"exception", "description"});
        if (!d) d = string_at(*ex, {"text"});
        co_return cdp::Reply(std::unexpect, d.value_or("script exception"));
      }
      if (const json::value* res = r->get_object().if_contains("result"); res && res->is_object())
        if (const json::value* v = res->get_object().if_contains("value")) co_return *v;
    }
    co_return json::value(nullptr);
  }

  Task<std::expected<Page, std::string>> open_page() {
    json::object create;
    create["url"] = "about:blank";
    auto target = co_await call("Target.createTarget", std::move(create));
    if (!target) co_return std::unexpected(target.error());
    auto target_id = string_at(*target, {"targetId"});
    if (!target_id) co_return std::unexpected(std::string("Target.createTarget gave no target id"));
    json::object attach;
    attach["targetId"] = *target_id;
    attach["flatten"] = true;
    auto attached = co_await call("Target.attachToTarget", std::move(attach));
    if (!attached) co_return std::unexpected(attached.error());
    auto session = string_at(*attached, {"sessionId"});
    if (!session) co_return std::unexpected(std::string("Target.attachToTarget gave no session id"));
    // Load events end a navigation's wait.
    auto enabled = co_await call("Page.enable", {}, *session);
    if (!enabled) co_return std::unexpected(enabled.error());
    co_return Page{*target_id, *session};
  }

  void note(std::string text) {
    std::lock_guard lock(mu);
    if (events.notes.size() < 20) events.notes.push_back(std::move(text));
  }

  // What the page does by itself, seen as it happens: its dialogs are dismissed (a dialog nobody
  // answers holds up the page's load and every later command), pop-up windows it opens are closed
  // (the session only ever drives its own tabs), and the active page's own navigations refresh the
  // URL cache. Runs on the connection's reader: it only posts commands.
  static void on_event(const std::weak_ptr<State>& weak, const std::string& session, std::string_view method,
                       const json::object& params) {
    auto self = weak.lock();
    if (!self) return;
    auto text = [&](const json::object& o, std::string_view key) -> std::string {
      const json::value* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    if (method == "Page.javascriptDialogOpening") {
      std::string type = text(params, "type");
      auto c = self->connection();
      if (!c) return;
      json::object answer;
      // Leaving a page is let through; every other dialog is dismissed (a prompt answers null).
      answer["accept"] = type == "beforeunload";
      c->post("Page.handleJavaScriptDialog", std::move(answer), session);
      std::lock_guard lock(self->mu);
      if (self->events.dialogs.size() < PageEvents::kDialogsKept)
        self->events.dialogs.push_back(PageEvents::Dialog{type, excerpt(text(params, "message"))});
      ++self->events.dialogs_dismissed;
      return;
    }
    if (method == "Target.targetCreated" && session.empty()) {
      const json::value* info = params.if_contains("targetInfo");
      if (!info || !info->is_object()) return;
      const json::object& i = info->get_object();
      // Only a page opens a page with an opener; the session's own tabs have none.
      if (text(i, "type") != "page" || text(i, "openerId").empty()) return;
      auto c = self->connection();
      if (!c) return;
      json::object close;
      close["targetId"] = text(i, "targetId");
      c->post("Target.closeTarget", std::move(close));
      std::lock_guard lock(self->mu);
      ++self->events.popups_closed;
      return;
    }
    if (method == "Page.frameNavigated" || method == "Page.navigatedWithinDocument") {
      std::string url;
      if (method == "Page.frameNavigated") {
        const json::value* f = params.if_contains("frame");
        if (!f || !f->is_object()) return;
        const json::object& frame = f->get_object();
        // A child frame's navigation is not the page's; a failed navigation commits an error page
        // whose URL is the browser's own, and the cache keeps the last page that loaded.
        if (frame.if_contains("parentId") || frame.if_contains("unreachableUrl")) return;
        url = text(frame, "url") + text(frame, "urlFragment");
      } else {
        url = text(params, "url");
      }
      if (url.empty()) return;
      std::lock_guard lock(self->mu);
      const auto* active = self->registry.active_entry();
      if (!active || active->page.session_id != session) return;
      if (method == "Page.navigatedWithinDocument" && text(params, "frameId") != active->page.target_id) return;
      self->url_cache = std::move(url);
    }
  }

  // Whether the page's main thread answers a trivial evaluation within the script limit: false
  // only when it did not answer in time (a failure that comes back counts as an answer).
  Task<bool> page_answers(const Page& page) {
    json::object p;
    p["expression"] = "0";
    p["returnByValue"] = true;
    auto r = co_await call("Runtime.evaluate", std::move(p), page.session_id, tuning.script_timeout);
    co_return !timed_out(r, "Runtime.evaluate");
  }

  // Stops the script that keeps the page busy (it is ended where it runs, from outside the page's
  // thread).
  void stop_script(const Page& page) {
    if (auto c = connection()) c->post("Runtime.terminateExecution", {}, page.session_id);
    note("stopped a script of the page that kept it from answering for more than " +
         std::to_string(tuning.script_timeout.count()) + " ms");
  }

  // Waits for the page's load event. A page whose script keeps it from answering meanwhile has
  // that script stopped; one that still does not answer is wedged beyond what stopping a script
  // mends (its DevTools session is held up by the navigation itself).
  enum class Load { loaded, gone, wedged };
  Task<Load> await_load(gax_async::OneshotReceiver<json::object>& loaded, Page page) {
    // The first look comes soon: a page that answers costs one evaluation per look.
    constexpr auto kLook = 1s;
    for (;;) {
      auto got = co_await gax_async::timeout(kLook, loaded.recv());
      if (got) co_return *got ? Load::loaded : Load::gone;
      bool answered = co_await page_answers(page);
      if (answered) continue;
      stop_script(page);
      answered = co_await page_answers(page);
      if (!answered) co_return Load::wedged;
    }
  }

  // Puts a new blank tab in the active tab's place and closes the old one; false (with a note)
  // when no tab could be opened. Called with nav_lock held.
  Task<bool> replace_active_tab() {
    auto fresh = co_await open_page();
    if (!fresh) {
      note("no new tab could be opened in place of the page that does not answer: " + fresh.error());
      co_return false;
    }
    std::optional<Page> old;
    {
      std::lock_guard lock(mu);
      auto id = registry.active();
      registry.open(*fresh, "about:blank", "");
      if (id) old = registry.close(*id);
    }
    on_active_page_changed();
    if (old)
      if (auto c = connection()) {
        json::object close;
        close["targetId"] = old->target_id;
        c->post("Target.closeTarget", std::move(close));
      }
    note("the page did not answer even after its script was stopped: its tab was closed and a blank one opened in "
         "its place");
    co_return true;
  }

  Task<std::optional<std::string>> page_url(const Page& page) {
    json::object p;
    p["targetId"] = page.target_id;
    auto r = co_await call("Target.getTargetInfo", std::move(p), {}, kStepLimit);
    if (!r) co_return std::nullopt;
    co_return string_at(*r, {"targetInfo", "url"});
  }

  Task<void> refresh_cached_url() {
    auto page = get_page();
    if (!page) co_return;
    auto url = co_await page_url(*page);
    if (!url) co_return;
    std::lock_guard lock(mu);
    url_cache = std::move(*url);
  }

  void on_active_page_changed() {
    std::lock_guard lock(mu);
    ax_cache.clear();
    if (const auto* e = registry.active_entry()) url_cache = e->url;
  }

  Task<std::optional<tabs::NavState>> fetch_nav_state(const Page& page) {
    auto r = co_await call("Page.getNavigationHistory", {}, page.session_id, kStepLimit);
    if (!r) co_return std::nullopt;
    co_return nav_state_from_history(*r);
  }

  // The browser answers an input event once the page has handled it, so a handler that never
  // ends holds the answer up: past the script limit that script is stopped, and the event counts
  // as delivered once the page answers again.
  Task<Result<void>> dispatch_input(const Page& page, std::string method, json::object params) {
    std::string name = method;
    auto r = co_await call(std::move(method), std::move(params), page.session_id, tuning.script_timeout);
    if (timed_out(r, name)) {
      stop_script(page);
      bool answered = co_await page_answers(page);
      if (answered) co_return Result<void>();
    }
    if (!r) co_return std::unexpected(err(K::InputInjectionFailed, r.error()));
    co_return Result<void>();
  }

  Task<Result<void>> inject_click(double x, double y) {
    auto page = get_page();
    if (!page) co_return std::unexpected(page.error());
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      json::object p;
      p["type"] = type;
      p["x"] = x;
      p["y"] = y;
      p["button"] = "left";
      p["clickCount"] = 1;
      auto r = co_await dispatch_input(*page, "Input.dispatchMouseEvent", std::move(p));
      if (!r) co_return r;
    }
    co_return Result<void>();
  }

  Task<Result<void>> inject_text(std::string text) {
    auto page = get_page();
    if (!page) co_return std::unexpected(page.error());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      gax_base::next_code_point(text, pos);
      json::object p;
      p["type"] = "char";
      p["text"] = text.substr(start, pos - start);
      auto r = co_await dispatch_input(*page, "Input.dispatchKeyEvent", std::move(p));
      if (!r) co_return r;
    }
    co_return Result<void>();
  }

  Task<perception::Viewport> page_viewport() {
    auto page = get_page();
    if (!page) co_return size;
    auto v = co_await evaluate(*page, "[window.innerWidth, window.innerHeight]");
    if (!v || !v->is_array() || v->get_array().size() != 2) co_return size;
    auto dim = [](const json::value& d) -> std::optional<std::uint32_t> {
      if (d.is_int64() && d.get_int64() > 0 && d.get_int64() <= INT32_MAX) return static_cast<std::uint32_t>(d.get_int64());
      if (d.is_uint64() && d.get_uint64() > 0 && d.get_uint64() <= INT32_MAX) return static_cast<std::uint32_t>(d.get_uint64());
      if (d.is_double() && d.get_double() >= 1 && d.get_double() <= INT32_MAX) return static_cast<std::uint32_t>(d.get_double());
      return std::nullopt;
    };
    auto w = dim(v->get_array()[0]), h = dim(v->get_array()[1]);
    if (!w || !h) co_return size;
    co_return perception::Viewport{*w, *h};
  }
};

Task<Result<std::shared_ptr<ChromiumBackend>>> ChromiumBackend::launch(LaunchOptions options, LaunchTuning tuning,
                                                                       LaunchEnv env) {
  auto unavailable = [](std::string text) { return std::unexpected(err(K::BrowserNotAvailable, std::move(text))); };
  if (!env.clock) co_return std::unexpected(err(K::PlatformInternal, "the browser launch was given no clock"));
  // 1. The persistent profile, when one is named, claimed for this process.
  std::optional<std::string> candidate = options.profile_dir;
  if (!candidate && env.env)
    if (auto v = env.env("GAX_BROWSER_PROFILE_DIR"); v && !v->empty()) candidate = *v;
  std::optional<profile::ProfileClaim> claim;
  if (candidate) {
    claim = profile::ProfileClaim::acquire(*candidate);
    if (!claim) {
      gax_base::logger(kChromiumTarget)
          ->warn("another browser in this process already holds this Chromium profile; launching against a "
                 "throwaway profile instead \u2014 this browser starts signed out profile_dir={}",
                 *candidate);
      candidate.reset();
    }
  }
  std::optional<fs::path> throwaway;
  // Whatever the launch made is released on every way out until the backend owns it.
  struct Cleanup {
    std::optional<fs::path>* dir;
    bool armed = true;
    ~Cleanup() {
      if (armed && *dir) remove_dir(**dir);
    }
  } cleanup{&throwaway};
  auto new_throwaway = [&]() -> std::optional<std::string> {
    auto made = make_throwaway_profile(env.temp_dir);
    if (!made) return made.error();
    throwaway = *made;
    return std::nullopt;
  };
  if (!candidate)
    if (auto e = new_throwaway()) co_return unavailable("create per-instance profile dir: " + *e);

  fs::path dir = candidate ? fs::path(*candidate) : *throwaway;
  auto launched = co_await launch_chromium(options, dir, env, tuning.startup_timeout);
  if (!launched) {
    if (!candidate || !is_profile_in_use(launched.error()))
      co_return unavailable("Failed to launch Chrome: " + launched.error());
    gax_base::logger(kChromiumTarget)
        ->warn("another process already holds this Chromium profile; relaunching against a throwaway profile "
               "\u2014 this browser starts signed out profile_dir={} error={}",
               *candidate, launched.error());
    claim.reset();
    candidate.reset();
    if (auto e = new_throwaway()) co_return unavailable("create per-instance profile dir: " + *e);
    launched = co_await launch_chromium(options, *throwaway, env, tuning.startup_timeout);
    if (!launched) co_return unavailable("Failed to launch Chrome: " + launched.error());
  }

  auto [registry, receiver] = tabs::TabRegistry<Page>::create();
  auto state = std::make_shared<State>(std::move(registry));
  state->tuning = tuning;
  state->size = perception::Viewport{options.width, options.height};
  state->conn = launched->conn;
  state->child = launched->child;
  state->pid = launched->child->pid();
  state->claim = std::move(claim);
  state->throwaway = throwaway;
  state->clock = env.clock;
  cleanup.armed = false;  // the state removes it from here on
  std::weak_ptr<State> weak = state;
  state->conn->set_event_listener(
      [weak](const std::string& session, std::string_view method, const json::object& params) {
        State::on_event(weak, session, method, params);
      });
  // Pop-up windows are seen as they are made (and closed).
  json::object discover;
  discover["discover"] = true;
  state->conn->post("Target.setDiscoverTargets", std::move(discover));

  // 2. The first page, bounded: a browser that cannot open one most likely died at startup.
  auto first = co_await gax_async::timeout(tuning.first_page_timeout, state->open_page());
  if (!first) {
    state->conn->close();
    state->child->signal_group(SIGKILL);
    co_return unavailable("Chromium opened its DevTools endpoint but did not open its first page within " +
                          std::to_string(tuning.first_page_timeout.count() / 1000) +
                          "s; it most likely exited at startup (for example inside a sandbox that forbids "
                          "Chromium's own sandbox)");
  }
  if (!*first) co_return unavailable("Failed to create page: " + first->error());
  {
    std::lock_guard lock(state->mu);
    state->registry.open(**first, "about:blank", "");
  }
  co_return std::shared_ptr<ChromiumBackend>(new ChromiumBackend(std::move(state)));
}

ChromiumBackend::~ChromiumBackend() = default;

Task<Result<void>> ChromiumBackend::shutdown() {
  std::vector<Page> pages;
  {
    std::lock_guard lock(s_->mu);
    pages = s_->registry.close_all();
  }
  for (const Page& p : pages) (void)co_await s_->call("Page.close", {}, p.session_id, kStepLimit);
  std::shared_ptr<cdp::Connection> conn;
  std::shared_ptr<gax_process::Child> child;
  {
    std::lock_guard lock(s_->mu);
    conn = std::move(s_->conn);
    child = s_->child;
  }
  if (!conn) co_return Result<void>();
  auto closed = co_await gax_async::timeout(kStepLimit, conn->call("Browser.close", {}, {}, kStepLimit));
  conn->close();
  (void)closed;
  // The browser's helpers share its process group: ending the group leaves none behind.
  if (child) (void)co_await child->terminate(std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
  if (s_->throwaway) remove_dir(*s_->throwaway);
  co_return Result<void>();
}

namespace {
// Only pages of the web and the blank page are opened: a script must not read local files or the
// browser's own pages, nor run code through the address bar.
std::optional<std::string> refused_scheme(std::string_view url) {
  std::string lower = gax_base::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 16)));
  if (lower.starts_with("http://") || lower.starts_with("https://") || url == "about:blank") return std::nullopt;
  std::size_t colon = url.find(':');
  std::string scheme = colon == std::string_view::npos ? std::string(url) : std::string(url.substr(0, colon + 1));
  return scheme;
}
}  // namespace

Task<Result<void>> ChromiumBackend::navigate(std::string url) {
  if (auto scheme = refused_scheme(url))
    co_return std::unexpected(err(K::NavigationFailed, "refused URL scheme '" + *scheme +
                                                           "': only http:, https: and about:blank are opened"));
  {
    auto guard = co_await s_->nav_lock.lock();
    bool has_tab;
    {
      std::lock_guard lock(s_->mu);
      has_tab = s_->registry.active_entry() != nullptr;
    }
    if (!has_tab) {
      if (!s_->connection()) co_return std::unexpected(err(K::BrowserNotAvailable, "Browser closed"));
      auto page = co_await s_->open_page();
      if (!page) co_return std::unexpected(err(K::PlatformInternal, "open tab: " + page.error()));
      {
        std::lock_guard lock(s_->mu);
        s_->registry.open(*page, "about:blank", "");
      }
      s_->on_active_page_changed();
    }
  }
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  // A page whose script wedges it while it loads is left behind: the navigation is made once
  // more in a new tab (a page that wedges that one too fails the navigation).
  for (int attempt = 0;; ++attempt) {
    auto conn = s_->connection();
    if (!conn) co_return std::unexpected(err(K::BrowserNotAvailable, "Browser closed"));
    auto loaded = conn->next_event(page->session_id, "Page.loadEventFired");
    json::object p;
    p["url"] = url;
    auto r = co_await s_->call("Page.navigate", std::move(p), page->session_id);
    if (!r) co_return std::unexpected(err(K::NavigationFailed, r.error()));
    if (auto text = string_at(*r, {"errorText"}); text && !text->empty())
      co_return std::unexpected(err(K::NavigationFailed, *text));
    // A same-document navigation has no loader and fires no load event.
    if (!string_at(*r, {"loaderId"})) break;
    auto limit = s_->tuning.navigation_timeout;
    auto got = co_await gax_async::timeout(limit, s_->await_load(loaded, *page));
    if (!got)
      co_return std::unexpected(
          err(K::NavigationFailed, "page did not finish loading within " + std::to_string(limit.count()) + " ms"));
    if (*got == State::Load::loaded) break;
    if (*got == State::Load::gone)
      co_return std::unexpected(
          err(K::NavigationFailed, conn->is_closed() ? conn->close_reason() : std::string("page closed")));
    bool replaced = false;
    {
      auto guard = co_await s_->nav_lock.lock();
      replaced = co_await s_->replace_active_tab();
    }
    if (!replaced || attempt > 0)
      co_return std::unexpected(err(K::NavigationFailed, "the page's script kept it from answering for more than " +
                                                             std::to_string(s_->tuning.script_timeout.count()) +
                                                             " ms, also after it was stopped"));
    page = s_->get_page();
    if (!page) co_return std::unexpected(page.error());
  }
  {
    std::lock_guard lock(s_->mu);
    s_->url_cache = url;
  }
  co_await s_->refresh_cached_url();
  std::optional<std::uint64_t> active;
  {
    std::lock_guard lock(s_->mu);
    active = s_->registry.active();
  }
  if (!active) co_return Result<void>();
  if (auto nav = co_await s_->fetch_nav_state(*page)) {
    std::lock_guard lock(s_->mu);
    s_->registry.update_nav_state(*active, nav->url, nav->title, nav->can_go_back, nav->can_go_forward);
  }
  co_return Result<void>();
}

Result<std::string> ChromiumBackend::get_current_url() const {
  std::lock_guard lock(s_->mu);
  return s_->url_cache;
}

Task<Result<std::string>> ChromiumBackend::get_page_title() {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await s_->evaluate(*page, "document.title");
  if (!v) co_return std::unexpected(err(K::PlatformInternal, v.error()));
  if (!v->is_string()) co_return std::unexpected(err(K::PlatformInternal, "the title is not a text"));
  co_return std::string(v->get_string());
}

Task<Result<bool>> ChromiumBackend::is_page_loaded() {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await s_->evaluate(*page, "document.readyState");
  if (!v) co_return std::unexpected(err(K::PlatformInternal, v.error()));
  co_return v->is_string() && v->get_string() == "complete";
}

Task<Result<bool>> ChromiumBackend::wait_until(WaitCondition condition, std::uint64_t timeout_ms) {
  const gax_base::Clock& clock = *s_->clock;
  auto deadline = clock.monotonic_now() +
                  std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 365ull * 24 * 3600 * 1000));
  std::string start = get_current_url().value_or(std::string());
  for (;;) {
    bool met = false;
    switch (condition.kind) {
      case WaitCondition::Kind::url_changed: {
        // The page's own navigations refresh the cache as they happen; asking the page as well
        // covers a change whose event has not come yet.
        co_await s_->refresh_cached_url();
        auto now = get_current_url();
        met = now && !now->empty() && *now != start;
        break;
      }
      case WaitCondition::Kind::a11y_contains_text: {
        std::string needle = gax_base::to_lower(condition.text);
        auto tree = co_await get_accessibility_tree();
        if (!tree) co_return std::unexpected(tree.error());
        for (const A11yNode& n : *tree)
          if (n.name && gax_base::to_lower(*n.name).find(needle) != std::string::npos) {
            met = true;
            break;
          }
        break;
      }
      case WaitCondition::Kind::element_with_name: {
        auto found = co_await element_exists_a11y(condition.text, condition.role);
        if (!found) co_return std::unexpected(found.error());
        met = *found;
        break;
      }
      case WaitCondition::Kind::page_loaded: {
        auto loaded = co_await is_page_loaded();
        if (!loaded) co_return std::unexpected(loaded.error());
        met = *loaded;
        break;
      }
    }
    if (met) co_return true;
    auto now = clock.monotonic_now();
    if (now >= deadline) co_return false;
    (void)co_await gax_async::sleep_until(clock, std::min<gax_base::Clock::MonotonicTime>(now + 100ms, deadline),
                                          gax_async::CancellationToken{});
  }
}

Task<void> ChromiumBackend::settle_page() {
  auto page = s_->get_page();
  if (!page) co_return;
  bool answered = co_await s_->page_answers(*page);
  if (answered) co_return;
  s_->stop_script(*page);
  answered = co_await s_->page_answers(*page);
  if (answered) co_return;
  // Still wedged: the session goes on in a new blank tab.
  auto guard = co_await s_->nav_lock.lock();
  (void)co_await s_->replace_active_tab();
}

PageEvents ChromiumBackend::take_page_events() {
  std::lock_guard lock(s_->mu);
  return std::exchange(s_->events, PageEvents{});
}

Task<Result<std::vector<A11yNode>>> ChromiumBackend::get_accessibility_tree() {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  auto r = co_await s_->call("Accessibility.getFullAXTree", {}, page->session_id);
  if (!r) co_return std::unexpected(err(K::AccessibilityTreeFailed, r.error()));
  co_await s_->refresh_cached_url();
  std::vector<CapturedNode> captured = nodes_from_ax_tree(*r);
  r = cdp::Reply();  // the reply of a big page is large: gone before the boxes come
  if (captured.size() > s_->tuning.max_captured_nodes) {
    s_->note("the page has " + std::to_string(captured.size()) + " accessibility nodes: the capture keeps the first " +
             std::to_string(s_->tuning.max_captured_nodes) + " in the order the browser lists them");
    captured.resize(s_->tuning.max_captured_nodes);
  }
  std::size_t with_dom = 0;
  for (const CapturedNode& c : captured)
    if (c.backend_node_id) ++with_dom;
  std::map<std::string, std::int64_t, std::less<>> ids;
  std::vector<A11yNode> out;
  out.reserve(captured.size());
  auto conn = s_->connection();
  if (with_dom <= s_->tuning.box_requests_max) {
    // Each box is asked for on its own (its content box), all at once, and the replies taken in
    // node order: one round trip to the browser for the whole page instead of one per node.
    std::vector<std::optional<cdp::Connection::Pending>> boxes(captured.size());
    for (std::size_t i = 0; conn && i < captured.size(); ++i) {
      if (!captured[i].backend_node_id) continue;
      json::object p;
      p["backendNodeId"] = *captured[i].backend_node_id;
      boxes[i] = conn->send("DOM.getBoxModel", std::move(p), page->session_id);
    }
    for (std::size_t i = 0; i < captured.size(); ++i) {
      CapturedNode& c = captured[i];
      if (c.backend_node_id) ids.emplace(c.node.id, *c.backend_node_id);
      if (boxes[i]) {
        auto box = co_await conn->wait(std::move(*boxes[i]), s_->tuning.command_timeout);
        if (box) c.node.bounds = bounds_from_quad(content_quad(*box));
      }
      out.push_back(std::move(c.node));
    }
  } else {
    // A big page: one box request per node costs the browser more than the tree itself (100,000
    // of them took 40 s), so the layout boxes of the whole page come in one snapshot instead
    // (border boxes: a control's padding and border count as part of it).
    json::object p;
    p["computedStyles"] = json::array();
    auto snap = co_await s_->call("DOMSnapshot.captureSnapshot", std::move(p), page->session_id);
    std::map<std::int64_t, Bounds> boxes;
    if (snap) boxes = boxes_from_snapshot(*snap);
    snap = cdp::Reply();
    for (CapturedNode& c : captured) {
      if (c.backend_node_id) {
        ids.emplace(c.node.id, *c.backend_node_id);
        if (auto it = boxes.find(*c.backend_node_id); it != boxes.end()) c.node.bounds = it->second;
      }
      out.push_back(std::move(c.node));
    }
  }
  {
    std::lock_guard lock(s_->mu);
    s_->ax_cache = std::move(ids);
  }
  co_return out;
}

Task<Result<bool>> ChromiumBackend::element_exists_a11y(std::string name, std::optional<std::string> role) {
  auto tree = co_await get_accessibility_tree();
  if (!tree) co_return std::unexpected(tree.error());
  std::string n = gax_base::to_lower(name);
  std::optional<std::string> r;
  if (role) r = gax_base::to_lower(*role);
  for (const A11yNode& node : *tree) {
    if (!node.name || gax_base::to_lower(*node.name).find(n) == std::string::npos) continue;
    if (!r || gax_base::to_lower(node.role) == *r) co_return true;
  }
  co_return false;
}

namespace {
Result<std::int64_t> resolve_backend_node_id(ChromiumBackend::State& s, const std::string& id) {
  std::lock_guard lock(s.mu);
  auto it = s.ax_cache.find(id);
  if (it == s.ax_cache.end())
    return std::unexpected(err(K::ElementNotFound,
                               "No cached BackendNodeId for '" + id + "'. Call get_accessibility_tree() first."));
  return it->second;
}
}  // namespace

Task<Result<void>> ChromiumBackend::click_element(std::string element_id) {
  auto node = resolve_backend_node_id(*s_, element_id);
  if (!node) co_return std::unexpected(node.error());
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  json::object p;
  p["backendNodeId"] = *node;
  auto box = co_await s_->call("DOM.getBoxModel", std::move(p), page->session_id);
  if (!box) co_return std::unexpected(err(K::ElementNotFound, "DOM.getBoxModel failed: " + box.error()));
  std::vector<double> quad = content_quad(*box);
  if (quad.size() < 8) co_return std::unexpected(err(K::PlatformInternal, "Content quad has fewer than 8 values"));
  auto [x, y] = quad_center(quad);
  co_return co_await s_->inject_click(x, y);
}

Task<Result<void>> ChromiumBackend::type_into_element(std::string element_id, std::string text) {
  auto node = resolve_backend_node_id(*s_, element_id);
  if (!node) co_return std::unexpected(node.error());
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  json::object p;
  p["backendNodeId"] = *node;
  auto focused = co_await s_->call("DOM.focus", std::move(p), page->session_id);
  if (!focused) co_return std::unexpected(err(K::InputInjectionFailed, "DOM.focus failed: " + focused.error()));
  co_return co_await s_->inject_text(std::move(text));
}

Task<Result<void>> ChromiumBackend::inject_click(double x, double y) { return s_->inject_click(x, y); }

Task<Result<void>> ChromiumBackend::inject_text(std::string text) { return s_->inject_text(std::move(text)); }

Task<Result<void>> ChromiumBackend::inject_keypress(std::string key, std::vector<Modifier> modifiers) {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  keymap::KeyDescriptor d = keymap::describe_key(key, suppresses_text(modifiers));
  std::int64_t bits = modifier_bits(modifiers);
  for (bool down : {true, false}) {
    json::object p;
    p["type"] = down ? "keyDown" : "keyUp";
    p["modifiers"] = bits;
    p["key"] = d.key;
    if (d.code) p["code"] = *d.code;
    if (d.key_code) {
      p["windowsVirtualKeyCode"] = *d.key_code;
      p["nativeVirtualKeyCode"] = *d.key_code;
    }
    if (down && d.text) {
      p["text"] = *d.text;
      p["unmodifiedText"] = *d.text;
    }
    auto r = co_await s_->dispatch_input(*page, "Input.dispatchKeyEvent", std::move(p));
    if (!r) co_return r;
  }
  co_return Result<void>();
}

Task<Result<void>> ChromiumBackend::inject_scroll(std::int32_t delta_y) {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  // The wheel goes to the centre of what the page really shows, not of the window.
  perception::Viewport v = co_await s_->page_viewport();
  json::object p;
  p["type"] = "mouseWheel";
  p["x"] = v.width * 0.5;
  p["y"] = v.height * 0.5;
  p["deltaX"] = 0;
  p["deltaY"] = static_cast<double>(delta_y);
  co_return co_await s_->dispatch_input(*page, "Input.dispatchMouseEvent", std::move(p));
}

Task<Result<void>> ChromiumBackend::set_cookies(std::vector<CookieParam> cookies) {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  auto fail = [](std::string text) { return std::unexpected(err(K::PlatformInternal, "set_cookie failed: " + text)); };
  for (const CookieParam& c : cookies) {
    auto url = co_await s_->page_url(*page);
    if (!url) co_return fail("Page url not found");
    if (*url == "about:blank") co_return fail("Blank page can not have cookie");
    if (url->starts_with("data:")) co_return fail("Data URL page can not have cookie");
    json::object cookie;
    cookie["name"] = c.name;
    cookie["value"] = c.value;
    cookie["domain"] = c.domain;
    cookie["path"] = c.path;
    if (c.secure) cookie["secure"] = true;
    if (c.http_only) cookie["httpOnly"] = true;
    // The protocol's own values pass on; anything else is left to the browser's default.
    if (c.same_site && (*c.same_site == "Strict" || *c.same_site == "Lax" || *c.same_site == "None"))
      cookie["sameSite"] = *c.same_site;
    json::object del;
    del["name"] = c.name;
    if (url->starts_with("http")) {
      cookie["url"] = *url;
      del["url"] = *url;
    }
    del["domain"] = c.domain;
    del["path"] = c.path;
    auto d = co_await s_->call("Network.deleteCookies", std::move(del), page->session_id);
    if (!d) co_return fail(d.error());
    json::object set;
    set["cookies"] = json::array{std::move(cookie)};
    auto r = co_await s_->call("Network.setCookies", std::move(set), page->session_id);
    if (!r) co_return fail(r.error());
  }
  co_return Result<void>();
}

Task<Result<void>> ChromiumBackend::set_extra_headers(std::vector<std::pair<std::string, std::string>> headers) {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  auto enabled = co_await s_->call("Network.enable", {}, page->session_id);
  if (!enabled) co_return std::unexpected(err(K::PlatformInternal, "network enable failed: " + enabled.error()));
  json::object obj;
  for (auto& [name, value] : header_object(headers)) obj[name] = value;
  json::object p;
  p["headers"] = std::move(obj);
  auto r = co_await s_->call("Network.setExtraHTTPHeaders", std::move(p), page->session_id);
  if (!r) co_return std::unexpected(err(K::PlatformInternal, "set_extra_headers failed: " + r.error()));
  co_return Result<void>();
}

Task<Result<void>> ChromiumBackend::set_local_storage(std::string origin,
                                                      std::vector<std::pair<std::string, std::string>> entries) {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  std::string current = get_current_url().value_or(std::string());
  if (!current.empty() && !current.starts_with("about:") && !current_origin_matches(current, origin))
    co_return std::unexpected(err(
        K::PlatformInternal, "set_local_storage: page must be at origin '" + origin + "' first (currently '" + current +
                                 "'). Add a `navigate` op before set_local_storage, or call set_local_storage before "
                                 "any navigate (pre-page state)."));
  for (const auto& [key, value] : entries) {
    auto r = co_await s_->evaluate(*page, local_storage_expression(key, value));
    if (!r) co_return std::unexpected(err(K::PlatformInternal, "localStorage.setItem failed: " + r.error()));
  }
  co_return Result<void>();
}

Task<Result<std::string>> ChromiumBackend::capture_screenshot() {
  auto page = s_->get_page();
  if (!page) co_return std::unexpected(page.error());
  json::object a;
  a["targetId"] = page->target_id;
  auto activated = co_await s_->call("Target.activateTarget", std::move(a));
  if (!activated) co_return std::unexpected(err(K::ScreenshotFailed, activated.error()));
  json::object p;
  p["format"] = "png";
  // The fast encoder: the image is read by text recognition once, not kept.
  p["optimizeForSpeed"] = true;
  auto r = co_await s_->call("Page.captureScreenshot", std::move(p), page->session_id);
  if (!r) co_return std::unexpected(err(K::ScreenshotFailed, r.error()));
  auto data = string_at(*r, {"data"});
  if (!data) co_return std::unexpected(err(K::ScreenshotFailed, "the reply holds no image"));
  auto bytes = decode_base64(*data);
  if (!bytes) co_return std::unexpected(err(K::ScreenshotFailed, "the image is not valid Base64"));
  co_return std::move(*bytes);
}

Task<perception::Viewport> ChromiumBackend::page_viewport() { return s_->page_viewport(); }

perception::Viewport ChromiumBackend::launch_size() const { return s_->size; }

int ChromiumBackend::pid() const { return s_->pid; }

bool ChromiumBackend::is_alive() const {
  std::shared_ptr<cdp::Connection> conn;
  std::shared_ptr<gax_process::Child> child;
  {
    std::lock_guard lock(s_->mu);
    conn = s_->conn;
    child = s_->child;
  }
  return conn && !conn->is_closed() && child && !child->try_wait();
}

Task<bool> ChromiumBackend::probe() {
  if (!is_alive()) co_return false;
  // A dead browser fails at once (its socket is reset); the limit only bounds a hung one, and is
  // generous so that a busy machine does not pass for a dead browser.
  auto r = co_await s_->call("Browser.getVersion", {}, {}, std::chrono::seconds(10));
  co_return r.has_value();
}

std::optional<fs::path> ChromiumBackend::throwaway_profile() const { return s_->throwaway; }

}  // namespace gax_browser::chromium
