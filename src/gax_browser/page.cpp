// A page of the Chromium back-end: the active tab's navigation (with its load bounded against
// scripts that never end), its URL, title and load state, waits on it, and keeping it answering.
#include <algorithm>

#include "gax_browser/internal/chromium_state.hpp"
#include "gax_browser/protocol.hpp"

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
      co_return cdp::Reply(std::unexpect, d.value_or("script exception"));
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
    co_return std::unexpected(err(
        K::NavigationFailed, "refused URL scheme '" + *scheme + "': only http:, https: and about:blank are opened"));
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
  auto deadline =
      clock.monotonic_now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 365ull * 24 * 3600 * 1000));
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

Task<perception::Viewport> ChromiumBackend::page_viewport() { return s_->page_viewport(); }

}  // namespace gax_browser::chromium

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
