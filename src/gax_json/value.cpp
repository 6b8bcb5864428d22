// Generic values: sorted writing, JSON equality, diagnostic form and the generic codec.
#include "gax_json/value.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "gax_json/node.hpp"

namespace gax_json {

namespace detail {
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_debug(std::string& out, std::string_view s);
}  // namespace detail

namespace {

std::string_view key_of(const boost::json::key_value_pair& kv) { return {kv.key().data(), kv.key().size()}; }

std::vector<const boost::json::key_value_pair*> sorted_members(const Object& o) {
  std::vector<const boost::json::key_value_pair*> m;
  m.reserve(o.size());
  for (const auto& kv : o) m.push_back(&kv);
  std::sort(m.begin(), m.end(), [](auto* a, auto* b) { return key_of(*a) < key_of(*b); });
  return m;
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::uint64: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_uint64());
      out.append(b, r.ptr);
      return;
    }
    case boost::json::kind::int64: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_int64());
      out.append(b, r.ptr);
      return;
    }
    case boost::json::kind::double_:
      detail::append_f64(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      Writer::write_escaped(out, {s.data(), s.size()});
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& el : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, el);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto* kv : sorted_members(v.get_object())) {
        if (!first) out.push_back(',');
        first = false;
        Writer::write_escaped(out, key_of(*kv));
        out.push_back(':');
        write_value(out, kv->value());
      }
      out.push_back('}');
      return;
    }
  }
}

// The number representations of the system: unsigned (integral, zero and above), signed (negative), float.
enum class NumRep { none, unsigned_, signed_, float_ };
NumRep rep(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64:
      return NumRep::unsigned_;
    case boost::json::kind::int64:
      return v.get_int64() >= 0 ? NumRep::unsigned_ : NumRep::signed_;
    case boost::json::kind::double_:
      return NumRep::float_;
    default:
      return NumRep::none;
  }
}

void debug_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("Null");
      return;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "Bool(true)" : "Bool(false)");
      return;
    case boost::json::kind::uint64:
    case boost::json::kind::int64:
    case boost::json::kind::double_:
      out.append("Number(");
      write_value(out, v);
      out.push_back(')');
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      out.append("String(");
      detail::append_debug(out, {s.data(), s.size()});
      out.push_back(')');
      return;
    }
    case boost::json::kind::array: {
      out.append("Array [");
      bool first = true;
      for (const auto& el : v.get_array()) {
        if (!first) out.append(", ");
        first = false;
        debug_value(out, el);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.append("Object {");
      bool first = true;
      for (const auto* kv : sorted_members(v.get_object())) {
        if (!first) out.append(", ");
        first = false;
        detail::append_debug(out, key_of(*kv));
        out.append(": ");
        debug_value(out, kv->value());
      }
      out.push_back('}');
      return;
    }
  }
}

// Builds a value in place from a subtree that cannot fail (see Node::clean).
void build_clean(const Node& n, Value& out) {
  switch (n.kind()) {
    case Kind::null:
      out.emplace_null();
      return;
    case Kind::boolean:
      out.emplace_bool() = n.as_bool();
      return;
    case Kind::uint64:
      out.emplace_uint64() = n.as_u64();
      return;
    case Kind::int64:
      out.emplace_int64() = n.as_i64();
      return;
    case Kind::float64:
      out.emplace_double() = n.as_f64();
      return;
    case Kind::string:
      out.emplace_string().assign(boost::json::string_view(n.as_string().data(), n.as_string().size()));
      return;
    case Kind::array: {
      auto& a = out.emplace_array();
      a.resize(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) build_clean(n.element(i), a[i]);
      return;
    }
    case Kind::object: {
      auto& o = out.emplace_object();
      const std::size_t count = n.size();
      o.reserve(count);
      // Members in key order; of a repeated key the last one stays.
      struct Entry {
        std::string_view key;
        std::uint32_t index;
      };
      Entry small[16];
      std::vector<Entry> large;
      Entry* entries = small;
      if (count > 16) {
        large.resize(count);
        entries = large.data();
      }
      bool in_order = true;
      for (std::size_t i = 0; i < count; ++i) {
        entries[i] = {n.key(i), static_cast<std::uint32_t>(i)};
        if (i && !detail::bytes_less(entries[i - 1].key, entries[i].key)) in_order = false;
      }
      if (!in_order) {
        std::sort(entries, entries + count, [](const Entry& a, const Entry& b) {
          if (a.key.size() == b.key.size() && detail::same_bytes(a.key, b.key)) return a.index < b.index;
          return detail::bytes_less(a.key, b.key);
        });
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count && detail::same_bytes(entries[i + 1].key, entries[i].key)) continue;
        auto r = o.emplace(boost::json::string_view(entries[i].key.data(), entries[i].key.size()), nullptr);
        build_clean(n.value(entries[i].index), r.first->value());
      }
      return;
    }
    case Kind::fault:
      break;
  }
  out.emplace_null();
}

