// Generic values: sorted writing, JSON equality, diagnostic form and the generic codec.
#include "gax_json/value.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "gax_json/internal/node.hpp"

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

}  // namespace

namespace {

// The one walk that writes a generic value, into a writer (text) or straight into a node tree.
// Text lists an object's members in byte order of their keys; a tree takes them as stored, since it
// orders each object itself as the object closes.
template <class Sink>
void walk_value(Sink& w, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return w.null();
    case boost::json::kind::bool_: return w.boolean(v.get_bool());
    case boost::json::kind::uint64: return w.u64(v.get_uint64());
    case boost::json::kind::int64: return w.i64(v.get_int64());
    case boost::json::kind::double_: return w.f64(v.get_double());
    case boost::json::kind::string: return w.string({v.get_string().data(), v.get_string().size()});
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& el : v.get_array()) walk_value(w, el);
      return w.end_array();
    case boost::json::kind::object:
      w.begin_object();
      if constexpr (Sink::kSortsItself) {
        for (const auto& kv : v.get_object()) {
          w.key(key_of(kv));
          walk_value(w, kv.value());
        }
      } else {
        const Object& o = v.get_object();
        // Most objects are stored in order already (the reader orders what it reads): then they
        // are walked as they are, without a sorted copy of their members.
        const bool in_order =
            std::is_sorted(o.begin(), o.end(), [](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
        if (in_order) {
          for (const auto& kv : o) {
            w.key(key_of(kv));
            walk_value(w, kv.value());
          }
        } else {
          for (const auto* kv : sorted_members(o)) {
            w.key(key_of(*kv));
            walk_value(w, kv->value());
          }
        }
      }
      return w.end_object();
  }
}

// Text through the writer's own calls.
struct TextSink {
  static constexpr bool kSortsItself = false;
  Writer& w;
  void null() { w.null(); }
  void boolean(bool b) { w.boolean(b); }
  void u64(std::uint64_t x) { w.u64(x); }
  void i64(std::int64_t x) { w.i64(x); }
  void f64(double x) { w.f64(x); }
  void string(std::string_view x) { w.string(x); }
  void key(std::string_view x) { w.key(x); }
  void begin_array() { w.begin_array(); }
  void end_array() { w.end_array(); }
  void begin_object() { w.begin_object(); }
  void end_object() { w.end_object(); }
};

// Nodes straight into the tree; numbers as the text would read back (a non-negative signed
// integer is unsigned).
struct TreeSink {
  static constexpr bool kSortsItself = true;
  detail::TreeBuilder& b;
  void null() { b.push(Node::make_null()); }
  void boolean(bool x) { b.push(Node::make_bool(x)); }
  void u64(std::uint64_t x) { b.push(Node::make_u64(x)); }
  void i64(std::int64_t x) { b.push(x >= 0 ? Node::make_u64(static_cast<std::uint64_t>(x)) : Node::make_i64(x)); }
  void f64(double x) { b.push(Node::make_f64(x)); }
  void string(std::string_view x) { b.string(x); }
  void key(std::string_view x) { b.string(x); }
  void begin_array() { b.begin(Kind::array); }
  void end_array() { b.end(); }
  void begin_object() { b.begin(Kind::object); }
  void end_object() { b.end(); }
};

}  // namespace

namespace detail {
void write_generic(Writer& w, const Value& v) {
  TextSink sink{w};
  walk_value(sink, v);
}
void write_generic(TreeBuilder& b, const Value& v) {
  TreeSink sink{b};
  walk_value(sink, v);
}
}  // namespace detail

namespace {

// The number representations of the system: unsigned (integral, zero and above), signed (negative), float.
enum class NumRep { none, unsigned_, signed_, float_ };
NumRep rep(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64: return NumRep::unsigned_;
    case boost::json::kind::int64: return v.get_int64() >= 0 ? NumRep::unsigned_ : NumRep::signed_;
    case boost::json::kind::double_: return NumRep::float_;
    default: return NumRep::none;
  }
}

