// Typed JSON reading and writing for records.
//
// Every record of the system is read and written through the codecs declared here. The reader is
// strict and reports faults with stable texts and positions:
//
//   syntax            "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an object",
//                     "EOF while parsing a string", "expected value", "expected ident", "expected `,` or `]`",
//                     "expected `,` or `}`", "expected `:`", "key must be a string", "trailing characters",
//                     "trailing comma", "invalid number", "number out of range", "invalid escape",
//                     "invalid unicode code point", "lone leading surrogate in hex escape",
//                     "unexpected end of hex escape", "control character (\u0000-\u001F) found while parsing a
//                     string", "recursion limit exceeded"
//   types             "invalid type: {unexpected}, expected {expecting}"
//                     "invalid value: {unexpected}, expected {expecting}"
//                     "invalid length {n}, expected {expecting}"
//   records           "missing field `f`", "duplicate field `f`", "unknown field `f`, expected {list}"
//   enumerations      "unknown variant `v`, expected {list}"   list: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
//
// Unexpected renderings: "null", "boolean `true`", "integer `5`", "integer `-5`", "floating point `1.5`"
// (always with a fraction or exponent), "string \"a\\\"b\"", "sequence", "map".
// Expectations: "u8" "u16" "u32" "u64" "i8" "i16" "i32" "i64" "f32" "f64", "a boolean", "a string",
// "a sequence", "a map", "any valid JSON value", "struct Name", "struct Name with N elements" (array
// form), "internally tagged enum Name", "variant identifier", "unit", "string or map",
// "an RFC 3339 date and time string" (time stamps).
//
// Reading text, an error ends with " at line L column C": lines count from 1 and the column is the number
// of bytes consumed on that line (0 when none). Reading from a Value gives errors without position.
//
// Nesting: a container 128 levels deep cannot be read ("recursion limit exceeded" where it opens); the
// read fails there without looking further, unless a record skips that member, which is then scanned
// for its syntax only. Enumerations take "name", {"name": null}, and {"name": {}} in buffered content
// (inside internally tagged unions, and members declared buffered) or for statuses; a value of another
// kind gets "invalid type: {kind}, expected string or map".
//
// Writing: text that is not UTF-8 is written with U+FFFD in place of each malformed part, so that every
// written document reads back.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gax_json {

using Value = boost::json::value;

struct Error {
  std::string text;
  int line = 0;  // 0: no position (value input, or a fault found after the whole document was buffered)
  int column = 0;

  std::string message() const;  // text, plus " at line L column C" when line > 0
  // The message without any part of the document: for a peer's message, which may carry
  // credentials. A value or name the text quotes is left out (`quote_at`, `quote_size`), and a
  // codec's own text, which may quote the value, reads as "invalid value".
  std::string peer_message() const;

  // The part of `text` quoted from the document, if any.
  std::uint32_t quote_at = 0;
  std::uint32_t quote_size = 0;
  bool opaque = false;  // `text` is a codec's own and may quote the value

  // Where a text reader places the fault until line and column are known (reader internals).
  enum class Anchor : std::uint8_t {
    none,       // no position
    offset,     // after `offset` bytes of the text
    offset_ws,  // after `offset` bytes and any white space that follows them
    deferred,   // fault inside buffered content: placed by the enclosing container, none at the top
  };
  Anchor anchor = Anchor::none;
  std::uint32_t offset = 0;
};

class Node;
class Writer;

template <class T>
struct Codec;  // specialised per type

namespace detail {
void note_form_changed();  // see ExactFormScope below
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Parsed document nodes. A Node lives in the arena of the document being read and is valid only
// during the read call.
enum class Kind : std::uint8_t { null, boolean, uint64, int64, float64, string, array, object, fault };

class Node {
 public:
  static constexpr std::uint32_t kNoPos = 0xffffffffu;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_number() const { return kind_ == Kind::uint64 || kind_ == Kind::int64 || kind_ == Kind::float64; }

