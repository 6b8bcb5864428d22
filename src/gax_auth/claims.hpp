// Claims read out of a maker-issued bearer without checking its signature: the payload segment of
// a JWT-shaped string, decoded as unpadded base64url and parsed as JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/value.hpp"

namespace gax_auth {

// Payloads longer than this are not read.
inline constexpr std::size_t kMaxClaimsPayload = 65536;

// The second "."-separated segment decoded and parsed; none for fewer than two segments, an
// over-long payload, padding, non-zero trailing bits, another alphabet, or text that is not JSON.
std::optional<gax_json::Value> token_claims(std::string_view bearer);
// The "active_org" claim when it is a string.
std::optional<std::string> token_org_hint(std::string_view bearer);

}  // namespace gax_auth
