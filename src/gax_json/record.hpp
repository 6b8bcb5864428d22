// Codec definitions for records, enumerations and internally tagged unions. Include only in the
// .cpp file that defines the codecs; use the macros at global scope, after GAX_JSON_DECLARE(T)
// (usually in the type's header).
//
//   GAX_JSON_RECORD(ns::Type, "Type",
//       gax_json::field("id", &ns::Type::id).default_with(+[] { return gax_base::short_id(); }),
//       gax_json::field("tags", &ns::Type::tags).defaulted().skip_if(+[](const std::vector<std::string>& v) { return
//       v.empty(); }), gax_json::field("note", &ns::Type::note),            // std::optional: missing or null ->
//       nullopt, omitted when absent gax_json::deny_unknown_fields)                        // optional, anywhere in the
//       list
//     (gax_json::count_extra_elements, also optional: an over-long array form gets the invalid-length error)
//
//   GAX_JSON_ENUM(ns::Color, "Color", (ns::Color::dark_red, "dark_red"), (ns::Color::blue, "blue"))
//   GAX_JSON_STATUS_ENUM(...)   the same, and {"name": {}} reads as the value as {"name": null} does
//
//   GAX_JSON_TAGGED(ns::Shape, "Shape", "type", (ns::Circle, "circle"), (ns::Square, "square"))
//     ns::Shape = std::variant<ns::Circle, ns::Square>; each alternative is a record (one with no
//     fields stands for a bare tag). Written as {"type":"circle", ...members of the record}.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_json {

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Record fields.
template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  static constexpr bool optional = detail::is_optional<M>::value;
  enum class Missing : std::uint8_t { required, defaulted, generated };

  std::string_view key;
  M T::*member;
  Missing missing = optional ? Missing::defaulted : Missing::required;
  bool null_on_write = false;
  bool buffered = false;
  std::array<std::string_view, 4> aliases{};
  std::uint8_t alias_count = 0;
  void (*gen_raw)() = nullptr;
  M (*gen_call)(void (*)()) = nullptr;
  void (*skip_raw)() = nullptr;
  bool (*skip_call)(void (*)(), const M&) = nullptr;

  // Missing -> the member's value in a default-constructed record.
  Field defaulted() const {
    Field f = *this;
    f.missing = Missing::defaulted;
    return f;
  }
  // Missing -> a value drawn from `fn` at each read.
  template <class R>
  Field default_with(R (*fn)()) const {
    Field f = *this;
    f.missing = Missing::generated;
    f.gen_raw = reinterpret_cast<void (*)()>(fn);
    f.gen_call = [](void (*g)()) -> M { return M(reinterpret_cast<R (*)()>(g)()); };
    return f;
  }
  // An absent optional is written as null instead of being left out.
  Field write_null() const {
    Field f = *this;
    f.null_on_write = true;
    return f;
  }
  // Left out on write when the predicate holds.
  template <class P>
  Field skip_if(bool (*pred)(P)) const {
    Field f = *this;
    f.skip_raw = reinterpret_cast<void (*)()>(pred);
    f.skip_call = [](void (*p)(), const M& v) -> bool { return reinterpret_cast<bool (*)(P)>(p)(v); };
    return f;
  }
  // The value is read as content buffered inside this record: enumerations in it take {} for null,
  // and its faults (after its own syntax and nesting faults) are placed after the value.
  Field buffered_content() const {
    Field f = *this;
    f.buffered = true;
    return f;
  }
  // Another key accepted on read.
  Field alias(std::string_view other) const {
    Field f = *this;
    if (f.alias_count < f.aliases.size()) f.aliases[f.alias_count++] = other;
    return f;
  }
};

template <class T, class M>
Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

struct DenyUnknownFields {};
inline constexpr DenyUnknownFields deny_unknown_fields{};

// The array form refuses more elements than the record has fields with "invalid length {n},
// expected struct Name with N elements", counting every element, in every input.
struct CountExtraElements {};
inline constexpr CountExtraElements count_extra_elements{};