  bool as_bool() const { return u_.b; }
  std::uint64_t as_u64() const { return u_.u; }
  std::int64_t as_i64() const { return u_.i; }
  double as_f64() const { return u_.d; }
  // Any number as a double (the float reading of integers).
  double to_f64() const { return kind_ == Kind::uint64 ? double(u_.u) : kind_ == Kind::int64 ? double(u_.i) : u_.d; }
  std::string_view as_string() const { return {u_.s, size_}; }

  // Arrays: elements. Objects: members (a repeated key appears each time, in document order).
  std::size_t size() const { return size_; }
  const Node& element(std::size_t i) const { return u_.kids[i]; }
  std::span<const Node> elements() const { return {u_.kids, size_}; }
  const Node& key_node(std::size_t i) const { return u_.kids[2 * i]; }
  std::string_view key(std::size_t i) const { return u_.kids[2 * i].as_string(); }
  const Node& value(std::size_t i) const { return u_.kids[2 * i + 1]; }

  // A container whose text broke off: its complete children come first, then (objects) possibly a
  // key whose value never came, then the syntax fault, which a reader reports once it has dealt with
  // the children, as a streaming reader would.
  bool incomplete() const { return (flags_ & kIncomplete) != 0; }
  const Node* dangling_key() const { return (flags_ & kDanglingKey) ? &u_.kids[2 * size_] : nullptr; }
  Error syntax_error() const;
  // For an incomplete array whose elements all came: what closing the sequence right after them
  // reports (a reader that wants no more elements).
  Error end_of_sequence_error() const;

  // Byte offsets in the document text: before the first character and after the last one.
  bool has_position() const { return begin_ != kNoPos; }
  std::uint32_t begin() const { return begin_; }
  std::uint32_t end() const { return end_; }
  // Container nesting depth from the root (1 for a root container); 0 in value input.
  unsigned depth() const { return depth_; }

  // Construction (reader internals).
  static Node make_null(std::uint32_t b = kNoPos, std::uint32_t e = kNoPos) { return Node(Kind::null, b, e); }
  static Node make_bool(bool v, std::uint32_t b = kNoPos, std::uint32_t e = kNoPos) {
    Node n(Kind::boolean, b, e);
    n.u_.b = v;
    return n;
  }
  static Node make_u64(std::uint64_t v, std::uint32_t b = kNoPos, std::uint32_t e = kNoPos) {
    Node n(Kind::uint64, b, e);
    n.u_.u = v;
    return n;
  }
  static Node make_i64(std::int64_t v, std::uint32_t b = kNoPos, std::uint32_t e = kNoPos) {
    Node n(Kind::int64, b, e);
    n.u_.i = v;
    return n;
  }
  static Node make_f64(double v, std::uint32_t b = kNoPos, std::uint32_t e = kNoPos) {
    Node n(Kind::float64, b, e);
    n.u_.d = v;
    return n;
  }
  static Node make_string(std::string_view s, std::uint32_t b = kNoPos, std::uint32_t e = kNoPos) {
    Node n(Kind::string, b, e);
    n.u_.s = s.data();
    n.size_ = static_cast<std::uint32_t>(s.size());
    return n;
  }
  static Node make_container(Kind k, const Node* kids, std::uint32_t count, unsigned depth, std::uint32_t b = kNoPos,
                             std::uint32_t e = kNoPos) {
    Node n(k, b, e);
    n.u_.kids = kids;
    n.size_ = count;
    n.depth_ = static_cast<std::uint16_t>(depth > 0xffff ? 0xffff : depth);
    return n;
  }
  // kDeep: the subtree holds a container nested past the reader's limit.
  static constexpr std::uint8_t kIncomplete = 1, kDanglingKey = 2, kDeep = 4;
  // Complete, and nothing in it is nested too deeply: reading it as a generic value cannot fail.
  bool clean() const { return (flags_ & (kIncomplete | kDeep)) == 0; }
  void set_flags(std::uint8_t f) { flags_ = f; }
  std::uint8_t flags() const { return flags_; }
  const void* fault_data() const { return u_.s; }
  static Node make_fault(const void* data, std::uint32_t alt_offset, std::uint8_t alt_code) {
    Node n(Kind::fault, alt_offset, alt_offset);
    n.u_.s = static_cast<const char*>(data);
    n.flags_ = alt_code;
    return n;
  }

