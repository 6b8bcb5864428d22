// Codec definitions for records, enumerations and internally tagged unions. Include only in the
// .cpp file that defines the codecs; use the macros at global scope, after GAX_JSON_DECLARE(T)
// (usually in the type's header).
//
//   GAX_JSON_RECORD(ns::Type, "Type",
//       gax_json::field("id", &ns::Type::id).default_with(+[] { return gax_base::short_id(); }),
//       gax_json::field("tags", &ns::Type::tags).defaulted().skip_if(+[](const std::vector<std::string>& v) { return v.empty(); }),
//       gax_json::field("note", &ns::Type::note),            // std::optional: missing or null -> nullopt, omitted when absent
//       gax_json::deny_unknown_fields)                        // optional, anywhere in the list
//
//   GAX_JSON_ENUM(ns::Color, "Color", (ns::Color::dark_red, "dark_red"), (ns::Color::blue, "blue"))
//
//   GAX_JSON_TAGGED(ns::Shape, "Shape", "type", (ns::Circle, "circle"), (ns::Square, "square"))
//     ns::Shape = std::variant<ns::Circle, ns::Square>; each alternative is a record (one with no
//     fields stands for a bare tag). Written as {"type":"circle", ...members of the record}.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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

namespace detail {

// Reading state shared by the record readers (positions, field lookup); defined in record.cpp.
struct FieldKey {
  std::string_view key;
  std::uint16_t index;
};

Error missing_field(const Node& obj, std::string_view name);
Error duplicate_field(const Node& key, std::string_view name);
Error unknown_field(const Node& key, std::string_view name, std::span<const std::string_view> expected);
Error too_many_elements(const Node& arr, std::size_t expected_count);

template <class X>
struct is_field : std::false_type {};
template <class T, class M>
struct is_field<Field<T, M>> : std::true_type {};

template <class A>
auto field_only(const A& a) {
  if constexpr (is_field<A>::value)
    return std::tuple<A>(a);
  else
    return std::tuple<>();
}

template <class T, class Fields>
class RecordSpec;

template <class T, class... F>
class RecordSpec<T, std::tuple<F...>> {
 public:
  static constexpr std::size_t N = sizeof...(F);

  RecordSpec(std::string_view name, bool deny, std::tuple<F...> fields)
      : expecting_("struct " + std::string(name)),
        expecting_seq_(expecting_ + " with " + std::to_string(N) + (N == 1 ? " element" : " elements")),
        deny_(deny),
        fields_(std::move(fields)) {
    std::apply(
        [&](const auto&... f) {
          std::uint16_t i = 0;
          ((add_keys(f, i), ++i), ...);
        },
        fields_);
    std::apply([&](const auto&... f) { (names_.push_back(f.key), ...); }, fields_);
  }

  std::string_view expecting() const { return expecting_; }