namespace detail {

// The value `make` returns, made once and never destroyed: a record's declaration is read by
// threads that may still run while the process's static objects are destroyed at exit. One per
// `make` type (each declaration's own lambda).
template <class F>
const auto& kept(F make) {
  using V = decltype(make());
  alignas(V) static unsigned char storage[sizeof(V)];
  static const V& value = *::new (static_cast<void*>(storage)) V(make());
  return value;
}

Error missing_field(const Node& obj, std::string_view name);
Error duplicate_field(const Node& key, std::string_view name);
Error unknown_field(const Node& key, std::string_view name, std::span<const std::string_view> expected);
Error too_many_elements(const Node& arr, std::size_t expected_count);

// A record's field with its member type erased: where the member lies in the record and how to
// read, write and fill it. The operations are instantiated once per member type, not per record
// or field, and the record reader and writer are ordinary functions (record.cpp).
using ErasedFn = void (*)();
struct FieldInfo {
  enum class Missing : std::uint8_t { required, defaulted, generated };
  std::string_view key;
  std::array<std::string_view, 4> aliases{};
  std::uint8_t alias_count = 0;
  Missing missing = Missing::required;
  bool null_on_write = false;
  bool buffered = false;
  std::size_t offset = 0;
  std::optional<Error> (*read)(void* member, const Node& v) = nullptr;
  void (*write)(Writer& w, const void* member) = nullptr;
  bool (*absent)(const void* member) = nullptr;  // optionals: holds no value
  void (*generate)(void* member, ErasedFn call, ErasedFn raw) = nullptr;
  ErasedFn gen_call = nullptr;
  ErasedFn gen_raw = nullptr;
  bool (*skip)(const void* member, ErasedFn call, ErasedFn raw) = nullptr;
  ErasedFn skip_call = nullptr;
  ErasedFn skip_raw = nullptr;
};

template <class M>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class M>
std::optional<Error> read_member(void* member, const Node& v) {
  if constexpr (is_optional_v<M>) {
    // As Codec<std::optional<T>> reads it, the value moved into the member once (not into an
    // optional of its own first).
    auto& m = *static_cast<M*>(member);
    if (v.is_null()) {
      m.reset();
      return std::nullopt;
    }
    auto r = Codec<typename M::value_type>::read(v);
    if (!r) return placed_in(std::move(r.error()), v);
    m.emplace(std::move(*r));
    return std::nullopt;
  } else {
    auto r = Codec<M>::read(v);
    if (!r) return placed_in(std::move(r.error()), v);
    *static_cast<M*>(member) = std::move(*r);
    return std::nullopt;
  }
}
// Text fields are read straight into their member, without a temporary to move.
template <>
inline std::optional<Error> read_member<std::string>(void* member, const Node& v) {
  if (!v.is_string()) return placed_in(invalid_type(v, Codec<std::string>::expecting()), v);
  static_cast<std::string*>(member)->assign(v.as_string());
  return std::nullopt;
}

template <>
inline std::optional<Error> read_member<std::optional<std::string>>(void* member, const Node& v) {
  auto& m = *static_cast<std::optional<std::string>*>(member);
  if (v.is_null()) {
    m.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return placed_in(invalid_type(v, Codec<std::string>::expecting()), v);
  m.emplace(v.as_string());
  return std::nullopt;
}
// Generic values are built in their member (a record read with an error is dropped whole).
template <>
inline std::optional<Error> read_member<Value>(void* member, const Node& v) {
  if (auto e = read_value_into(v, *static_cast<Value*>(member))) return placed_in(std::move(*e), v);
  return std::nullopt;
}
template <>
inline std::optional<Error> read_member<std::optional<Value>>(void* member, const Node& v) {
  auto& m = *static_cast<std::optional<Value>*>(member);
  if (v.is_null()) {
    m.reset();
    return std::nullopt;
  }
  if (auto e = read_value_into(v, m.emplace())) return placed_in(std::move(*e), v);
  return std::nullopt;
}

template <class M>
void write_member(Writer& w, const void* member) {
  Codec<M>::write(w, *static_cast<const M*>(member));
}
template <class M>
bool absent_member(const void* member) {
  return !static_cast<const M*>(member)->has_value();
}
template <class M>
void generate_member(void* member, ErasedFn call, ErasedFn raw) {
  *static_cast<M*>(member) = reinterpret_cast<M (*)(ErasedFn)>(call)(raw);
}
template <class M>
bool skip_member(const void* member, ErasedFn call, ErasedFn raw) {
  return reinterpret_cast<bool (*)(ErasedFn, const M&)>(call)(raw, *static_cast<const M*>(member));
}

// The reader and writer of records, over erased fields.
class RecordCore {
 public:
  RecordCore(std::string_view name, bool deny, std::vector<FieldInfo> fields, bool count_extra = false);
  std::string_view expecting() const { return expecting_; }
  // Reads an object or array into `obj`, a default-constructed record.
  std::optional<Error> read(const Node& n, void* obj) const;
  void write_members(Writer& w, const void* obj) const;

 private:
  struct FieldKey {
    std::string_view key;
    std::uint16_t index;
    bool alias = false;
  };
  class Seen;
  std::expected<int, Error> match_key(const Node& key, Seen& seen, std::size_t& hint) const;
  std::optional<Error> read_object(const Node& n, char* obj) const;
  std::optional<Error> read_array(const Node& n, char* obj) const;
  bool fill_missing(const FieldInfo& f, char* obj) const;
  static std::optional<Error> read_field(const FieldInfo& f, char* obj, const Node& v);
  // Whether a field read from `v` writes back as it came (exact form, see json.hpp).
  static void check_written_back(const FieldInfo& f, const char* obj, const Node& v);
  static bool written_when_missing(const FieldInfo& f, const char* obj);

  std::string expecting_;
  std::string expecting_seq_;
  bool deny_;
  bool count_extra_;
  std::vector<FieldInfo> fields_;
  std::vector<FieldKey> keys_;
  std::vector<std::string_view> names_;
  // Each field's key as written, quoted and escaped, with its ':' (fields_' order): a record is
  // written far more often than it is declared.
  std::vector<std::string> written_keys_;
};

template <class T>
class RecordSpec {
 public:
  RecordSpec(std::string_view name, bool deny, std::vector<FieldInfo> fields, bool count_extra = false)
      : core_(name, deny, std::move(fields), count_extra) {}

  std::string_view expecting() const { return core_.expecting(); }

  std::expected<T, Error> read(const Node& n) const {
    if (!n.is_object() && !n.is_array()) return std::unexpected(invalid_type(n, core_.expecting()));
    // Read in place: a large record is not moved on its way out.
    std::expected<T, Error> out(std::in_place);
    if (auto e = core_.read(n, &*out)) out = std::unexpected(std::move(*e));
    return out;
  }
  // The same into `out`, a default-constructed record (left partly read on an error).
  std::optional<Error> read_into(const Node& n, T& out) const {
    if (!n.is_object() && !n.is_array()) return invalid_type(n, core_.expecting());
    return core_.read(n, &out);
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    core_.write_members(w, &v);
    w.end_object();
  }

  void write_members(Writer& w, const T& v) const { core_.write_members(w, &v); }

 private:
  RecordCore core_;
};

template <class T>
struct RecordHolder;

template <class M>
inline constexpr bool is_vector_v = false;
template <class R, class A>
inline constexpr bool is_vector_v<std::vector<R, A>> = true;

// A list of records whose reader is at hand (defined in this translation unit): each element read
// straight into its place in the list, as read_member<M> reads it through Codec<M> (the same
// checks, errors and their places), without a record moved on its way in.
template <class M>
std::optional<Error> read_record_list(void* member, const Node& v) {
  const auto& spec = RecordHolder<typename M::value_type>::spec();
  auto r = read_sequence<M>(v, [&spec](M& out, const Node& el) -> std::expected<void, Error> {
    if (auto e = spec.read_into(el, out.emplace_back())) return std::unexpected(std::move(*e));
    return {};
  });
  if (!r) return placed_in(std::move(r.error()), v);
  *static_cast<M*>(member) = std::move(*r);
  return std::nullopt;
}

template <class T, class M>
void add_field(std::vector<FieldInfo>& out, const T& probe, const Field<T, M>& f) {
  FieldInfo i;
  i.key = f.key;
  i.aliases = f.aliases;
  i.alias_count = f.alias_count;
  i.missing = static_cast<FieldInfo::Missing>(f.missing);
  i.null_on_write = f.null_on_write;
  i.buffered = f.buffered;
  i.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*(f.member))) -
                                      reinterpret_cast<const char*>(&probe));
  if constexpr (is_vector_v<M>) {
    // A record type defined in this file: its reader is at hand (add_field runs only where the
    // record holding the field is defined, so the choice is the same wherever the field is read).
    if constexpr (requires { RecordHolder<typename M::value_type>::spec(); })
      i.read = &read_record_list<M>;
    else
      i.read = &read_member<M>;
  } else {
    i.read = &read_member<M>;
  }
  i.write = &write_member<M>;
  if constexpr (Field<T, M>::optional) i.absent = &absent_member<M>;
  if (f.gen_call) {
    i.generate = &generate_member<M>;
    i.gen_call = reinterpret_cast<ErasedFn>(f.gen_call);
    i.gen_raw = f.gen_raw;
  }
  if (f.skip_call) {
    i.skip = &skip_member<M>;
    i.skip_call = reinterpret_cast<ErasedFn>(f.skip_call);
    i.skip_raw = f.skip_raw;
  }
  out.push_back(i);
}
template <class T>
void add_field(std::vector<FieldInfo>&, const T&, DenyUnknownFields) {}
template <class T>
void add_field(std::vector<FieldInfo>&, const T&, CountExtraElements) {}

