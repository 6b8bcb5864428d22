// The state a page is given before or between steps (cookies, extra headers, local storage) and
// its screenshot.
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
        K::PlatformInternal, "set_local_storage: page must be at origin '" + gax_base::excerpt(origin) +
                                 "' first (currently '" + gax_base::excerpt(current) +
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

}  // namespace gax_browser::chromium

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