 private:
  Node(Kind k, std::uint32_t b, std::uint32_t e) : kind_(k), begin_(b), end_(e) { u_.u = 0; }
  Kind kind_;
  std::uint8_t flags_ = 0;
  std::uint16_t depth_ = 0;
  std::uint32_t begin_;
  std::uint32_t end_;
  std::uint32_t size_ = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* s;
    const Node* kids;
  } u_;
};

// ---------------------------------------------------------------------------------------------
// Streaming compact writer. Commas are placed automatically.
//
// A writer made by the library for to_value and canonical forms builds a node tree instead of text
// (detail::TreeBuilder); codecs write the same calls either way. out() is the text of a text writer.
namespace detail {
class TreeBuilder;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  std::string& out() { return out_; }
  // A writer made by the library for to_value and canonical forms: it builds a node tree, not text.
  bool builds_tree() const { return tree_ != nullptr; }

  void begin_object() {
    if (tree_) [[unlikely]]
      return tree_begin(Kind::object);
    sep();
    out_.push_back('{');
    comma_ = false;
  }
  void end_object() {
    if (tree_) [[unlikely]]
      return tree_end();
    out_.push_back('}');
    comma_ = true;
  }
  void begin_array() {
    if (tree_) [[unlikely]]
      return tree_begin(Kind::array);
    sep();
    out_.push_back('[');
    comma_ = false;
  }
  void end_array() {
    if (tree_) [[unlikely]]
      return tree_end();
    out_.push_back(']');
    comma_ = true;
  }
  void key(std::string_view k) {
    if (tree_) [[unlikely]]
      return tree_string(k);
    sep();
    write_escaped(out_, k);
    out_.push_back(':');
    comma_ = false;
  }
  // key(k) for a key whose written form (quoted, escaped, with its ':') is already at hand.
  void written_key(std::string_view k, std::string_view written) {
    if (tree_) [[unlikely]]
      return tree_string(k);
    sep();
    out_.append(written);
    comma_ = false;
  }
  void null() {
    if (tree_) [[unlikely]]
      return tree_null();
    sep();
    out_.append("null");
    comma_ = true;
  }
  void boolean(bool v) {
    if (tree_) [[unlikely]]
      return tree_bool(v);
    sep();
    out_.append(v ? "true" : "false");
    comma_ = true;
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // shortest round-trip form; non-finite -> null
  void f32(float v);
  void string(std::string_view s) {
    if (tree_) [[unlikely]]
      return tree_string(s);
    sep();
    write_escaped(out_, s);
    comma_ = true;
  }
  void value(const Value& v);  // generic value, object keys sorted
  // Pre-rendered JSON text inserted as one value.
  void raw(std::string_view json);

  static void write_escaped(std::string& out, std::string_view s);
  // The bytes write_escaped appends for `s`, its quotes included: room made for a text up front, so
  // that writing it never moves what is already written to a larger block.
  static std::size_t escaped_size(std::string_view s);

 private:
  friend class detail::TreeBuilder;
  Writer(std::string& scratch, detail::TreeBuilder* tree) : out_(scratch), tree_(tree) {}

  void sep() {
    if (comma_) out_.push_back(',');
  }
  void tree_begin(Kind k);
  void tree_end();
  void tree_string(std::string_view s);
  void tree_null();
  void tree_bool(bool v);

  std::string& out_;
  detail::TreeBuilder* tree_ = nullptr;
  bool comma_ = false;
};

// ---------------------------------------------------------------------------------------------
// Error helpers for codecs (they place the fault as the text reader does).
// The one place an error gets its position: `anchor` and `offset` in text input, none in value input
// or buffered content.
Error error_at(const Node& n, std::string text, Error::Anchor anchor, std::uint32_t offset);
std::string describe(const Node& n);                                 // "integer `5`", "map", ...
std::string one_of(std::span<const std::string_view> names);         // "`a`", "`a` or `b`", "one of `a`, `b`"
Error invalid_type(const Node& found, std::string_view expecting);   // after a scalar, before a container
Error invalid_value(const Node& found, std::string_view expecting);  // after the node
Error invalid_length(const Node& at, std::size_t n, std::string_view expecting);  // after the node
Error custom_error(const Node& at, std::string text);                             // after the node
Error error_after(const Node& at, std::string text);                              // after the node
Error error_after_key(const Node& key, std::string text);  // after a member's key and the white space after it
Error unknown_variant(const Node& at, std::string_view variant, std::span<const std::string_view> names);
// Non-null when entering this container would go past the nesting limit.
// The nesting limit of the reader (detail::kMaxDepth), for the inline check.
inline constexpr unsigned kEnterCheckedDepth = 128;
std::optional<Error> enter_deep(const Node& container);
inline std::optional<Error> enter(const Node& container) {
  // Containers above the nesting limit (128 levels) settle every call here, without a call.
  if (container.depth() < kEnterCheckedDepth) [[likely]]
    return std::nullopt;
  return enter_deep(container);
}
// A fault from buffered content inside `child` is placed after `child` by its container.
Error placed_in(Error e, const Node& child);

// Reading mode of the current thread: inside an internally tagged object, content is read as buffered
// content (no positions; an enumeration accepts {} for its unit value, ...).
bool reading_buffered();
class BufferedScope {
 public:
  BufferedScope();
  ~BufferedScope();
  BufferedScope(const BufferedScope&) = delete;
  BufferedScope& operator=(const BufferedScope&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Built-in codecs.
#define GAX_JSON_SCALAR_CODEC(T)                        \
  template <>                                           \
  struct Codec<T> {                                     \
    static std::expected<T, Error> read(const Node& n); \
    static void write(Writer& w, const T& v);           \
    static std::string_view expecting();                \
  };

GAX_JSON_SCALAR_CODEC(bool)
GAX_JSON_SCALAR_CODEC(signed char)
GAX_JSON_SCALAR_CODEC(short)
GAX_JSON_SCALAR_CODEC(int)
GAX_JSON_SCALAR_CODEC(long)
GAX_JSON_SCALAR_CODEC(long long)
GAX_JSON_SCALAR_CODEC(unsigned char)
GAX_JSON_SCALAR_CODEC(unsigned short)
GAX_JSON_SCALAR_CODEC(unsigned int)
GAX_JSON_SCALAR_CODEC(unsigned long)
GAX_JSON_SCALAR_CODEC(unsigned long long)
GAX_JSON_SCALAR_CODEC(double)
GAX_JSON_SCALAR_CODEC(float)
GAX_JSON_SCALAR_CODEC(std::string)
GAX_JSON_SCALAR_CODEC(Value)
// gax_base::Timestamp (nanoseconds counted in 128 bits): RFC 3339 text ("Z", fraction of 0/3/6/9
// digits); any offset read and converted.
using TimeCodecType = std::chrono::sys_time<std::chrono::duration<__int128, std::nano>>;
GAX_JSON_SCALAR_CODEC(TimeCodecType)
#undef GAX_JSON_SCALAR_CODEC

template <class T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, Error> read(const Node& n) {
    if (n.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static std::string_view expecting() { return Codec<T>::expecting(); }
};

namespace detail {
// The first min(n, 8) bytes at p as a little-endian word, zeros above; no byte past p + n is read.
// (Register loads only: a copy through memory here stalls the load that follows it.)
inline std::uint64_t load_upto8(const char* p, std::size_t n) {
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)));
  }
  if (n >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    return a | (static_cast<std::uint64_t>(b) << (8 * (n - 2)));
  }
  return n ? static_cast<unsigned char>(p[0]) : 0;
}

// The member order found for recent objects, by the first eight bytes of their keys (big-endian):
// the objects of one record type come with the same keys each time. Kept only where those bytes
// tell all keys apart, so that they alone decide the order.
struct KeyOrderMemo {
  static constexpr std::size_t kMembers = 32;
  std::uint32_t n = 0;
  std::uint64_t prefixes[kMembers];
  std::uint8_t order[kMembers];
};

// Sixteen memos, each made when first taken: a thread that meets few kinds of object allocates and
// touches few of them, and the module's block of thread-locals, which every thread zeroes in full
// when it first uses one, stays small. Each user keeps its own, per thread.
class KeyOrderMemos {
 public:
  KeyOrderMemos() = default;
  KeyOrderMemos(const KeyOrderMemos&) = delete;
  KeyOrderMemos& operator=(const KeyOrderMemos&) = delete;
  ~KeyOrderMemos() {
    for (KeyOrderMemo* m : slots_) delete m;
  }
  // The memo for objects of `n` members with these first and last key prefixes.
  KeyOrderMemo& slot(std::size_t n, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t h = (first ^ (last * 0x9E3779B97F4A7C15ull) ^ n) * 0xC2B2AE3D27D4EB4Full;
    KeyOrderMemo*& m = slots_[h >> 60];
    if (m == nullptr) [[unlikely]]
      m = new KeyOrderMemo();
    return *m;
  }

