// Node trees built from a writer's calls: the common ground of to_value and the canonical forms.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "gax_json/internal/node.hpp"

namespace gax_json {

namespace detail {
void append_f32(std::string& out, float v);
}  // namespace detail

namespace detail {

namespace {
// The node stack is kept per thread between trees, as the text reader does with its own.
thread_local NodeStack t_spare_tree_stack;

// The member orders of the objects this thread sorted last.
thread_local KeyOrderMemos t_key_orders;
}  // namespace

MemberOrder::MemberOrder(const Node* pairs, std::size_t n) {
  std::uint32_t* order = small_;
  if (n > 32) {
    large_.resize(n);
    order = large_.data();
  }
  // Keys are compared by their first eight bytes, and in full only when those are equal.
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  Entry small[32];
  std::vector<Entry> large;
  Entry* e = small;
  if (n > 32) {
    large.resize(n);
    e = large.data();
  }
  bool ordered = true;
  const auto less = [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return bytes_less(pairs[2 * a.index].as_string(), pairs[2 * b.index].as_string());
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = pairs[2 * i].as_string();
    e[i] = {__builtin_bswap64(load_upto8(k.data(), k.size())), static_cast<std::uint32_t>(i)};
    if (i && ordered && !less(e[i - 1], e[i])) ordered = false;
  }
  if (ordered) {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    size_ = n;
    unchanged_ = true;
    return;
  }
  KeyOrderMemo* memo = n <= KeyOrderMemo::kMembers ? &t_key_orders.slot(n, e[0].prefix, e[n - 1].prefix) : nullptr;
  if (memo && memo->n == n) {
    bool remembered = true;
    for (std::size_t i = 0; i < n && remembered; ++i) remembered = memo->prefixes[i] == e[i].prefix;
    if (remembered) {
      for (std::size_t i = 0; i < n; ++i) order[i] = memo->order[i];
      size_ = n;
      return;
    }
  }
  if (memo) {
    for (std::size_t i = 0; i < n; ++i) memo->prefixes[i] = e[i].prefix;
  }
  if (n <= 32) {
    // Insertion sort: stable, and quick for the few members of a record.
    for (std::size_t i = 1; i < n; ++i) {
      const Entry x = e[i];
      std::size_t j = i;
      while (j > 0 && less(x, e[j - 1])) {
        e[j] = e[j - 1];
        --j;
      }
      e[j] = x;
    }
  } else {
    std::stable_sort(e, e + n, less);
  }
  bool distinct = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && e[i + 1].prefix == e[i].prefix) {
      distinct = false;
      if (pairs[2 * e[i + 1].index].as_string() == pairs[2 * e[i].index].as_string()) continue;
    }
    order[size_++] = e[i].index;
  }
  if (n > 32) large_.resize(size_);
  if (memo) {
    memo->n = distinct ? static_cast<std::uint32_t>(n) : 0;
    for (std::size_t i = 0; i < n; ++i) memo->order[i] = static_cast<std::uint8_t>(e[i].index);
  }
}

TreeBuilder::TreeBuilder() : writer_(scratch_, this) { stack_.swap(t_spare_tree_stack); }

TreeBuilder::~TreeBuilder() {
  if (stack_.capacity() > t_spare_tree_stack.capacity() && stack_.capacity() <= (std::size_t(1) << 16)) {
    stack_.truncate(0);
    stack_.swap(t_spare_tree_stack);
  }
}

void TreeBuilder::end() {
  if (frames_.empty()) return;  // an unbalanced close: finish() reports no value
  const std::uint32_t first = frames_.back();
  const Kind kind = kinds_.back();
  frames_.pop_back();
  kinds_.pop_back();
  std::size_t count = stack_.size() - first;
  if (kind == Kind::object && count % 2 == 1) {
    // A key without its value: the text would not read back; the key is dropped.
    --count;
  }
  Node* kids = count ? arena_.nodes(count) : nullptr;
  const Node* src = count ? &stack_[first] : nullptr;
  if (kind == Kind::object && count > 2) {
    const MemberOrder order(src, count / 2);
    if (order.unchanged()) {
      std::memcpy(static_cast<void*>(kids), src, count * sizeof(Node));
    } else {
      std::size_t out = 0;
      for (const std::uint32_t i : order) {
        kids[out++] = src[2 * i];
        kids[out++] = src[2 * i + 1];
      }
      count = out;
    }
  } else if (count) {
    std::memcpy(static_cast<void*>(kids), src, count * sizeof(Node));
  }
  stack_.truncate(first);
  const auto size = static_cast<std::uint32_t>(kind == Kind::object ? count / 2 : count);
  stack_.push(Node::make_container(kind, kids, size, 0));
}

