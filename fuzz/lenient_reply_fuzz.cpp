// Reads arbitrary bytes as a peer's JSON reply, leniently. Nothing may crash; text the strict parser
// reads reads the same, and as Boost.JSON's own parser reads it but for the last digit of a double;
// whatever reads is UTF-8 throughout and, where its numbers are finite (JSON has no text for the
// infinity an out-of-range number reads as), writes back to text that reads strictly to the same
// value; the scan for a top-level id never reads past the text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "gax_base/unicode.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

namespace {
// Whether `ok` holds for the value, for every value inside it and for every key (as a string).
template <class Ok>
bool throughout(const boost::json::value& v, const Ok& ok) {
  if (!ok(v)) return false;
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!throughout(e, ok)) return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!ok(boost::json::value(m.key())) || !throughout(m.value(), ok)) return false;
  }
  return true;
}

bool all_utf8(const boost::json::value& v) {
  return throughout(
      v, [](const boost::json::value& x) { return !x.is_string() || gax_base::is_valid_utf8(x.get_string()); });
}

bool all_finite(const boost::json::value& v) {
  return throughout(v, [](const boost::json::value& x) { return !x.is_double() || std::isfinite(x.get_double()); });
}

// Numbers of one kind, equal unless both are doubles, which Boost.JSON's parser may read a unit in
// the last place off.
bool same_but_doubles(const boost::json::value& a, const boost::json::value& b) {
  return a.kind() == b.kind() && (a.is_double() || a == b);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A copy of exactly the input's bytes, so that the sanitizer sees any read past them.
  const std::string copy(text);
  (void)gax_json::top_level_integer(copy, "id");
  auto lenient = gax_json::parse_lenient(copy);
  boost::system::error_code ec;
  const boost::json::value strict = gax_json::parse_in_order(copy, ec);
  if (!ec && (!lenient || *lenient != strict)) std::abort();
  boost::system::error_code boost_ec;
  const boost::json::value boost_read = boost::json::parse(copy, boost_ec);
  if (boost_ec != ec || (!ec && !gax_json::equal(strict, boost_read, same_but_doubles))) std::abort();
  if (!lenient) return 0;
  if (!all_utf8(*lenient)) std::abort();
  if (!all_finite(*lenient)) return 0;
  const std::string written = boost::json::serialize(*lenient);
  const boost::json::value again = gax_json::parse_in_order(written, ec);
  if (ec || again != *lenient) std::abort();
  return 0;
}