 private:
  KeyOrderMemo* slots_[16] = {};
};

// Byte order of texts (std::string_view's order, without a library call for short keys).
inline bool bytes_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Equality of texts, without a library call for short ones.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  return load_upto8(a.data() + i, n - i) == load_upto8(b.data() + i, n - i);
}

// Codec<Value>::read, built straight into `out` (a map's node, a record's member) instead of
// being moved there; on an error `out` holds some part of the value and is to be dropped.
std::optional<Error> read_value_into(const Node& n, Value& out);

template <class Seq, class Add>
std::expected<Seq, Error> read_sequence(const Node& n, Add add) {
  if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence"));
  if (auto e = enter(n)) return std::unexpected(std::move(*e));
  Seq out;
  if constexpr (requires { out.reserve(n.size()); }) out.reserve(n.size());
  for (const Node& el : n.elements()) {
    auto r = add(out, el);
    if (!r) return std::unexpected(placed_in(std::move(r.error()), el));
  }
  if (n.incomplete()) return std::unexpected(n.syntax_error());
  return out;
}

template <class M>
std::expected<M, Error> read_map(const Node& n) {
  if (!n.is_object()) return std::unexpected(invalid_type(n, "a map"));
  if (auto e = enter(n)) return std::unexpected(std::move(*e));
  M out;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const Node& v = n.value(i);
    if constexpr (std::is_same_v<typename M::mapped_type, Value> && requires(std::string_view k) {
                    out.rbegin();
                    out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(k),
                                     std::forward_as_tuple());
                  }) {
      // Keys in order (the usual case) get their node first and the value is built in it.
      const std::string_view k = n.key(i);
      if (out.empty() || bytes_less(out.rbegin()->first, k)) {
        auto at =
            out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple());
        if (auto e = read_value_into(v, at->second)) return std::unexpected(placed_in(std::move(*e), v));
        continue;
      }
    }
    auto r = Codec<typename M::mapped_type>::read(v);
    if (!r) return std::unexpected(placed_in(std::move(r.error()), v));
    // A repeated key keeps its last value; keys that come in order go in at the end.
    const std::string_view k = n.key(i);
    if constexpr (requires {
                    out.emplace_hint(out.end(), k, std::move(*r));
                    out.rbegin();
                  }) {
      if (out.empty() || bytes_less(out.rbegin()->first, k)) {
        out.emplace_hint(out.end(), k, std::move(*r));
        continue;
      }
    }
    out.insert_or_assign(std::string(k), std::move(*r));
  }
  if (n.incomplete()) return std::unexpected(n.syntax_error());
  return out;
}

