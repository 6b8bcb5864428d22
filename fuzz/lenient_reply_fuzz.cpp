// Reads arbitrary bytes as a peer's JSON reply, leniently. Nothing may crash; text the strict parser
// reads reads the same; whatever reads is UTF-8 throughout and writes back to text that reads
// strictly to the same value; the scan for a top-level id never reads past the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "gax_base/unicode.hpp"
#include "gax_json/reply.hpp"

namespace {
bool all_utf8(const boost::json::value& v) {
  if (v.is_string()) return gax_base::is_valid_utf8(v.get_string());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!all_utf8(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!gax_base::is_valid_utf8(m.key()) || !all_utf8(m.value())) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A copy of exactly the input's bytes, so that the sanitizer sees any read past them.
  const std::string copy(text);
  (void)gax_json::top_level_integer(copy, "id");
  auto lenient = gax_json::parse_lenient(copy);
  boost::system::error_code ec;
  boost::json::value strict = boost::json::parse(copy, ec);
  if (!ec && (!lenient || *lenient != strict)) std::abort();
  if (!lenient) return 0;
  if (!all_utf8(*lenient)) std::abort();
  const std::string written = boost::json::serialize(*lenient);
  boost::json::value again = boost::json::parse(written, ec);
  if (ec || again != *lenient) std::abort();
  return 0;
}