  std::expected<T, Error> read(const Node& n) const {
    if (n.is_object()) return read_object(n);
    if (n.is_array()) return read_array(n);
    return std::unexpected(invalid_type(n, expecting_));
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  void write_members(Writer& w, const T& v) const {
    std::apply([&](const auto&... f) { (write_field(w, f, v), ...); }, fields_);
  }

 private:
  using ReadFn = std::optional<Error> (*)(const RecordSpec&, T&, const Node&);
  using DefaultFn = bool (*)(const RecordSpec&, T&);

  template <class Fd>
  void add_keys(const Fd& f, std::uint16_t i) {
    keys_.push_back({f.key, i});
    for (std::size_t a = 0; a < f.alias_count; ++a) keys_.push_back({f.aliases[a], i});
  }

  template <std::size_t I>
  static std::optional<Error> read_field(const RecordSpec& s, T& obj, const Node& v) {
    const auto& f = std::get<I>(s.fields_);
    using M = typename std::tuple_element_t<I, std::tuple<F...>>::member_type;
    auto r = Codec<M>::read(v);
    if (!r) return placed_in(std::move(r.error()), v);
    obj.*(f.member) = std::move(*r);
    return std::nullopt;
  }

  // Fills a field that did not come; false when it is required.
  template <std::size_t I>
  static bool default_field(const RecordSpec& s, T& obj) {
    const auto& f = std::get<I>(s.fields_);
    using Fd = std::tuple_element_t<I, std::tuple<F...>>;
    switch (f.missing) {
      case Fd::Missing::required:
        return false;
      case Fd::Missing::defaulted:
        return true;  // obj started default-constructed
      case Fd::Missing::generated:
        obj.*(f.member) = f.gen_call(f.gen_raw);
        return true;
    }
    return false;
  }

  static constexpr auto readers() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<ReadFn, N>{&read_field<I>...};
    }(std::make_index_sequence<N>{});
  }
  static constexpr auto defaulters() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<DefaultFn, N>{&default_field<I>...};
    }(std::make_index_sequence<N>{});
  }

  // A key met while reading the members: the field's index, -1 to skip it, or an error. Keys
  // usually come in field order, so the key after the last match is tried first.
  std::expected<int, Error> match_key(const Node& key, std::array<bool, N + 1>& seen, std::size_t& hint) const {
    const std::string_view k = key.as_string();
    int idx = -1;
    if (hint < keys_.size() && keys_[hint].key.size() == k.size() &&
        std::memcmp(keys_[hint].key.data(), k.data(), k.size()) == 0) {
      idx = keys_[hint].index;
      ++hint;
    } else {
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].key.size() == k.size() && std::memcmp(keys_[i].key.data(), k.data(), k.size()) == 0) {
          idx = keys_[i].index;
          hint = i + 1;
          break;
        }
      }
    }
    if (idx < 0) {
      if (deny_) return std::unexpected(unknown_field(key, key.as_string(), names_));
      return -1;
    }
    if (seen[idx]) return std::unexpected(duplicate_field(key, names_[idx]));
    seen[idx] = true;
    return idx;
  }

  std::expected<T, Error> read_object(const Node& n) const {
    if (auto e = enter(n)) return std::unexpected(std::move(*e));
    static constexpr auto kReaders = readers();
    static constexpr auto kDefaults = defaulters();
    T obj{};
    std::array<bool, N + 1> seen{};
    std::size_t hint = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto idx = match_key(n.key_node(i), seen, hint);
      if (!idx) return std::unexpected(std::move(idx.error()));
      if (*idx < 0) continue;
      if (auto e = kReaders[*idx](*this, obj, n.value(i))) return std::unexpected(std::move(*e));
    }
    if (n.incomplete()) {
      if (const Node* k = n.dangling_key()) {
        auto idx = match_key(*k, seen, hint);
        if (!idx) return std::unexpected(std::move(idx.error()));
      }
      return std::unexpected(n.syntax_error());
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !kDefaults[i](*this, obj)) return std::unexpected(missing_field(n, names_[i]));
    }
    return obj;
  }

  std::expected<T, Error> read_array(const Node& n) const {
    if (auto e = enter(n)) return std::unexpected(std::move(*e));
    static constexpr auto kReaders = readers();
    static constexpr auto kDefaults = defaulters();
    T obj{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n.size()) {
        if (auto e = kReaders[i](*this, obj, n.element(i))) return std::unexpected(std::move(*e));
      } else if (n.incomplete()) {
        return std::unexpected(n.syntax_error());
      } else if (!kDefaults[i](*this, obj)) {
        return std::unexpected(invalid_length(n, i, expecting_seq_));
      }
    }
    if (n.size() > N) return std::unexpected(too_many_elements(n, N));
    if (n.incomplete()) return std::unexpected(n.end_of_sequence_error());
    return obj;
  }

  template <class Fd>
  static void write_field(Writer& w, const Fd& f, const T& v) {
    using M = typename Fd::member_type;
    const M& m = v.*(f.member);
    if constexpr (Fd::optional) {
      if (!m.has_value() && !f.null_on_write) return;
    }
    if (f.skip_call && f.skip_call(f.skip_raw, m)) return;
    w.key(f.key);
    Codec<M>::write(w, m);
  }

  std::string expecting_;
  std::string expecting_seq_;
  bool deny_;
  std::tuple<F...> fields_;
  std::vector<FieldKey> keys_;
  std::vector<std::string_view> names_;
};

template <class T>
struct RecordHolder;

template <class T, class... A>
auto make_record(std::string_view name, const A&... args) {
  constexpr bool deny = (std::is_same_v<A, DenyUnknownFields> || ...);
  auto fields = std::tuple_cat(field_only(args)...);
  return RecordSpec<T, decltype(fields)>(name, deny, std::move(fields));
}

// Enumerations.
template <class T>
struct EnumEntry {
  T value;
  std::string_view name;
};

std::expected<std::size_t, Error> read_enum_index(const Node& n, std::span<const std::string_view> names);

