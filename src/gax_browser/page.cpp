// A page of the Chromium back-end: the active tab's navigation (with its load bounded against
// scripts that never end), its URL, title and load state, waits on it, and keeping it answering.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "gax_browser/internal/chromium_state.hpp"
#include "gax_browser/protocol.hpp"
#include "gax_json/reply.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_browser::chromium {

Task<cdp::Reply> ChromiumBackend::State::evaluate(const Page& page, std::string expression) {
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
      co_return cdp::Reply(std::unexpect, d ? gax_base::excerpt(*d) : std::string("script exception"));
    }
    if (const json::value* res = r->get_object().if_contains("result"); res && res->is_object())
      if (const json::value* v = res->get_object().if_contains("value")) co_return *v;
  }
  co_return json::value(nullptr);
}

Task<bool> ChromiumBackend::State::page_answers(const Page& page) {
  json::object p;
  p["expression"] = "0";
  p["returnByValue"] = true;
  auto r = co_await call("Runtime.evaluate", std::move(p), page.session_id, tuning.script_timeout);
  co_return !timed_out(r, "Runtime.evaluate");
}

void ChromiumBackend::State::stop_script(const Page& page) {
  if (auto c = connection()) c->post("Runtime.terminateExecution", {}, page.session_id);
  note("stopped a script of the page that kept it from answering for more than " +
       std::to_string(tuning.script_timeout.count()) + " ms");
}

Task<ChromiumBackend::State::Load> ChromiumBackend::State::await_load(gax_async::OneshotReceiver<json::object>& loaded,
                                                                      Page page) {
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

Task<std::optional<std::string>> ChromiumBackend::State::page_url(const Page& page) {
  json::object p;
  p["targetId"] = page.target_id;
  auto r = co_await call("Target.getTargetInfo", std::move(p), {}, kStepLimit);
  if (!r) co_return std::nullopt;
  co_return string_at(*r, {"targetInfo", "url"});
}

Task<void> ChromiumBackend::State::refresh_cached_url() {
  auto page = get_page();
  if (!page) co_return;
  auto url = co_await page_url(*page);
  if (!url) co_return;
  std::lock_guard lock(mu);
  url_cache = std::move(*url);
}

Task<std::optional<tabs::NavState>> ChromiumBackend::State::fetch_nav_state(const Page& page) {
  auto r = co_await call("Page.getNavigationHistory", {}, page.session_id, kStepLimit);
  if (!r) co_return std::nullopt;
  co_return nav_state_from_history(*r);
}

Task<perception::Viewport> ChromiumBackend::State::page_viewport() {
  auto page = get_page();
  if (!page) co_return size;
  auto v = co_await evaluate(*page, "[window.innerWidth, window.innerHeight]");
  if (!v || !v->is_array() || v->get_array().size() != 2) co_return size;
  auto dim = [](const json::value& d) -> std::optional<std::uint32_t> {
    if (d.is_int64() && d.get_int64() > 0 && d.get_int64() <= INT32_MAX)
      return static_cast<std::uint32_t>(d.get_int64());
    if (d.is_uint64() && d.get_uint64() > 0 && d.get_uint64() <= INT32_MAX)
      return static_cast<std::uint32_t>(d.get_uint64());
    if (d.is_double() && d.get_double() >= 1 && d.get_double() <= INT32_MAX)
      return static_cast<std::uint32_t>(d.get_double());
    return std::nullopt;
  };
  auto w = dim(v->get_array()[0]), h = dim(v->get_array()[1]);
  if (!w || !h) co_return size;
  co_return perception::Viewport{*w, *h};
}

namespace {

// Which load event ends a navigation: the load of the document the navigation commits (the loader
// the reply to Page.navigate names, in the frame it names), or of a document that one moved on to
// before it had loaded. The page before may still fire its load while the navigation is under
// way: a document committed before the navigation's own is an earlier page, whatever it fires.
// Events come before the reply as well as after it: until the reply names the loader they are kept.
class LoadMatch {
 public:
  // Each event of the page in order, on the connection's reader: true for the load that ends it.
  bool see(std::string_view method, const json::object& params) {
    std::lock_guard lock(mu_);
    if (method == "Page.frameNavigated") {
      const json::value* f = params.if_contains("frame");
      if (!f || !f->is_object() || f->get_object().if_contains("parentId")) return false;
      auto frame = text(f->get_object(), "id"), loader = text(f->get_object(), "loaderId");
      if (!frame || !loader) return false;
      if (!loader_) {
        commits_.emplace_back(*frame, *loader);
        return false;
      }
      committed(*frame, *loader);
      return false;
    }
    if (method != "Page.lifecycleEvent" || text(params, "name") != "load") return false;
    auto frame = text(params, "frameId"), loader = text(params, "loaderId");
    if (!frame || !loader) return false;
    if (!loader_) {
      loads_.emplace_back(*frame, *loader);
      return false;
    }
    return ends(*frame, *loader);
  }

  // The reply came: true when the load that ends the navigation was already seen.
  bool expect(std::string frame, std::string loader) {
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
    loader_ = std::move(loader);
    for (const auto& [f, l] : commits_) committed(f, l);
    bool done = std::any_of(loads_.begin(), loads_.end(), [&](const auto& fl) { return ends(fl.first, fl.second); });
    commits_.clear();
    loads_.clear();
    return done;
  }

 private:
  static std::optional<std::string> text(const json::object& o, std::string_view key) {
    return gax_json::string_at(o.if_contains(key));
  }
  void committed(const std::string& frame, const std::string& loader) {
    if (frame != frame_) return;
    if (loader == *loader_)
      own_committed_ = true;
    else if (own_committed_)
      later_.insert(loader);
  }
  bool ends(const std::string& frame, const std::string& loader) const {
    return frame == frame_ && (loader == *loader_ || later_.contains(loader));
  }

  std::mutex mu_;
  std::string frame_;
  std::optional<std::string> loader_;
  bool own_committed_ = false;
  std::set<std::string> later_;
  std::vector<std::pair<std::string, std::string>> commits_, loads_;  // (frame, loader)
};

// Only pages of the web and the blank page are opened: a script must not read local files or the
// browser's own pages, nor run code through the address bar.
std::optional<std::string> refused_scheme(std::string_view url) {
  std::string lower = gax_base::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 16)));
  if (lower.starts_with("http://") || lower.starts_with("https://") || url == "about:blank") return std::nullopt;
  std::size_t colon = url.find(':');
  std::string scheme = colon == std::string_view::npos ? std::string(url) : std::string(url.substr(0, colon + 1));
  return scheme;
}

