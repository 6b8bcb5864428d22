// The handlers of the OpenAI family until their wire code lands (each then defines its accessor in
// its own file and this file goes).
#include "gax_inference/protocol/internal/unbuilt_handler.hpp"

namespace gax_inference::protocol {

const ProtocolHandler& openai_handler() {
  static const internal::UnbuiltHandler h({"openai", "/v1/chat/completions", true, true, false, false, false, true});
  return h;
}
const ProtocolHandler& openrouter_handler() {
  static const internal::UnbuiltHandler h({"openrouter", "/v1/chat/completions", true, true, true, false, false, true});
  return h;
}
const ProtocolHandler& openai_responses_handler() {
  static const internal::UnbuiltHandler h({"openai-responses", "/v1/responses", true, true, false, false, false, true});
  return h;
}
const ProtocolHandler& azure_openai_handler() {
  static const internal::UnbuiltHandler h({"azure-openai", "/openai/deployments", false, true, false, false, false, true});
  return h;
}

}  // namespace gax_inference::protocol
