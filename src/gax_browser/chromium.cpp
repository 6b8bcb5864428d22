// The browser as a connection: the Chromium child on a claimed or throwaway profile, one DevTools
// connection with a session per page target, the tabs the back-end opened, what pages do by
// themselves (dialogs, pop-ups, their own navigations), and shutdown.
#include "gax_browser/chromium.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"
#include "gax_browser/internal/chromium_state.hpp"
#include "gax_browser/protocol.hpp"
#include "gax_process/path_lookup.hpp"
#include "gax_process/process.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_browser::chromium {

namespace {

constexpr gax_base::LogTarget kChromiumTarget{"gax_browser::chromium"};

// Every browser process this process started and has not yet released: killed with their groups
// when the process exits, so an interpreter that exits without closing its runtime leaves none.
// The list belongs to the process that made it: a forked child that exits must not end its
// parent's browsers, so it never looks at the list it inherited (nor takes its lock, which a thread
// of the parent may have held at the fork) and starts one of its own for the browsers it starts.
struct LiveBrowsers {
  const int owner = ::getpid();
  std::mutex mu;
  std::vector<std::weak_ptr<gax_process::Child>> children;
};
std::atomic<LiveBrowsers*> g_live_browsers{nullptr};  // never freed: used at exit, and inherited
LiveBrowsers& live_browsers() {
  const int self = ::getpid();
  LiveBrowsers* l = g_live_browsers.load(std::memory_order_acquire);
  while (!l || l->owner != self) {
    auto* made = new LiveBrowsers;
    if (g_live_browsers.compare_exchange_strong(l, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread of this process made one first
  }
  return *l;
}
void kill_live_browsers() {
  LiveBrowsers* l = g_live_browsers.load(std::memory_order_acquire);
  if (!l || l->owner != ::getpid()) return;  // the parent's, or none started here
  std::lock_guard lock(l->mu);
  for (auto& w : l->children)
    if (auto c = w.lock()) c->signal_group(SIGKILL);
  l->children.clear();
}
void track_browser(const std::shared_ptr<gax_process::Child>& child) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_live_browsers); });
  LiveBrowsers& l = live_browsers();
  std::lock_guard lock(l.mu);
  std::erase_if(l.children, [](const auto& w) { return w.expired(); });
  l.children.push_back(child);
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
  // Under the keeper: the browser and every process it starts end with this process however it
  // ends (a crash, SIGKILL, a kill of its group), not only when the session is closed.
  spec.end_descendants = true;
  const gax_base::Clock& clock = *env.clock;
  auto deadline = clock.monotonic_now() + limit;
  // The start waits for the keeper's report of the browser's exec: on the blocking pool and under
  // the launch's limit, so that a keeper that never runs holds the launch no longer than that, and
  // the launch's cancellation (Ctrl-C) reaches the wait as the job's stop.
  auto start = gax_async::spawn_blocking([&spec](std::stop_token) { return gax_process::spawn(spec); });
  auto started = co_await gax_async::until(gax_async::reach(clock, deadline), std::move(start));
  if (!started)
    co_return std::unexpected("Chromium did not open its DevTools endpoint within " +
                              std::to_string(limit.count() / 1000) + "s");
  auto spawned = std::move(*started);
  if (!spawned) co_return std::unexpected(exe->string() + ": " + spawned.error());
  auto child = std::make_shared<gax_process::Child>(std::move(*spawned));
  track_browser(child);

  std::string said;  // what the browser wrote before its endpoint, for a failure's text
  std::string ws_url;
  for (;;) {
    if (clock.monotonic_now() >= deadline) {
      child->signal_group(SIGKILL);
      co_return std::unexpected("Chromium did not open its DevTools endpoint within " +
                                std::to_string(limit.count() / 1000) + "s");
    }
    auto line =
        co_await gax_async::until(gax_async::reach(clock, deadline), child->read_line(gax_process::Stream::err));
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

int ChromiumBackend::State::current_pid() { return static_cast<int>(::getpid()); }

ChromiumBackend::State::~State() {
  if (!owned()) {
    // The parent's browser, its sockets and its profile: left as they are. Destroying the
    // connection or the child here would close the parent's socket through its event loop or
    // signal the parent's browser; both are left behind, as the fork left them.
    new std::shared_ptr<cdp::Connection>(std::move(conn));
    new std::shared_ptr<gax_process::Child>(std::move(child));
    if (claim) new profile::ProfileClaim(std::move(*claim));
    return;
  }
  if (conn) conn->close();
  if (child) child->signal_group(SIGKILL);
  if (throwaway) remove_dir(*throwaway);
}

Task<cdp::Reply> ChromiumBackend::State::call(std::string method, json::object params, std::string session,
                                              std::optional<std::chrono::milliseconds> limit) {
  auto c = connection();
  if (!c) co_return cdp::Reply(std::unexpect, "Browser closed");
  if (limit || session.empty())
    co_return co_await c->call(std::move(method), std::move(params), std::move(session),
                               limit.value_or(tuning.command_timeout));
  // A page answers once its main thread is free: a script of the page that holds it past the
  // script limit is stopped, and the command goes on waiting for its answer until the command
  // limit.
  std::string name = method;
  Page page{{}, session};
  bool stopped = false;
  auto r = co_await c->wait(c->send(std::move(method), std::move(params), std::move(session)), tuning.command_timeout,
                            tuning.script_timeout, [&] {
                              stopped = true;
                              stop_script(page);
                            });
  if (timed_out(r, name))
    co_return cdp::Reply(std::unexpect,
                         name + " timed out after " + std::to_string(tuning.command_timeout.count()) +
                             " ms (the command limit)" +
                             (stopped ? ", also after the page's script was stopped at the script limit of " +
                                            std::to_string(tuning.script_timeout.count()) + " ms"
                                      : std::string()));
  co_return r;
}

Task<std::expected<Page, std::string>> ChromiumBackend::State::open_page() {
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
  // Load events end a navigation's wait: the lifecycle events name the document (its loader) that
  // fired them.
  auto enabled = co_await call("Page.enable", {}, *session);
  if (!enabled) co_return std::unexpected(enabled.error());
  json::object lifecycle;
  lifecycle["enabled"] = true;
  auto lifecycle_on = co_await call("Page.setLifecycleEventsEnabled", std::move(lifecycle), *session);
  if (!lifecycle_on) co_return std::unexpected(lifecycle_on.error());
  co_return Page{*target_id, *session};
}

void ChromiumBackend::State::note(std::string text) {
  std::lock_guard lock(mu);
  if (events.notes.size() < 20) events.notes.push_back(std::move(text));
}

void ChromiumBackend::State::on_event(const std::weak_ptr<State>& weak, const std::string& session,
                                      std::string_view method, const json::object& params) {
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
      self->events.dialogs.push_back(
          PageEvents::Dialog{type, gax_base::excerpt(text(params, "message"), kPageTextExcerpt)});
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

Task<bool> ChromiumBackend::State::replace_active_tab() {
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
  note(
      "the page did not answer even after its script was stopped: its tab was closed and a blank one opened in "
      "its place");
  co_return true;
}

void ChromiumBackend::State::on_active_page_changed() {
  std::lock_guard lock(mu);
  ax_cache.clear();
  if (const auto* e = registry.active_entry()) url_cache = e->url;
}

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
          ->warn(
              "another browser in this process already holds this Chromium profile; launching against a "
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
        ->warn(
            "another process already holds this Chromium profile; relaunching against a throwaway profile "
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

ChromiumBackend::~ChromiumBackend() {
  // In a forked copy of the launching process the whole state stays behind, unreleased: nothing
  // of the parent's browser is closed, signalled or removed from here.
  if (s_ && !s_->owned()) new std::shared_ptr<State>(std::move(s_));
}

Task<Result<void>> ChromiumBackend::shutdown() {
  // A forked copy of the launching process has nothing to shut down: the browser is the parent's.
  if (!s_->owned()) co_return Result<void>();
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

perception::Viewport ChromiumBackend::launch_size() const { return s_->size; }

int ChromiumBackend::pid() const { return s_->pid; }

bool ChromiumBackend::is_alive() const {
  // Only in the launching process: a forked copy would reap or signal the parent's browser.
  if (!s_->owned()) return false;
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
