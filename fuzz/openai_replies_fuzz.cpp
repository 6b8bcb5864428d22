// Whole reply bodies of the OpenAI family over arbitrary text: chat completions, OpenRouter and
// Responses readers. Nothing may crash; a reply is either read or refused with one of the handlers'
// own error texts, which never repeat the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_inference/protocol/handler.hpp"

namespace {
using namespace gax_inference;

void check(bool ok) {
  if (!ok) std::abort();
}

bool known_error(const std::string& text) {
  return text.starts_with("inference failed: parse response: ") || text == "inference failed: empty response" ||
         text == "inference failed: no message in choice" ||
         text.starts_with("inference failed: OpenAI Responses incomplete: ");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (auto p :
       {ApiProtocol::OpenAiCompat, ApiProtocol::OpenRouter, ApiProtocol::AzureOpenAi, ApiProtocol::OpenAiResponses}) {
    auto r = protocol::handler_for(p).parse_response(body);
    if (!r) {
      check(r.error().is<error::InferenceFailed>());
      check(known_error(r.error().message()));
    }
  }
  return 0;
}