template <class T, class... A>
RecordSpec<T> make_record(std::string_view name, const A&... args) {
  constexpr bool deny = (std::is_same_v<A, DenyUnknownFields> || ...);
  constexpr bool count_extra = (std::is_same_v<A, CountExtraElements> || ...);
  std::vector<FieldInfo> fields;
  fields.reserve(sizeof...(A));
  const T probe{};  // the members' places, measured once
  (add_field(fields, probe, args), ...);
  (void)probe;  // a record without fields
  return RecordSpec<T>(name, deny, std::move(fields), count_extra);
}

// Enumerations.
template <class T>
struct EnumEntry {
  T value;
  std::string_view name;
};

// `empty_object_unit`: {"name": {}} reads like {"name": null} in every input, not only in buffered content.
std::expected<std::size_t, Error> read_enum_index(const Node& n, std::span<const std::string_view> names,
                                                  bool empty_object_unit);

template <class T, std::size_t N>
class EnumSpec {
 public:
  explicit EnumSpec(const EnumEntry<T> (&entries)[N], bool empty_object_unit = false)
      : empty_object_unit_(empty_object_unit) {
    for (std::size_t i = 0; i < N; ++i) {
      values_[i] = entries[i].value;
      names_[i] = entries[i].name;
      for (std::size_t j = 0; j < i; ++j) renamed_[i] = renamed_[i] || values_[j] == values_[i];
    }
  }
  std::expected<T, Error> read(const Node& n) const {
    auto i = read_enum_index(n, names_, empty_object_unit_);
    if (!i) return std::unexpected(std::move(i.error()));
    if (renamed_[*i]) note_form_changed();  // another name of a value: written under its first
    return values_[*i];
  }
  std::string_view name_of(T v) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values_[i] == v) return names_[i];
    return {};
  }
  void write(Writer& w, T v) const { w.string(name_of(v)); }

 private:
  std::array<T, N> values_{};
  std::array<std::string_view, N> names_{};
  std::array<bool, N> renamed_{};
  bool empty_object_unit_;
};