template <class T, std::size_t N>
class EnumSpec {
 public:
  explicit EnumSpec(const EnumEntry<T> (&entries)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      values_[i] = entries[i].value;
      names_[i] = entries[i].name;
    }
  }
  std::expected<T, Error> read(const Node& n) const {
    auto i = read_enum_index(n, names_);
    if (!i) return std::unexpected(std::move(i.error()));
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
  std::size_t alternative = 0;
  Node content = Node::make_null();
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
    if (auto ok = split_tagged(n, tag_key_, expecting_, tags_, parts); !ok) return std::unexpected(std::move(ok.error()));
    std::expected<V, Error> out = std::unexpected(Error{});
    {
      BufferedScope scope;
      read_alt(parts.alternative, parts.content, out, std::make_index_sequence<N>{});
    }
    if (!out) return std::unexpected(deferred_to(std::move(out.error()), n));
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
  void read_alt(std::size_t which, const Node& content, std::expected<V, Error>& out,
                std::index_sequence<I...>) const {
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

#define GAX_JSON_RECORD(T, NAME, ...)                                                                           \
  template <>                                                                                                   \
  struct gax_json::detail::RecordHolder<T> {                                                                    \
    static const auto& spec() {                                                                                 \
      static const auto s = gax_json::detail::make_record<T>(NAME __VA_OPT__(,) __VA_ARGS__);                             \
      return s;                                                                                                 \
    }                                                                                                           \
  };                                                                                                            \
  std::expected<T, gax_json::Error> gax_json::Codec<T>::read(const gax_json::Node& n) {                        \
    return gax_json::detail::RecordHolder<T>::spec().read(n);                                                   \
  }                                                                                                             \
  void gax_json::Codec<T>::write(gax_json::Writer& w, const T& v) { gax_json::detail::RecordHolder<T>::spec().write(w, v); } \
  void gax_json::Codec<T>::write_members(gax_json::Writer& w, const T& v) {                                    \
    gax_json::detail::RecordHolder<T>::spec().write_members(w, v);                                              \
  }                                                                                                             \
  std::string_view gax_json::Codec<T>::expecting() { return "struct " NAME; }

#define GAX_JSON_ENUM_ENTRY(v, s) {v, s},
#define GAX_JSON_ENUM(T, NAME, ...)                                                                   \
  template <>                                                                                         \
  struct gax_json::detail::EnumHolder<T> {                                                            \
    static const auto& spec() {                                                                       \
      static const gax_json::detail::EnumEntry<T> entries[] = {GAX_JSON_FOR_EACH(GAX_JSON_ENUM_ENTRY, __VA_ARGS__)}; \
      static const gax_json::detail::EnumSpec s(entries);                                             \
      return s;                                                                                       \
    }                                                                                                 \
  };                                                                                                  \
  std::expected<T, gax_json::Error> gax_json::Codec<T>::read(const gax_json::Node& n) {              \
    return gax_json::detail::EnumHolder<T>::spec().read(n);                                           \
  }                                                                                                   \
  void gax_json::Codec<T>::write(gax_json::Writer& w, const T& v) { gax_json::detail::EnumHolder<T>::spec().write(w, v); } \
  void gax_json::Codec<T>::write_members(gax_json::Writer& w, const T& v) {                          \
    gax_json::detail::EnumHolder<T>::spec().write(w, v);                                              \
  }                                                                                                   \
  std::string_view gax_json::Codec<T>::expecting() { return "enum " NAME; }

#define GAX_JSON_TAG_ENTRY(A, s) , gax_json::detail::TagEntry<A>{s}
#define GAX_JSON_TAGGED(T, NAME, KEY, ...)                                                               \
  template <>                                                                                            \
  struct gax_json::detail::TaggedHolder<T> {                                                             \
    static const auto& spec() {                                                                          \
      static const auto s = gax_json::detail::make_tagged<T>(                                            \
          KEY, "internally tagged enum " NAME GAX_JSON_FOR_EACH(GAX_JSON_TAG_ENTRY, __VA_ARGS__));       \
      return s;                                                                                          \
    }                                                                                                    \
  };                                                                                                     \
  std::expected<T, gax_json::Error> gax_json::Codec<T>::read(const gax_json::Node& n) {                 \
    return gax_json::detail::TaggedHolder<T>::spec().read(n);                                            \
  }                                                                                                      \
  void gax_json::Codec<T>::write(gax_json::Writer& w, const T& v) { gax_json::detail::TaggedHolder<T>::spec().write(w, v); } \
  void gax_json::Codec<T>::write_members(gax_json::Writer& w, const T& v) {                             \
    gax_json::detail::TaggedHolder<T>::spec().write(w, v);                                               \
  }                                                                                                      \
  std::string_view gax_json::Codec<T>::expecting() { return "internally tagged enum " NAME; }
