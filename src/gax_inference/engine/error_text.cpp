// The texts of failed replies, kept apart from the back-end so readers of them (the fuzz harness)
// link without the HTTP client and the engine.
#include <string>
#include <string_view>

#include "gax_inference/engine/http_remote.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/protocol/internal/address.hpp"

namespace gax_inference {

std::string redact_key(std::string text, std::string_view key) {
  if (key.size() < 4) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "[redacted]");
  return text;
}

std::string api_returned_text(int status, std::string_view body, std::string_view key, std::size_t excerpt) {
  // Queries and the key go before the body is cut, so a cut can never leave part of either.
  const std::string clean = redact_key(protocol::strip_url_queries(body), key);
  // Never end inside a UTF-8 sequence.
  std::string shown = clean.substr(0, gax_base::floor_char_boundary(clean, excerpt));
  if (shown.size() < clean.size()) shown += "\u2026";
  return "API returned " + std::to_string(status) + ": " + shown;
}

}  // namespace gax_inference
