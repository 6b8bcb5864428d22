#include "gax_browser/session.hpp"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/unicode.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_browser::session {

namespace json = boost::json;
using gax_async::Task;
namespace op = script::op;

struct BrowserSession::LastMap {
  gax_async::Mutex mu;
  std::optional<perception::UiMap> map;
};

namespace {

// Every object here is written with its keys in ascending byte order.
json::object sorted(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  std::vector<std::pair<std::string_view, json::value>> v(members);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object o;
  for (auto& [k, val] : v) o[k] = std::move(val);
  return o;
}

std::vector<std::pair<std::string, std::string>> pairs(const std::map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

std::expected<json::object, std::string> failed(const BrowserError& e) { return std::unexpected(e.display()); }

}  // namespace

BrowserSession::BrowserSession(std::shared_ptr<chromium::ChromiumBackend> backend, SessionConfig config)
    : backend_(std::move(backend)),
      pipeline_(config.ocr, config.env.temp_dir, 1.0),
      config_(std::move(config)),
      last_map_(std::make_shared<LastMap>()) {}

Task<std::expected<std::shared_ptr<BrowserSession>, std::string>> BrowserSession::launch(
    chromium::LaunchOptions options, SessionConfig config) {
  auto backend = co_await chromium::ChromiumBackend::launch(std::move(options), config.tuning, config.env);
  if (!backend) co_return std::unexpected("launch chrome: " + backend.error().display());
  co_return std::shared_ptr<BrowserSession>(new BrowserSession(std::move(*backend), std::move(config)));
}

BrowserSession::~BrowserSession() {
  if (closed_.exchange(true)) return;
  // An open session shuts its browser down in the background where a runtime runs it; elsewhere
  // the back-end's release kills the browser's process group.
  if (gax_async::on_runtime_thread()) {
    auto shut = [](std::shared_ptr<chromium::ChromiumBackend> b) -> Task<void> { (void)co_await b->shutdown(); };
    gax_async::spawn(shut(backend_));
  }
}

bool BrowserSession::alive() const { return !closed_.load() && backend_->is_alive(); }

Task<bool> BrowserSession::healthy() {
  if (closed_.load()) co_return false;
  co_return co_await backend_->probe();
}

Task<std::expected<void, std::string>> BrowserSession::close() {
  if (closed_.exchange(true)) co_return std::expected<void, std::string>();
  auto r = co_await backend_->shutdown();
  if (!r) co_return std::unexpected("browser shutdown: " + r.error().display());
  co_return std::expected<void, std::string>();
}

Task<std::string> BrowserSession::resolve_element(std::string element_id) {
  auto guard = co_await last_map_->mu.lock();
  if (last_map_->map)
    if (const perception::UiElement* e = last_map_->map->get_element(element_id); e && !e->node_id.empty())
      co_return e->node_id;
  co_return element_id;
}

Task<BrowserSession::OpOutcome> BrowserSession::run_op(script::BrowseOp o) {
  std::string name(script::op_name(o));
  chromium::ChromiumBackend& b = *backend_;
  auto done = [&](std::expected<json::object, std::string> r) { return OpOutcome{name, std::move(r)}; };

  if (auto* nav = std::get_if<op::Navigate>(&o)) {
    auto r = co_await b.navigate(nav->url);
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"url", json::value(nav->url)}}));
  }
  if (auto* obs = std::get_if<op::Observe>(&o)) {
    auto tree = co_await b.get_accessibility_tree();
    if (!tree) co_return done(failed(tree.error()));
    auto url = b.get_current_url();
    if (!url) co_return done(failed(url.error()));
    auto title_r = co_await b.get_page_title();
    std::string title = title_r ? *title_r : std::string();
    std::string shot;
    if (obs->ocr) {
      auto png = co_await b.capture_screenshot();
      if (!png) co_return done(failed(png.error()));
      shot = std::move(*png);
    }
    // The map is laid out on what the page really shows.
    perception::Viewport viewport = co_await b.page_viewport();
    gax_base::Timestamp now = config_.env.clock->utc_now();
    std::expected<perception::UiMap, perception::PerceptionError> map;
    if (shot.empty() || !config_.ocr) {
      map = pipeline_.perceive({}, *tree, *url, viewport, now);
    } else {
      // Text recognition runs a child process: off the runtime's threads. The job owns its inputs
      // (the screenshot and the tree are not used here again); a cancelled run asks it to stop,
      // which ends the recognition's child, and waits for it.
      auto perceive = [pipeline = pipeline_, shot = std::move(shot), nodes = std::move(*tree), page = *url, viewport,
                       now](std::stop_token stop) {
        return pipeline.perceive(shot, nodes, page, viewport, now, std::move(stop));
      };
      map = co_await gax_async::spawn_blocking(std::move(perceive));
    }
    if (!map) co_return done(std::unexpected(map.error().display()));
    std::string summary = map->format_summary();
    std::uint64_t count = map->elements.size();
    {
      auto guard = co_await last_map_->mu.lock();
      last_map_->map = std::move(*map);
    }
    co_return done(sorted({{"element_count", json::value(count)},
                           {"summary", json::value(summary)},
                           {"title", json::value(title)},
                           {"url", json::value(*url)}}));
  }
  if (auto* click = std::get_if<op::Click>(&o)) {
    std::string resolved = co_await resolve_element(click->element_id);
    auto r = co_await b.click_element(resolved);
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"element_id", json::value(click->element_id)}, {"resolved_to", json::value(resolved)}}));
  }
  if (auto* type = std::get_if<op::Type>(&o)) {
    std::string resolved = co_await resolve_element(type->element_id);
    auto r = co_await b.type_into_element(resolved, type->text);
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"element_id", json::value(type->element_id)}, {"resolved_to", json::value(resolved)}}));
  }
  if (auto* scroll = std::get_if<op::Scroll>(&o)) {
    auto r = co_await b.inject_scroll(scroll->delta_y);
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"delta_y", json::value(static_cast<std::int64_t>(scroll->delta_y))}}));
  }
  if (auto* key = std::get_if<op::Keypress>(&o)) {
    auto r = co_await b.inject_keypress(key->key, script::map_modifiers(key->modifiers));
    if (!r) co_return done(failed(r.error()));
    json::array mods;
    for (const std::string& m : key->modifiers) mods.emplace_back(m);
    co_return done(sorted({{"key", json::value(key->key)}, {"modifiers", json::value(std::move(mods))}}));
  }
  if (auto* wait = std::get_if<op::Wait>(&o)) {
    auto condition = script::parse_wait_condition(wait->condition);
    if (!condition) co_return done(std::unexpected("unknown wait condition: " + gax_base::excerpt(wait->condition)));
    auto r = co_await b.wait_until(*condition, wait->timeout_ms);
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"condition", json::value(wait->condition)}, {"success", json::value(*r)}}));
  }
  if (auto* cookies = std::get_if<op::SetCookies>(&o)) {
    std::uint64_t n = cookies->cookies.size();
    auto r = co_await b.set_cookies(std::move(cookies->cookies));
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"cookies_set", json::value(n)}}));
  }
  if (auto* headers = std::get_if<op::SetExtraHeaders>(&o)) {
    std::uint64_t n = headers->headers.size();
    auto r = co_await b.set_extra_headers(pairs(headers->headers));
    if (!r) co_return done(failed(r.error()));
    co_return done(sorted({{"headers_set", json::value(n)}}));
  }
  auto& storage = std::get<op::SetLocalStorage>(o);
  std::uint64_t n = storage.items.size();
  auto r = co_await b.set_local_storage(storage.origin, pairs(storage.items));
  if (!r) co_return done(failed(r.error()));
  co_return done(sorted({{"items_set", json::value(n)}, {"origin", json::value(storage.origin)}}));
}