template <class T>
struct EnumHolder;

// Internally tagged unions.
template <class Alt>
struct TagEntry {
  using type = Alt;
  std::string_view tag;
};

// Finds the tag of a tagged object and the members that remain for the alternative.
struct TaggedParts {
  TaggedParts() = default;
  TaggedParts(const TaggedParts&) = delete;  // content may point into small
  TaggedParts& operator=(const TaggedParts&) = delete;
  std::size_t alternative = 0;
  Node content = Node::make_null();
  // The remaining members: in `small` for the few of a usual object, else in `storage`.
  static constexpr std::size_t kSmall = 16;
  alignas(Node) unsigned char small[kSmall * sizeof(Node)];
  std::vector<Node> storage;
};
std::expected<void, Error> split_tagged(const Node& n, std::string_view tag_key, std::string_view expecting,
                                        std::span<const std::string_view> tags, TaggedParts& parts);
Error deferred_to(Error e, const Node& n);

template <class V, class... E>
class TaggedSpec {
 public:
  static constexpr std::size_t N = sizeof...(E);
  TaggedSpec(std::string_view tag_key, std::string_view expecting, E... entries)
      : tag_key_(tag_key), expecting_(expecting), entries_(entries...), tags_{entries.tag...} {}

  std::string_view expecting() const { return expecting_; }

