// Provider error bodies as the remote back-end quotes them: over arbitrary bytes the quoted text
// never holds the key, stays within its excerpt, and keeps its "API returned" form. The error chain
// of a client failure stays within its cap and never shows a query credential that follows it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/remote_failure.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view key = "sk-FUZZ-KEY-1";
  for (std::size_t excerpt : {std::size_t{0}, std::size_t{7}, std::size_t{512}}) {
    const std::string text = gax_inference::api_returned_text(503, body, key, excerpt);
    check(text.starts_with("API returned 503 Service Unavailable: "));
    check(text.find(key) == std::string::npos);
    check(text.size() <= std::string_view("API returned 503 Service Unavailable: ").size() + excerpt + 3);
  }
  const std::string chained = gax_inference::error_chain(body);
  check(chained.size() <= 512 + std::string_view("... (truncated)").size());
  // A credential appended as a query never survives the chain; the input itself may hold the same
  // text (the fuzzer learns it), and that copy is no credential.
  constexpr std::string_view secret = "FUZZ-SECRET-9";
  if (body.find(secret) == std::string_view::npos) {
    const std::string with_credential = std::string(body) + "?token=" + std::string(secret);
    const std::string_view sources[] = {body, "os error"};
    check(gax_inference::error_chain(with_credential, sources).find(secret) == std::string::npos);
  }
  return 0;
}