std::expected<Value, Error> node_to_value(const Node& n) {
  if (n.clean() || !n.has_position()) {
    Value v;
    build_clean(n, v);
    return v;
  }
  switch (n.kind()) {
    case Kind::null:
      return Value(nullptr);
    case Kind::boolean:
      return Value(n.as_bool());
    case Kind::uint64:
      return Value(n.as_u64());
    case Kind::int64:
      return Value(n.as_i64());
    case Kind::float64:
      return Value(n.as_f64());
    case Kind::string:
      return Value(boost::json::string_view(n.as_string().data(), n.as_string().size()));
    case Kind::array: {
      if (auto e = enter(n)) return std::unexpected(std::move(*e));
      Array a;
      a.reserve(n.size());
      for (const Node& el : n.elements()) {
        auto r = node_to_value(el);
        if (!r) return std::unexpected(placed_in(std::move(r.error()), el));
        a.push_back(std::move(*r));
      }
      if (n.incomplete()) return std::unexpected(n.syntax_error());
      return Value(std::move(a));
    }
    case Kind::object: {
      if (auto e = enter(n)) return std::unexpected(std::move(*e));
      std::vector<std::pair<std::string_view, Value>> members;
      members.reserve(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) {
        auto r = node_to_value(n.value(i));
        if (!r) return std::unexpected(placed_in(std::move(r.error()), n.value(i)));
        members.emplace_back(n.key(i), std::move(*r));
      }
      if (n.incomplete()) return std::unexpected(n.syntax_error());
      // Members sorted by key; of a repeated key the last one stays.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      Object o;
      o.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        o.emplace(boost::json::string_view(members[i].first.data(), members[i].first.size()),
                  std::move(members[i].second));
      }
      return Value(std::move(o));
    }
    case Kind::fault:
      break;
  }
  return Value(nullptr);
}

}  // namespace

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

void write(std::string& out, const Value& v) { write_value(out, v); }

std::string write_f64(double v) {
  std::string out;
  detail::append_f64(out, v);
  return out;
}

std::string write_f32(float v) {
  std::string out;
  detail::append_f32(out, v);
  return out;
}

bool equal(const Value& a, const Value& b) {
  const NumRep ra = rep(a), rb = rep(b);
  if (ra != NumRep::none || rb != NumRep::none) {
    if (ra != rb) return false;
    switch (ra) {
      case NumRep::unsigned_:
        return a.to_number<std::uint64_t>() == b.to_number<std::uint64_t>();
      case NumRep::signed_:
        return a.get_int64() == b.get_int64();
      default:
        return a.get_double() == b.get_double();
    }
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case boost::json::kind::string:
      return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !equal(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

std::string debug_string(const Value& v) {
  std::string out;
  debug_value(out, v);
  return out;
}

std::expected<Value, Error> parse(std::string_view text) { return from_str<Value>(text); }

Value sorted(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (const auto& el : v.get_array()) a.push_back(sorted(el));
      return a;
    }
    case boost::json::kind::object: {
      Object o;
      o.reserve(v.get_object().size());
      for (const auto* kv : sorted_members(v.get_object())) o.emplace(kv->key(), sorted(kv->value()));
      return o;
    }
    default:
      return v;
  }
}

namespace detail {
Value value_of_written(WriteFn write, const void* v) {
  Value out;
  with_written_tree(
      write, v, [](const Node& root, void* ctx) { build_clean(root, *static_cast<Value*>(ctx)); }, &out);
  return out;
}
}  // namespace detail

std::expected<Value, Error> Codec<Value>::read(const Node& n) { return node_to_value(n); }
void Codec<Value>::write(Writer& w, const Value& v) { w.value(v); }
std::string_view Codec<Value>::expecting() { return "any valid JSON value"; }

}  // namespace gax_json
