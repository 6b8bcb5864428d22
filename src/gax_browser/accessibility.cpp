// The accessibility capture of the active page: its nodes, their boxes, and the node-id cache that
// element actions resolve through.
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

}  // namespace gax_browser::chromium

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
