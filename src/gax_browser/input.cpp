// Synthetic input on the active page (pointer, keys, wheel) and the element actions that end in it.
#include "gax_browser/internal/chromium_state.hpp"
#include "gax_browser/keymap.hpp"
#include "gax_browser/protocol.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_browser::chromium {

Task<Result<void>> ChromiumBackend::State::dispatch_input(const Page& page, std::string method, json::object params) {
  std::string name = method;
  auto r = co_await call(std::move(method), std::move(params), page.session_id, tuning.script_timeout);
  if (timed_out(r, name)) {
    stop_script(page);
    bool answered = co_await page_answers(page);
    if (answered) co_return Result<void>();
    co_return std::unexpected(err(K::InputInjectionFailed, r.error() +
                                                               " (the script limit), and the page did not answer "
                                                               "after its script was stopped"));
  }
  if (!r) co_return std::unexpected(err(K::InputInjectionFailed, r.error()));
  co_return Result<void>();
}

Task<Result<void>> ChromiumBackend::State::inject_click(double x, double y) {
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

Task<Result<void>> ChromiumBackend::State::inject_text(std::string text) {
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

namespace {
Result<std::int64_t> resolve_backend_node_id(ChromiumBackend::State& s, const std::string& id) {
  std::lock_guard lock(s.mu);
  auto it = s.ax_cache.find(id);
  if (it == s.ax_cache.end())
    return std::unexpected(err(K::ElementNotFound, "No cached BackendNodeId for '" + gax_base::excerpt(id) +
                                                       "'. Call get_accessibility_tree() first."));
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

}  // namespace gax_browser::chromium

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
