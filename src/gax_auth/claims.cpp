#include "gax_auth/claims.hpp"

#include <cstdint>

namespace gax_auth {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url, strictly: a lone final symbol and non-zero trailing bits are refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<gax_json::Value> token_claims(std::string_view bearer) {
  std::size_t first = bearer.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = bearer.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  if (payload.size() > kMaxClaimsPayload) return std::nullopt;
  auto decoded = base64url_decode(payload);
  if (!decoded) return std::nullopt;
  auto value = gax_json::parse(*decoded);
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