  std::expected<V, Error> read(const Node& n) const {
    TaggedParts parts;
    if (auto ok = split_tagged(n, tag_key_, expecting_, tags_, parts); !ok)
      return std::unexpected(std::move(ok.error()));
    std::expected<V, Error> out = std::unexpected(Error{});
    {
      BufferedScope scope;
      read_alt(parts.alternative, parts.content, out, std::make_index_sequence<N>{});
    }
    if (!out) return std::unexpected(deferred_to(std::move(out.error()), n));
    // A tag that another tag of the same alternative precedes is written as that one.
    const std::string_view written = std::visit(
        [&](const auto& alt) { return tag_of<std::decay_t<decltype(alt)>>(std::make_index_sequence<N>{}); }, *out);
    if (written != tags_[parts.alternative]) note_form_changed();
    return out;
  }

  void write(Writer& w, const V& v) const {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          w.begin_object();
          w.key(tag_key_);
          w.string(tag_of<A>(std::make_index_sequence<N>{}));
          Codec<A>::write_members(w, alt);
          w.end_object();
        },
        v);
  }

 private:
  template <std::size_t... I>
  void read_alt(std::size_t which, const Node& content, std::expected<V, Error>& out, std::index_sequence<I...>) const {
    (void)((which == I ? (read_one<I>(content, out), true) : false) || ...);
  }
  template <std::size_t I>
  void read_one(const Node& content, std::expected<V, Error>& out) const {
    using A = typename std::tuple_element_t<I, std::tuple<E...>>::type;
    auto r = Codec<A>::read(content);
    if (r)
      out = V(std::in_place_type<A>, std::move(*r));
    else
      out = std::unexpected(std::move(r.error()));
  }
  template <class A, std::size_t... I>
  std::string_view tag_of(std::index_sequence<I...>) const {
    std::string_view t;
    (void)((std::is_same_v<typename std::tuple_element_t<I, std::tuple<E...>>::type, A>
                ? (t = std::get<I>(entries_).tag, true)
                : false) ||
           ...);
    return t;
  }

  std::string_view tag_key_;
  std::string_view expecting_;
  std::tuple<E...> entries_;
  std::array<std::string_view, N> tags_;
};

template <class V, class... E>
TaggedSpec<V, E...> make_tagged(std::string_view tag_key, std::string_view expecting, E... entries) {
  return TaggedSpec<V, E...>(tag_key, expecting, entries...);
}

template <class T>
struct TaggedHolder;

}  // namespace detail
}  // namespace gax_json

// Applies a macro to each parenthesised argument.
#define GAX_JSON_PARENS ()
#define GAX_JSON_EXPAND(...) GAX_JSON_EXPAND4(GAX_JSON_EXPAND4(GAX_JSON_EXPAND4(GAX_JSON_EXPAND4(__VA_ARGS__))))
#define GAX_JSON_EXPAND4(...) GAX_JSON_EXPAND3(GAX_JSON_EXPAND3(GAX_JSON_EXPAND3(GAX_JSON_EXPAND3(__VA_ARGS__))))
#define GAX_JSON_EXPAND3(...) GAX_JSON_EXPAND2(GAX_JSON_EXPAND2(GAX_JSON_EXPAND2(GAX_JSON_EXPAND2(__VA_ARGS__))))
#define GAX_JSON_EXPAND2(...) GAX_JSON_EXPAND1(GAX_JSON_EXPAND1(GAX_JSON_EXPAND1(GAX_JSON_EXPAND1(__VA_ARGS__))))
#define GAX_JSON_EXPAND1(...) __VA_ARGS__
#define GAX_JSON_FOR_EACH(macro, ...) __VA_OPT__(GAX_JSON_EXPAND(GAX_JSON_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define GAX_JSON_FOR_EACH_HELPER(macro, a1, ...) \
  macro a1 __VA_OPT__(GAX_JSON_FOR_EACH_AGAIN GAX_JSON_PARENS(macro, __VA_ARGS__))
#define GAX_JSON_FOR_EACH_AGAIN() GAX_JSON_FOR_EACH_HELPER

