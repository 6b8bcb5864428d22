// Provider error bodies as the remote back-end tells them: over arbitrary bytes the text keeps its
// "API returned" form and quotes nothing of the body, only its size. The error chain
// of a client failure stays within its cap and never shows a query credential that follows it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_http/client.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/remote_failure.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string text = gax_inference::api_returned_text(503, body.size());
  check(text == "API returned 503 Service Unavailable (" + gax_http::reply_size_text(size) + ")");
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