template <class M>
void write_map(Writer& w, const M& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    Codec<typename M::mapped_type>::write(w, v);
  }
  w.end_object();
}
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, Error> read(const Node& n) {
    return detail::read_sequence<std::vector<T>>(
        n, [](std::vector<T>& out, const Node& el) -> std::expected<void, Error> {
          if constexpr (std::is_same_v<T, std::string>) {
            // Texts go straight into their element (Codec<std::string>::read's check and error).
            if (!el.is_string()) return std::unexpected(invalid_type(el, Codec<std::string>::expecting()));
            out.emplace_back(el.as_string());
            return {};
          }
          auto r = Codec<T>::read(el);
          if (!r) return std::unexpected(std::move(r.error()));
          out.push_back(std::move(*r));
          return {};
        });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
  static std::string_view expecting() { return "a sequence"; }
};

template <>
struct Codec<std::set<std::string>> {
  static std::expected<std::set<std::string>, Error> read(const Node& n) {
    return detail::read_sequence<std::set<std::string>>(
        n, [](std::set<std::string>& out, const Node& el) -> std::expected<void, Error> {
          auto r = Codec<std::string>::read(el);
          if (!r) return std::unexpected(std::move(r.error()));
          // Written back sorted and without repeats.
          if (!out.empty() && !(*out.rbegin() < *r)) detail::note_form_changed();
          out.insert(std::move(*r));
          return {};
        });
  }
  static void write(Writer& w, const std::set<std::string>& v) {
    w.begin_array();
    for (const auto& x : v) w.string(x);
    w.end_array();
  }
  static std::string_view expecting() { return "a sequence"; }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, Error> read(const Node& n) {
    return detail::read_map<std::map<std::string, T>>(n);
  }
  static void write(Writer& w, const std::map<std::string, T>& m) { detail::write_map(w, m); }
  static std::string_view expecting() { return "a map"; }
};

