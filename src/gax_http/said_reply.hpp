// Where the service's own message begins in what an error shows of a failed reply: the verdicts
// drawn from an error (advice, fallback, retry, breaker) read only what comes before it, the
// status and the service's code, for a message may name any status or phrase.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gax_http/failed_reply.hpp"

namespace gax_http {

// Where `e.message` begins in `shown` (e.text()): after the code and its separator; 0 when it is
// not found there (all of it is then the service's), npos when the service gave no message.
inline std::size_t message_at(const ServiceError& e, std::string_view shown) {
  if (e.message.empty()) return std::string::npos;
  const std::size_t at = shown.find(e.message, e.code.size());
  return at == std::string_view::npos ? 0 : at;
}

}  // namespace gax_http