void debug_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("Null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "Bool(true)" : "Bool(false)"); return;
    case boost::json::kind::uint64:
    case boost::json::kind::int64:
    case boost::json::kind::double_:
      out.append("Number(");
      write(out, v);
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
    case Kind::null: out.emplace_null(); return;
    case Kind::boolean: out.emplace_bool() = n.as_bool(); return;
    case Kind::uint64: out.emplace_uint64() = n.as_u64(); return;
    case Kind::int64: out.emplace_int64() = n.as_i64(); return;
    case Kind::float64: out.emplace_double() = n.as_f64(); return;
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
      const detail::MemberOrder order(n.size() ? &n.key_node(0) : nullptr, n.size());
      o.reserve(order.size());
      for (const std::uint32_t i : order) {
        auto r = o.emplace(boost::json::string_view(n.key(i).data(), n.key(i).size()), nullptr);
        build_clean(n.value(i), r.first->value());
      }
      return;
    }
    case Kind::fault: break;
  }
  out.emplace_null();
}

std::expected<Value, Error> node_to_value(const Node& n) {
  Value v;
  if (auto e = detail::read_value_into(n, v)) return std::unexpected(std::move(*e));
  return v;
}

// A node whose text was not checked yet (numbers, strings, names): built a member at a time.
std::expected<Value, Error> checked_to_value(const Node& n) {
  switch (n.kind()) {
    case Kind::null: return Value(nullptr);
    case Kind::boolean: return Value(n.as_bool());
    case Kind::uint64: return Value(n.as_u64());
    case Kind::int64: return Value(n.as_i64());
    case Kind::float64: return Value(n.as_f64());
    case Kind::string: return Value(boost::json::string_view(n.as_string().data(), n.as_string().size()));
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
      // Every member is read in the order of the text, so that the first fault is the one reported.
      std::vector<Value> values(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) {
        auto r = node_to_value(n.value(i));
        if (!r) return std::unexpected(placed_in(std::move(r.error()), n.value(i)));
        values[i] = std::move(*r);
      }
      if (n.incomplete()) return std::unexpected(n.syntax_error());
      const detail::MemberOrder order(n.size() ? &n.key_node(0) : nullptr, n.size());
      Object o;
      o.reserve(order.size());
      for (const std::uint32_t i : order)
        o.emplace(boost::json::string_view(n.key(i).data(), n.key(i).size()), std::move(values[i]));
      return Value(std::move(o));
    }
    case Kind::fault: break;
  }
  return Value(nullptr);
}

}  // namespace

std::string write(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

void write(std::string& out, const Value& v) {
  Writer w(out);
  detail::write_generic(w, v);
}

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

namespace {
// Numbers in the same representation (uint64, int64, double) and of equal value.
bool same_representation(const Value& a, const Value& b) {
  const NumRep ra = rep(a), rb = rep(b);
  if (ra != rb) return false;
  switch (ra) {
    case NumRep::unsigned_: return a.to_number<std::uint64_t>() == b.to_number<std::uint64_t>();
    case NumRep::signed_: return a.get_int64() == b.get_int64();
    default: return a.get_double() == b.get_double();
  }
}
}  // namespace

bool equal(const Value& a, const Value& b) { return equal(a, b, same_representation); }

bool equal(const Value& a, const Value& b, bool (*same_number)(const Value&, const Value&)) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return a.get_bool() == b.get_bool();
    case boost::json::kind::string: return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i], same_number)) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !equal(kv.value(), it->value(), same_number)) return false;
      }
      return true;
    }
    default: return false;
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
    default: return v;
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

namespace detail {
std::optional<Error> read_value_into(const Node& n, Value& out) {
  if (n.clean() || !n.has_position()) {
    build_clean(n, out);
    return std::nullopt;
  }
  auto r = checked_to_value(n);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}
}  // namespace detail
void Codec<Value>::write(Writer& w, const Value& v) { w.value(v); }
std::string_view Codec<Value>::expecting() { return "any valid JSON value"; }

}  // namespace gax_json
