// The pure parts of talking to Chromium: reading its replies (accessibility nodes, box models,
// navigation history), telling a locked-profile failure apart, and comparing origins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "gax_browser/models.hpp"
#include "gax_browser/tabs.hpp"

namespace gax_browser {

// Whether a launch failure's text says another process holds the profile.
bool is_profile_in_use(std::string_view error_text);

// Both texts have an origin (scheme "://" host, up to the first "/" after it) and they are equal
// byte for byte.
bool current_origin_matches(std::string_view current, std::string_view expected);

// The history flags of a "Page.getNavigationHistory" reply; none for a bad index. A first entry
// at about:blank (or empty) is not a page to go back to.
std::optional<tabs::NavState> nav_state_from_history(const boost::json::value& reply);

// The accessibility nodes of an "Accessibility.getFullAXTree" reply in protocol order (ignored
// nodes left out, bounds not filled), with each node's backend DOM node id when it has one.
struct CapturedNode {
  A11yNode node;
  std::optional<std::int64_t> backend_node_id;
};
std::vector<CapturedNode> nodes_from_ax_tree(const boost::json::value& reply);

// The content quad of a "DOM.getBoxModel" reply; empty when it has none.
std::vector<double> content_quad(const boost::json::value& reply);
// x, y, width and height from a quad: zeros for fewer than 8 numbers, widths clipped at 0.
Bounds bounds_from_quad(const std::vector<double>& quad);
// The centre of a quad of at least 8 numbers.
std::pair<double, double> quad_center(const std::vector<double>& quad);

// The layout boxes of a "DOMSnapshot.captureSnapshot" reply by backend DOM node id: the main
// document's border boxes, moved to viewport coordinates (the document's scroll offset taken
// off), a node's first box where it has several. Nodes of inner frames are not included.
std::map<std::int64_t, Bounds> boxes_from_snapshot(const boost::json::value& reply);

// The header object "Network.setExtraHTTPHeaders" takes: sorted by name, the last pair of a
// name winning.
std::map<std::string, std::string> header_object(const std::vector<std::pair<std::string, std::string>>& headers);

// "localStorage.setItem(k, v)" with both texts as JSON string literals.
std::string local_storage_expression(std::string_view key, std::string_view value);

}  // namespace gax_browser

namespace gax_browser {
// Standard Base64 as gax_base::base64_decode reads it (strict); none for anything else.
std::optional<std::string> decode_base64(std::string_view text);
}  // namespace gax_browser