template <class T>
struct Codec<std::unordered_map<std::string, T>> {
  static std::expected<std::unordered_map<std::string, T>, Error> read(const Node& n) {
    return detail::read_map<std::unordered_map<std::string, T>>(n);
  }
  static void write(Writer& w, const std::unordered_map<std::string, T>& m) { detail::write_map(w, m); }
  static std::string_view expecting() { return "a map"; }
};

// ---------------------------------------------------------------------------------------------
// Declares the codec of a record, enumeration or tagged union defined with the macros of record.hpp.
#define GAX_JSON_DECLARE(T)                                                   \
  template <>                                                                 \
  struct gax_json::Codec<T> {                                                 \
    static std::expected<T, gax_json::Error> read(const gax_json::Node& n);   \
    static void write(gax_json::Writer& w, const T& v);                       \
    static std::string_view expecting();                                      \
    /* records: members only, for a tagged union that writes its tag first */ \
    static void write_members(gax_json::Writer& w, const T& v);               \
  };

namespace detail {
using RootReader = std::optional<Error> (*)(const Node& root, void* ctx);
std::optional<Error> read_text(std::string_view text, RootReader reader, void* ctx);
std::optional<Error> read_value(const Value& value, RootReader reader, void* ctx);
// Type-erased writing of one value, for the non-template machinery that builds node trees.
using WriteFn = void (*)(Writer& w, const void* v);
template <class T>
void write_any(Writer& w, const void* v) {
  Codec<T>::write(w, *static_cast<const T*>(v));
}
Value value_of_written(WriteFn write, const void* v);

// Builds the node tree of what `write` writes, with strings copied and objects normalised as
// to_value does (members in byte order of their keys, of a repeated key the last), and hands its
// root to `use`. No positions; valid only during the call.
using TreeUser = void (*)(const Node& root, void* ctx);
void with_written_tree(WriteFn write, const void* v, TreeUser use, void* ctx);
// The node tree of generic values (members in stored order, strings not copied): a value, an
// object, a map as an object in key order, a list as an array.
void with_value_tree(const Value& v, TreeUser use, void* ctx);
void with_value_tree(const boost::json::object& o, TreeUser use, void* ctx);
void with_value_tree(const std::map<std::string, Value>& m, TreeUser use, void* ctx);
void with_value_tree(std::span<const Value> rows, TreeUser use, void* ctx);

// Reading in exact form: a reader that takes in something it will not write back as it came (a
// member it ignores or renames, a default it fills in, a null it drops, a time stamp or number it
// writes in another form, the array form of a record, ...) says so here. Between the calls of
// ExactFormScope the flag stays down only while every value read so far writes back to the same
// JSON value (the same canonical bytes) as the text it came from.
void note_form_changed();
class ExactFormScope {
 public:
  ExactFormScope();
  ~ExactFormScope();
  ExactFormScope(const ExactFormScope&) = delete;
  ExactFormScope& operator=(const ExactFormScope&) = delete;
  bool form_changed() const;