void TreeBuilder::nodes(const Node& n) {
  switch (n.kind()) {
    case Kind::string: return string(n.as_string());
    case Kind::array:
      begin(Kind::array);
      for (const Node& el : n.elements()) nodes(el);
      return end();
    case Kind::object:
      begin(Kind::object);
      for (std::size_t i = 0; i < n.size(); ++i) {
        string(n.key(i));
        nodes(n.value(i));
      }
      return end();
    case Kind::null:
    case Kind::fault: return push(Node::make_null());
    case Kind::boolean: return push(Node::make_bool(n.as_bool()));
    case Kind::uint64: return push(Node::make_u64(n.as_u64()));
    case Kind::int64: return push(Node::make_i64(n.as_i64()));
    case Kind::float64: return push(Node::make_f64(n.as_f64()));
  }
}

const Node& TreeBuilder::finish() {
  if (frames_.empty() && stack_.size() == 1) {
    Node* root = arena_.nodes(1);
    *root = stack_[0];
    return *root;
  }
  return root_;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
void Writer::tree_begin(Kind k) { tree_->begin(k); }
void Writer::tree_end() { tree_->end(); }
void Writer::tree_string(std::string_view s) { tree_->string(s); }
void Writer::tree_null() { tree_->push(Node::make_null()); }
void Writer::tree_bool(bool v) { tree_->push(Node::make_bool(v)); }

void Writer::u64(std::uint64_t v) {
  if (tree_) return tree_->push(Node::make_u64(v));
  sep();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  comma_ = true;
}

void Writer::i64(std::int64_t v) {
  if (tree_) return tree_->push(v >= 0 ? Node::make_u64(static_cast<std::uint64_t>(v)) : Node::make_i64(v));
  sep();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  comma_ = true;
}

void Writer::f32(float v) {
  if (tree_) {
    // The double the written digits read back as (0.1f is 0.1); non-finite values stay as they are.
    double d = static_cast<double>(v);
    if (std::isfinite(v) && v != 0) {
      std::string digits;
      detail::append_f32(digits, v);
      std::from_chars(digits.data(), digits.data() + digits.size(), d);
    }
    return tree_->push(Node::make_f64(d));
  }
  sep();
  detail::append_f32(out_, v);
  comma_ = true;
}

void Writer::raw(std::string_view json) {
  if (tree_) {
    // Text of our own making: every level is kept.
    detail::TextDocument doc(json, detail::TextDocument::Nesting::unlimited);
    const Node* root = doc.parse();
    if (root == nullptr || doc.fault() || doc.trailing())
      tree_->push(Node::make_null());
    else
      tree_->nodes(*root);
    return;
  }
  sep();
  out_.append(json);
  comma_ = true;
}

namespace detail {

void with_written_tree(WriteFn write, const void* v, TreeUser use, void* ctx) {
  TreeBuilder b;
  write(b.writer(), v);
  use(b.finish(), ctx);
}

void with_value_tree(const Value& v, TreeUser use, void* ctx) {
  ValueDocument doc;
  use(doc.build(v), ctx);
}

void with_value_tree(const boost::json::object& o, TreeUser use, void* ctx) {
  ValueDocument doc;
  use(doc.build(o), ctx);
}

void with_value_tree(const std::map<std::string, Value>& m, TreeUser use, void* ctx) {
  ValueDocument doc;
  use(doc.build(m), ctx);
}

void with_value_tree(std::span<const Value> rows, TreeUser use, void* ctx) {
  ValueDocument doc;
  use(doc.build(rows), ctx);
}

}  // namespace detail
}  // namespace gax_json
