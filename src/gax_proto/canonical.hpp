// Canonical JSON (RFC 8785, the JSON Canonicalization Scheme) and digests over it.
//
// Values whose numbers a double cannot carry exactly (integers beyond +/-(2^53 - 1)) or at all
// (NaN, infinities) are refused before any byte is written, so equal values always give equal
// bytes across implementations. A record is canonicalised through its JSON value; the value must
// keep non-finite doubles as doubles (not null) for them to be refused here.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// The ECMAScript Number-to-String form of a finite double, as RFC 8785 writes numbers:
// 1e+21, 1e-7, 0.000001, 333333333.3333333, -0 as "0". Precondition: std::isfinite(d).
std::string ecmascript_number(double d);

}  // namespace gax_proto::canonical