Task<std::expected<std::string, std::string>> BrowserSession::run(std::string script_text) {
  auto parsed = script::parse_script(script_text);
  if (!parsed) co_return std::unexpected("parse script: " + parsed.error());
  script::SecretReader reader =
      config_.read_secret ? config_.read_secret : script::SecretReader([](const auto&, const auto&) {
        return std::expected<std::string, std::string>(std::unexpect, "no secret store is configured");
      });
  // Reading the secret store blocks for the platform call (a keychain may prompt): off the
  // runtime's threads. The job owns the script's steps and the reader; a keychain read looks at the
  // job's stop itself, so a cancelled run ends it at once.
  auto expand = [ref = parsed->session_ref, steps = std::move(parsed->operations), reader = std::move(reader)](
                    std::stop_token) mutable { return script::expand_session_ref(ref, std::move(steps), reader); };
  std::expected<std::vector<script::BrowseOp>, std::string> ops;
  if (parsed->session_ref) {
    ops = co_await gax_async::spawn_blocking(std::move(expand));
  } else {
    ops = expand(std::stop_token());
  }
  if (!ops) co_return std::unexpected(ops.error());
  json::array steps;
  steps.reserve(ops->size());
  const gax_base::Clock& clock = *config_.env.clock;
  for (script::BrowseOp& o : *ops) {
    auto started = clock.monotonic_now();
    // A page left wedged by the step before (a script that never ends) is freed first.
    co_await backend_->settle_page();
    OpOutcome out = co_await run_op(std::move(o));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started);
    bool ok = out.result.has_value();
    json::object step;
    step["data"] = ok ? json::value(std::move(*out.result)) : json::value(nullptr);
    chromium::PageEvents events = backend_->take_page_events();
    if (!events.dialogs.empty()) {
      json::array dialogs;
      for (auto& d : events.dialogs)
        dialogs.push_back(sorted({{"message", json::value(d.message)}, {"type", json::value(d.type)}}));
      step["dialogs"] = std::move(dialogs);
    }
    step["duration_ms"] = static_cast<std::uint64_t>(ms.count());
    step["error"] = ok ? json::value(nullptr) : json::value(out.result.error());
    if (events.dialogs_dismissed > events.dialogs.size() || events.popups_closed > 0 || !events.notes.empty()) {
      json::array notes;
      if (events.dialogs_dismissed > events.dialogs.size())
        notes.emplace_back("dismissed " + std::to_string(events.dialogs_dismissed) +
                           " dialogs of the page (the first " + std::to_string(events.dialogs.size()) + " are listed)");
      if (events.popups_closed > 0)
        notes.emplace_back("closed " + std::to_string(events.popups_closed) + " pop-up window" +
                           (events.popups_closed == 1 ? "" : "s") + " the page opened");
      for (auto& n : events.notes) notes.emplace_back(std::move(n));
      step["notes"] = std::move(notes);
    }
    step["op"] = out.op;
    step["status"] = ok ? "ok" : "error";
    steps.push_back(std::move(step));
    if (!ok) break;
  }
  json::object result;
  result["steps"] = std::move(steps);
  co_return json::serialize(result);
}

}  // namespace gax_browser::session

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
