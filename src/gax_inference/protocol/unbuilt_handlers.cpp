// The handlers of the Anthropic, Gemini, Vertex AI and Bedrock protocols until their wire code lands
// (each then defines its accessor in its own file and this file goes).
#include "gax_inference/protocol/internal/unbuilt_handler.hpp"

namespace gax_inference::protocol {

const ProtocolHandler& anthropic_handler() {
  static const internal::UnbuiltHandler h({"anthropic", "/v1/messages", false, true, true, false, false, false});
  return h;
}
const ProtocolHandler& google_handler() {
  static const internal::UnbuiltHandler h({"google-gemini", "", false, true, false, true, true, true});
  return h;
}
const ProtocolHandler& vertex_handler() {
  static const internal::UnbuiltHandler h(
      {"vertex-ai", "/v1/publishers/google/models", true, true, false, false, false, true});
  return h;
}
const ProtocolHandler& bedrock_handler() {
  static const internal::UnbuiltHandler h({"bedrock", "/converse", false, false, false, false, false, true});
  return h;
}

}  // namespace gax_inference::protocol
