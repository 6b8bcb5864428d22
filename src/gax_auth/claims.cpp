#include "gax_auth/claims.hpp"

#include <cstdint>

#include "gax_base/base64.hpp"

namespace gax_auth {

std::optional<gax_json::Value> token_claims(std::string_view bearer) {
  std::size_t first = bearer.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = bearer.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  if (payload.size() > kMaxClaimsPayload) return std::nullopt;
  // Unpadded base64url, strictly: a lone final symbol and non-zero trailing bits are refused.
  auto decoded = gax_base::base64url_decode(payload);
  if (!decoded) return std::nullopt;
  auto value = gax_json::parse(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> token_org_hint(std::string_view bearer) {
  auto claims = token_claims(bearer);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto* org = claims->as_object().if_contains("active_org");
  if (!org || !org->is_string()) return std::nullopt;
  return std::string(org->as_string());
}

}  // namespace gax_auth