#define GAX_JSON_RECORD(T, NAME, ...)                                                                               \
  template <>                                                                                                       \
  struct gax_json::detail::RecordHolder<T> {                                                                        \
    static const auto& spec() {                                                                                     \
      static const auto& s =                                                                                        \
          gax_json::detail::kept([] { return gax_json::detail::make_record<T>(NAME __VA_OPT__(, ) __VA_ARGS__); }); \
      return s;                                                                                                     \
    }                                                                                                               \
  };                                                                                                                \
  std::expected<T, gax_json::Error> gax_json::Codec<T>::read(const gax_json::Node& n) {                             \
    return gax_json::detail::RecordHolder<T>::spec().read(n);                                                       \
  }                                                                                                                 \
  void gax_json::Codec<T>::write(gax_json::Writer& w, const T& v) {                                                 \
    gax_json::detail::RecordHolder<T>::spec().write(w, v);                                                          \
  }                                                                                                                 \
  void gax_json::Codec<T>::write_members(gax_json::Writer& w, const T& v) {                                         \
    gax_json::detail::RecordHolder<T>::spec().write_members(w, v);                                                  \
  }                                                                                                                 \
  std::string_view gax_json::Codec<T>::expecting() { return "struct " NAME; }

#define GAX_JSON_ENUM_ENTRY(v, s) {v, s},
#define GAX_JSON_ENUM_IMPL(T, NAME, EMPTY_OBJECT_UNIT, ...)                                                          \
  template <>                                                                                                        \
  struct gax_json::detail::EnumHolder<T> {                                                                           \
    static const auto& spec() {                                                                                      \
      static const gax_json::detail::EnumEntry<T> entries[] = {GAX_JSON_FOR_EACH(GAX_JSON_ENUM_ENTRY, __VA_ARGS__)}; \
      static const gax_json::detail::EnumSpec s(entries, EMPTY_OBJECT_UNIT);                                         \
      return s;                                                                                                      \
    }                                                                                                                \
  };                                                                                                                 \
  std::expected<T, gax_json::Error> gax_json::Codec<T>::read(const gax_json::Node& n) {                              \
    return gax_json::detail::EnumHolder<T>::spec().read(n);                                                          \
  }                                                                                                                  \
  void gax_json::Codec<T>::write(gax_json::Writer& w, const T& v) {                                                  \
    gax_json::detail::EnumHolder<T>::spec().write(w, v);                                                             \
  }                                                                                                                  \
  void gax_json::Codec<T>::write_members(gax_json::Writer& w, const T& v) {                                          \
    gax_json::detail::EnumHolder<T>::spec().write(w, v);                                                             \
  }                                                                                                                  \
  std::string_view gax_json::Codec<T>::expecting() { return "enum " NAME; }

#define GAX_JSON_ENUM(T, NAME, ...) GAX_JSON_ENUM_IMPL(T, NAME, false, __VA_ARGS__)
// A status: besides the name and {"name": null}, {"name": {}} reads as that value in every input.
#define GAX_JSON_STATUS_ENUM(T, NAME, ...) GAX_JSON_ENUM_IMPL(T, NAME, true, __VA_ARGS__)

#define GAX_JSON_TAG_ENTRY(A, s) \
  , gax_json::detail::TagEntry<A> { s }
#define GAX_JSON_TAGGED(T, NAME, KEY, ...)                                                           \
  template <>                                                                                        \
  struct gax_json::detail::TaggedHolder<T> {                                                         \
    static const auto& spec() {                                                                      \
      static const auto& s = gax_json::detail::kept([] {                                             \
        return gax_json::detail::make_tagged<T>(                                                     \
            KEY, "internally tagged enum " NAME GAX_JSON_FOR_EACH(GAX_JSON_TAG_ENTRY, __VA_ARGS__)); \
      });                                                                                            \
      return s;                                                                                      \
    }                                                                                                \
  };                                                                                                 \
  std::expected<T, gax_json::Error> gax_json::Codec<T>::read(const gax_json::Node& n) {              \
    return gax_json::detail::TaggedHolder<T>::spec().read(n);                                        \
  }                                                                                                  \
  void gax_json::Codec<T>::write(gax_json::Writer& w, const T& v) {                                  \
    gax_json::detail::TaggedHolder<T>::spec().write(w, v);                                           \
  }                                                                                                  \
  void gax_json::Codec<T>::write_members(gax_json::Writer& w, const T& v) {                          \
    gax_json::detail::TaggedHolder<T>::spec().write(w, v);                                           \
  }                                                                                                  \
  std::string_view gax_json::Codec<T>::expecting() { return "internally tagged enum " NAME; }
