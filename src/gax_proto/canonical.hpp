// Canonical JSON (RFC 8785, the JSON Canonicalization Scheme) and digests over it.
//
// Values whose numbers a double cannot carry exactly (integers beyond +/-(2^53 - 1)) or at all
// (NaN, infinities) are refused before any byte is written, so equal values always give equal
// bytes across implementations. A record (any type with a gax_json codec) is canonicalised as its
// JSON value, gax_json::to_value(record), which keeps non-finite doubles for them to be refused
// here; the record overloads give the same bytes without building that value.
#pragma once

#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_proto::canonical {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

inline constexpr std::string_view kUnsafeInteger =
    "integer outside the interoperable safe integer range -9007199254740991..=9007199254740991";
inline constexpr std::string_view kInvalidFloat = "invalid float value";
inline constexpr std::string_view kFailurePrefix = "RFC 8785 canonicalization failed: ";

// The failure of canonicalisation: "RFC 8785 canonicalization failed: {reason}".
struct Error {
  std::string text;
  const std::string& message() const { return text; }
};

// The interoperability pass alone: the first number a double cannot carry, in document order
// (objects in their stored member order), with its bare reason (kUnsafeInteger, kInvalidFloat).
std::expected<void, std::string> validate_interoperable(const boost::json::value& v);

// The canonical bytes of a value.
std::expected<std::string, Error> canonical_json(const boost::json::value& v);
std::expected<std::string, Error> canonical_json(const boost::json::object& o);
// A map from text to JSON value (an action's parameters) is canonicalised as a JSON object.
std::expected<std::string, Error> canonical_json(const std::map<std::string, boost::json::value>& m);

// SHA-256 of the canonical bytes as 64 lower-case hexadecimal digits.
std::expected<std::string, Error> canonical_sha256(const boost::json::value& v);
std::expected<std::string, Error> canonical_sha256(const std::map<std::string, boost::json::value>& m);
// A list of rows is one JSON array of the rows in list order; the empty list hashes "[]".
std::expected<std::string, Error> canonical_sha256(const std::vector<boost::json::value>& rows);

namespace detail {
std::expected<std::string, Error> canonical_json_written(gax_json::detail::WriteFn write, const void* v);
std::expected<std::string, Error> canonical_sha256_written(gax_json::detail::WriteFn write, const void* v);
// The digest of a node tree already built (with_written_tree, with_value_tree), for a caller that
// also needs the tree for something else.
std::expected<std::string, Error> canonical_sha256_of_tree(const gax_json::Node& root);
// Reads text with `reader`; where the read kept the exact form, `out` gets the canonical bytes (or
// their digest) of the parsed text. It stays empty otherwise, and where canonicalising failed.
std::optional<gax_json::Error> read_text_canonical(std::string_view text, gax_json::detail::RootReader reader,
                                                   void* ctx, bool digest,
                                                   std::optional<std::expected<std::string, Error>>& out);
}  // namespace detail

// A type with a JSON codec that is not itself a generic JSON value.
template <class T>
concept Record =
    !std::is_convertible_v<const T&, const boost::json::value&> && requires(gax_json::Writer & w, const T& v) {
  gax_json::Codec<T>::write(w, v);
};

// The canonical bytes and digest of a record: those of gax_json::to_value(record).
template <Record T>
std::expected<std::string, Error> canonical_json(const T& record) {
  return detail::canonical_json_written(&gax_json::detail::write_any<T>, &record);
}
template <Record T>
std::expected<std::string, Error> canonical_sha256(const T& record) {
  return detail::canonical_sha256_written(&gax_json::detail::write_any<T>, &record);
}

// A value read from text together with its canonical bytes or their digest.
template <class T>
struct ReadCanonical {
  T value;
  std::expected<std::string, Error> canonical;  // canonical bytes, or their SHA-256 in hex
};

namespace detail {
template <class T>
std::expected<ReadCanonical<T>, gax_json::Error> read_canonical(std::string_view text, bool digest) {
  std::optional<T> value;
  std::optional<std::expected<std::string, Error>> canon;
  if constexpr (gax_json::exact_form_v<T>) {
    if (auto e = read_text_canonical(text, &gax_json::detail::read_root<T>, &value, digest, canon))
      return std::unexpected(std::move(*e));
  } else {
    if (auto e = gax_json::detail::read_text(text, &gax_json::detail::read_root<T>, &value))
      return std::unexpected(std::move(*e));
  }
  if (!canon) canon = digest ? canonical_sha256(*value) : canonical_json(*value);
  return ReadCanonical<T>{std::move(*value), std::move(*canon)};
}
}  // namespace detail

// gax_json::from_str<T>(text), then canonical_json / canonical_sha256 of what was read: the same
// result and bytes. Where the value writes back exactly what the text holds (types audited with
// gax_json::exact_form_v, and no member of the text ignored, renamed, defaulted, ...), the bytes
// come from the text's own parse, without writing the value's JSON again.
template <class T>
std::expected<ReadCanonical<T>, gax_json::Error> read_canonical_json(std::string_view text) {
  return detail::read_canonical<T>(text, false);
}
template <class T>
std::expected<ReadCanonical<T>, gax_json::Error> read_canonical_sha256(std::string_view text) {
  return detail::read_canonical<T>(text, true);
}

// The canonical bytes, or their SHA-256 in hex, of a JSON text taken as a generic value: what
// canonical_json / canonical_sha256 give for gax_json::from_str<gax_json::Value>(text), and the
// same read errors (texts and positions), without building the value. The outer error is the
// read's, the inner one canonicalisation's.
using TextCanonical = std::expected<std::expected<std::string, Error>, gax_json::Error>;
TextCanonical text_canonical_json(std::string_view text);
TextCanonical text_canonical_sha256(std::string_view text);

// The ECMAScript Number-to-String form of a finite double, as RFC 8785 writes numbers:
// 1e+21, 1e-7, 0.000001, 333333333.3333333, -0 as "0". Precondition: std::isfinite(d).
std::string ecmascript_number(double d);

}  // namespace gax_proto::canonical
