#include "gax_browser/protocol.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "gax_base/base64.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/reply.hpp"

namespace gax_browser {

namespace json = boost::json;

bool is_profile_in_use(std::string_view error_text) {
  std::string t = gax_base::ascii_lower(error_text);
  if (t.find("singletonlock") != std::string::npos) return true;
  if (t.find("profile") != std::string::npos && t.find("already") != std::string::npos) return true;
  return t.find("cannot create a profile directory") != std::string::npos;
}

namespace {
std::optional<std::string_view> origin_of(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::size_t slash = url.find('/', sep + 3);
  return url.substr(0, slash == std::string_view::npos ? url.size() : slash);
}

using gax_json::member;

std::optional<double> number(const json::value& v) { return gax_json::number_at(&v); }

std::optional<std::int64_t> integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    // Converting a double outside int64's range is undefined: a page's 7.5e26 is no id.
    const double d = v.get_double();
    if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The "value" of an AX value object when it is a JSON string.
const json::string* ax_string(const json::value& node, std::string_view key) {
  const json::value* v = member(node, key);
  if (!v) return nullptr;
  const json::value* inner = member(*v, "value");
  return inner && inner->is_string() ? &inner->get_string() : nullptr;
}

std::string child_id_text(const json::value& v) {
  if (v.is_string()) return "ax_" + std::string(v.get_string());
  if (auto i = integer(v)) return "ax_" + std::to_string(*i);
  return "ax_" + json::serialize(v);
}
}  // namespace

bool current_origin_matches(std::string_view current, std::string_view expected) {
  auto a = origin_of(current), b = origin_of(expected);
  return a && b && *a == *b;
}

std::optional<tabs::NavState> nav_state_from_history(const json::value& reply) {
  const json::value* index = member(reply, "currentIndex");
  const json::value* entries = member(reply, "entries");
  if (!index || !entries || !entries->is_array()) return std::nullopt;
  auto i = integer(*index);
  const json::array& list = entries->get_array();
  if (!i || *i < 0 || static_cast<std::size_t>(*i) >= list.size()) return std::nullopt;
  auto text = [](const json::value& e, std::string_view key) {
    const json::value* v = member(e, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string first = text(list.front(), "url");
  std::int64_t skip = (first.empty() || first == "about:blank") ? 1 : 0;
  const json::value& cur = list[static_cast<std::size_t>(*i)];
  return tabs::NavState{text(cur, "url"), text(cur, "title"), *i > skip,
                        *i < static_cast<std::int64_t>(list.size()) - 1};
}

std::vector<CapturedNode> nodes_from_ax_tree(const json::value& reply) {
  std::vector<CapturedNode> out;
  const json::value* nodes = member(reply, "nodes");
  if (!nodes || !nodes->is_array()) return out;
  std::size_t i = 0;
  for (const json::value& n : nodes->get_array()) {
    std::size_t position = i++;
    const json::value* ignored = member(n, "ignored");
    if (ignored && ignored->is_bool() && ignored->get_bool()) continue;
    CapturedNode c;
    c.node.id = "ax_" + std::to_string(position);
    if (const json::value* b = member(n, "backendDOMNodeId")) c.backend_node_id = integer(*b);
    const json::string* role = ax_string(n, "role");
    c.node.role = role ? std::string(*role) : std::string("unknown");
    if (const json::string* name = ax_string(n, "name"); name && !name->empty()) c.node.name = std::string(*name);
    if (const json::string* value = ax_string(n, "value"); value && !value->empty()) c.node.value = std::string(*value);
    if (const json::value* kids = member(n, "childIds"); kids && kids->is_array())
      for (const json::value& k : kids->get_array()) c.node.children.push_back(child_id_text(k));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<double> content_quad(const json::value& reply) {
  std::vector<double> quad;
  const json::value* model = member(reply, "model");
  const json::value* content = model ? member(*model, "content") : nullptr;
  if (!content || !content->is_array()) return quad;
  for (const json::value& v : content->get_array()) {
    auto d = number(v);
    if (!d) return {};
    quad.push_back(*d);
  }
  return quad;
}

Bounds bounds_from_quad(const std::vector<double>& q) {
  if (q.size() < 8) return Bounds{};
  return Bounds{q[0], q[1], std::max(q[2] - q[0], 0.0), std::max(q[5] - q[1], 0.0)};
}

std::pair<double, double> quad_center(const std::vector<double>& q) {
  return {(q[0] + q[2] + q[4] + q[6]) * 0.25, (q[1] + q[3] + q[5] + q[7]) * 0.25};
}

std::map<std::int64_t, Bounds> boxes_from_snapshot(const json::value& reply) {
  std::map<std::int64_t, Bounds> out;
  const json::value* docs = member(reply, "documents");
  if (!docs || !docs->is_array() || docs->get_array().empty()) return out;
  const json::value& doc = docs->get_array().front();
  const json::value* nodes = member(doc, "nodes");
  const json::value* ids = nodes ? member(*nodes, "backendNodeId") : nullptr;
  const json::value* layout = member(doc, "layout");
  const json::value* index = layout ? member(*layout, "nodeIndex") : nullptr;
  const json::value* boxes = layout ? member(*layout, "bounds") : nullptr;
  if (!ids || !ids->is_array() || !index || !index->is_array() || !boxes || !boxes->is_array()) return out;
  auto offset = [&](std::string_view key) {
    const json::value* v = member(doc, key);
    return v ? number(*v).value_or(0.0) : 0.0;
  };
  double sx = offset("scrollOffsetX"), sy = offset("scrollOffsetY");
  const json::array& id_list = ids->get_array();
  const json::array& index_list = index->get_array();
  const json::array& box_list = boxes->get_array();
  for (std::size_t k = 0; k < index_list.size() && k < box_list.size(); ++k) {
    auto i = integer(index_list[k]);
    if (!i || *i < 0 || static_cast<std::size_t>(*i) >= id_list.size()) continue;
    auto id = integer(id_list[static_cast<std::size_t>(*i)]);
    const json::value& b = box_list[k];
    if (!id || !b.is_array() || b.get_array().size() < 4) continue;
    const json::array& r = b.get_array();
    auto x = number(r[0]), y = number(r[1]), w = number(r[2]), h = number(r[3]);
    if (!x || !y || !w || !h) continue;
    out.emplace(*id, Bounds{*x - sx, *y - sy, std::max(*w, 0.0), std::max(*h, 0.0)});
  }
  return out;
}

std::map<std::string, std::string> header_object(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

std::string local_storage_expression(std::string_view key, std::string_view value) {
  return "localStorage.setItem(" + json::serialize(json::string(key)) + ", " + json::serialize(json::string(value)) +
         ")";
}

}  // namespace gax_browser

namespace gax_browser {
std::optional<std::string> decode_base64(std::string_view text) {
  auto bytes = gax_base::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}
}  // namespace gax_browser
