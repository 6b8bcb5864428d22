// The bearer claim reader over arbitrary bearers: it must never crash, and any claims it reads
// must come back the same from a bearer rebuilt around the payload it accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_auth/claims.hpp"
#include "gax_json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bearer(reinterpret_cast<const char*>(data), size);
  auto claims = gax_auth::token_claims(bearer);
  auto hint = gax_auth::token_org_hint(bearer);
  if (hint && !claims) std::abort();
  if (!claims) return 0;
  if (hint && !(claims->is_object() && claims->as_object().at("active_org").as_string() == *hint)) std::abort();
  // Another header and signature change nothing.
  std::size_t dot = bearer.find('.');
  std::string_view rest = bearer.substr(dot + 1);
  std::string rebuilt = "x." + std::string(rest.substr(0, rest.find('.'))) + ".y";
  auto again = gax_auth::token_claims(rebuilt);
  if (!again || !gax_json::equal(*again, *claims)) std::abort();
  return 0;
}