 private:
  bool saved_;
};

// read_text, and then, where the read succeeded and kept the exact form, `on_exact` with the root
// of the parsed text while it is alive.
std::optional<Error> read_text_exact(std::string_view text, RootReader reader, void* ctx, TreeUser on_exact,
                                     void* exact_ctx);

template <class T>
std::optional<Error> read_root(const Node& root, void* ctx) {
  auto r = Codec<T>::read(root);
  if (!r) return std::move(r.error());
  static_cast<std::optional<T>*>(ctx)->emplace(std::move(*r));
  return std::nullopt;
}
}  // namespace detail

// Types whose reading is audited for exact form (every codec inside them notes where it changes the
// form, see detail::note_form_changed): a type is added here, beside its declaration, once every
// codec it holds is one of this library's (records, enumerations and tagged unions of the macros,
// the built-in codecs). Hand-written codecs say nothing, so a type that holds one stays out.
template <class T>
inline constexpr bool exact_form_v = false;
template <>
inline constexpr bool exact_form_v<Value> = true;

// Reads one whole document; white space around it is allowed, anything else -> "trailing characters".
template <class T>
std::expected<T, Error> from_str(std::string_view text) {
  std::optional<T> out;
  if (auto err = detail::read_text(text, &detail::read_root<T>, &out)) return std::unexpected(std::move(*err));
  return std::move(*out);
}

// Same rules over a generic value; errors carry no position.
template <class T>
std::expected<T, Error> from_value(const Value& v) {
  std::optional<T> out;
  if (auto err = detail::read_value(v, &detail::read_root<T>, &out)) return std::unexpected(std::move(*err));
  return std::move(*out);
}

template <class T>
void write_to(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

// Compact text; records in declared field order.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  write_to(out, v);
  return out;
}

// Compact text (as to_string writes it) laid out for a file people read: one member or element a
// line, two spaces a level, ": " after keys, empty {} and [] kept whole, no final newline. Strings
// pass through as they are, escapes included.
std::string pretty(std::string_view compact);

// The value the record passes through: objects with their keys in byte order (of a key written twice
// the last one stays), numbers as the reader would read them back (a float stays a float, non-finite
// ones included), strings as they are.
template <class T, class V = Value>
V to_value(const T& v) {
  return detail::value_of_written(&detail::write_any<T>, &v);
}

}  // namespace gax_json