std::string not_loaded(std::string_view url, std::chrono::milliseconds limit) {
  return "the page at '" + gax_base::excerpt(url) + "' did not finish loading within " + std::to_string(limit.count()) +
         " ms";
}
}  // namespace

Task<Result<void>> ChromiumBackend::navigate(std::string url) {
  if (auto scheme = refused_scheme(url))
    co_return std::unexpected(err(K::NavigationFailed, "refused URL scheme '" + gax_base::excerpt(*scheme) +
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
    auto match = std::make_shared<LoadMatch>();
    auto loaded = conn->watch_events(page->session_id, [match](std::string_view method, const json::object& params) {
      return match->see(method, params);
    });
    json::object p;
    p["url"] = url;
    // The browser answers Page.navigate once the new document commits, that is once its server
    // has answered: the wait is the load's, bounded by the navigation limit. A script of the page
    // being left can hold the navigation up too: past the script limit it is ended (which does
    // nothing when no script runs, so nothing is said of it: while a navigation waits for its
    // server the page answers nothing, whether or not a script runs).
    const auto limit = s_->tuning.navigation_timeout;
    std::string session = page->session_id;
    auto end_script = [conn, session] { conn->post("Runtime.terminateExecution", {}, session); };
    auto pending = conn->send("Page.navigate", std::move(p), session);
    auto r = co_await conn->wait(std::move(pending), limit, s_->tuning.script_timeout, end_script);
    if (timed_out(r, "Page.navigate")) {
      // Given up: the tab goes back to answering, on the page it had, for the next step.
      (void)co_await s_->call("Page.stopLoading", {}, session, kStepLimit);
      co_return std::unexpected(err(K::NavigationFailed, not_loaded(url, limit)));
    }
    if (!r) co_return std::unexpected(err(K::NavigationFailed, r.error()));
    if (auto text = string_at(*r, {"errorText"}); text && !text->empty())
      co_return std::unexpected(err(K::NavigationFailed, gax_base::excerpt(*text)));
    // A same-document navigation has no loader and fires no load event.
    auto loader = string_at(*r, {"loaderId"});
    if (!loader) break;
    if (match->expect(string_at(*r, {"frameId"}).value_or(page->target_id), *loader)) break;
    auto got = co_await gax_async::timeout(limit, s_->await_load(loaded, *page));
    if (!got) co_return std::unexpected(err(K::NavigationFailed, not_loaded(url, limit)));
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
  const std::uint64_t bounded_ms = std::min<std::uint64_t>(timeout_ms, 365ull * 24 * 3600 * 1000);
  auto deadline = clock.monotonic_now() + std::chrono::milliseconds(bounded_ms);
  std::string start = get_current_url().value_or(std::string());
  // One look at the page. A page whose script holds it answers no look: the look is cut at the
  // wait's own deadline (past the script limit that script is stopped, and the look goes on).
  auto look = [this, &condition, &start]() -> Task<Result<bool>> {
    switch (condition.kind) {
      case WaitCondition::Kind::url_changed: {
        // The page's own navigations refresh the cache as they happen; asking the page as well
        // covers a change whose event has not come yet.
        co_await s_->refresh_cached_url();
        auto now = get_current_url();
        co_return now && !now->empty() && *now != start;
      }
      case WaitCondition::Kind::a11y_contains_text: {
        std::string needle = gax_base::to_lower(condition.text);
        auto tree = co_await get_accessibility_tree();
        if (!tree) co_return std::unexpected(tree.error());
        for (const A11yNode& n : *tree)
          if (n.name && gax_base::to_lower(*n.name).find(needle) != std::string::npos) co_return true;
        co_return false;
      }
      case WaitCondition::Kind::element_with_name:
        co_return co_await element_exists_a11y(condition.text, condition.role);
      case WaitCondition::Kind::page_loaded: co_return co_await is_page_loaded();
    }
    co_return false;
  };
  for (bool first = true;; first = false) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.monotonic_now());
    // A wait of no time looks once, within the script limit; a later look needs time left.
    if (first && left <= std::chrono::nanoseconds(0)) left = s_->tuning.script_timeout;
    if (left <= std::chrono::nanoseconds(0)) co_return false;
    auto met = co_await gax_async::timeout(left, look());
    if (!met)
      co_return std::unexpected(err(K::WaitTimeout, "the page did not answer within the wait's timeout_ms of " +
                                                        std::to_string(timeout_ms) + " ms"));
    if (!*met) co_return std::unexpected(met->error());
    if (**met) co_return true;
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

Task<perception::Viewport> ChromiumBackend::page_viewport() { return s_->page_viewport(); }

}  // namespace gax_browser::chromium

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
