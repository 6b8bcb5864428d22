// The token endpoint's reply to a refresh-token grant, read by the maker's own renewal and by
// the renewal of a work context's credential.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_json/record.hpp"

namespace gax_auth::internal {

struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;  // present when the endpoint rotated it
  std::optional<std::uint64_t> expires_in;   // seconds
};

}  // namespace gax_auth::internal

GAX_JSON_DECLARE(gax_auth::internal::TokenReply)
