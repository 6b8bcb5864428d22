// Codecs of the scalar types and time stamps.
#include <limits>

#include "gax_base/time.hpp"
#include "gax_json/json.hpp"

namespace gax_json {

namespace {

template <class I>
std::expected<I, Error> read_int(const Node& n, std::string_view expecting) {
  switch (n.kind()) {
    case Kind::uint64:
      if (n.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n.as_u64());
      return std::unexpected(invalid_value(n, expecting));
    case Kind::int64:
      if constexpr (std::is_signed_v<I>) {
        if (n.as_i64() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n.as_i64());
      }
      return std::unexpected(invalid_value(n, expecting));
    default: return std::unexpected(invalid_type(n, expecting));
  }
}

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace

#define GAX_JSON_INT_CODEC(T)                                                                     \
  std::expected<T, Error> Codec<T>::read(const Node& n) { return read_int<T>(n, int_name<T>()); } \
  std::string_view Codec<T>::expecting() { return int_name<T>(); }                                \
  void Codec<T>::write(Writer& w, const T& v) {                                                   \
    if constexpr (std::is_signed_v<T>)                                                            \
      w.i64(v);                                                                                   \
    else                                                                                          \
      w.u64(v);                                                                                   \
  }

GAX_JSON_INT_CODEC(signed char)
GAX_JSON_INT_CODEC(short)
GAX_JSON_INT_CODEC(int)
GAX_JSON_INT_CODEC(long)
GAX_JSON_INT_CODEC(long long)
GAX_JSON_INT_CODEC(unsigned char)
GAX_JSON_INT_CODEC(unsigned short)
GAX_JSON_INT_CODEC(unsigned int)
GAX_JSON_INT_CODEC(unsigned long)
GAX_JSON_INT_CODEC(unsigned long long)
#undef GAX_JSON_INT_CODEC

std::expected<bool, Error> Codec<bool>::read(const Node& n) {
  if (n.kind() == Kind::boolean) return n.as_bool();
  return std::unexpected(invalid_type(n, "a boolean"));
}
void Codec<bool>::write(Writer& w, const bool& v) { w.boolean(v); }
std::string_view Codec<bool>::expecting() { return "a boolean"; }

std::expected<double, Error> Codec<double>::read(const Node& n) {
  if (n.kind() == Kind::float64) return n.as_f64();
  if (n.is_number()) {
    // An integer past 2^53 comes back as a double of another value (the text's own form would
    // be refused by the canonical form, the double's is not).
    constexpr std::uint64_t kExact = std::uint64_t(1) << 53;
    if (n.kind() == Kind::uint64 ? n.as_u64() >= kExact : n.as_i64() <= -static_cast<std::int64_t>(kExact))
      detail::note_form_changed();
    return n.to_f64();
  }
  return std::unexpected(invalid_type(n, "f64"));
}
void Codec<double>::write(Writer& w, const double& v) { w.f64(v); }
std::string_view Codec<double>::expecting() { return "f64"; }

std::expected<float, Error> Codec<float>::read(const Node& n) {
  if (n.is_number()) {
    detail::note_form_changed();  // written back with the digits of a float
    return static_cast<float>(n.to_f64());
  }
  return std::unexpected(invalid_type(n, "f32"));
}
void Codec<float>::write(Writer& w, const float& v) { w.f32(v); }
std::string_view Codec<float>::expecting() { return "f32"; }

std::expected<std::string, Error> Codec<std::string>::read(const Node& n) {
  if (n.is_string()) return std::string(n.as_string());
  return std::unexpected(invalid_type(n, "a string"));
}
void Codec<std::string>::write(Writer& w, const std::string& v) { w.string(v); }
std::string_view Codec<std::string>::expecting() { return "a string"; }

using gax_base::Timestamp;
// Only text is read: a number (a unix time) is refused, so the expectation does not offer one.
static constexpr std::string_view kTimeExpecting = "an RFC 3339 date and time string";

std::expected<Timestamp, Error> Codec<Timestamp>::read(const Node& n) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, kTimeExpecting));
  auto t = gax_base::parse_rfc3339(n.as_string());
  if (!t) return std::unexpected(custom_error(n, std::move(t.error())));
  // Written back in UTC with 0, 3, 6 or 9 digits of fraction: other forms change.
  if (gax_base::format_rfc3339(*t) != n.as_string()) detail::note_form_changed();
  return *t;
}
void Codec<Timestamp>::write(Writer& w, const Timestamp& v) { w.string(gax_base::format_rfc3339(v)); }
std::string_view Codec<Timestamp>::expecting() { return kTimeExpecting; }

}  // namespace gax_json
