// The Bedrock Converse reply reader over arbitrary bytes: nothing may crash; a failure is the parse
// error or the no-content refusal; a tool call always has a name. The tool check over the same
// bytes read as a tool list agrees with what the tool builder would send.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_inference/protocol/bedrock.hpp"
#include "gax_json/value.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto& handler = gax_inference::protocol::handler_for(gax_inference::ApiProtocol::Bedrock);
  auto reply = handler.parse_response(body);
  if (!reply) {
    const std::string text = reply.error().message();
    check(text.starts_with("inference failed: parse response: ") ||
          text == "inference failed: Bedrock returned no content (stopReason: guardrail_intervened)" ||
          text == "inference failed: Bedrock returned no content (stopReason: content_filtered)");
  } else {
    for (const auto& call : reply->tool_calls) check(!call.name.empty());
  }
  if (auto v = gax_json::parse(body); v && v->is_array()) {
    const std::vector<gax_json::Value> tools(v->as_array().begin(), v->as_array().end());
    const auto specs = handler.build_tools(tools);
    check(specs.size() == tools.size());
    if (!gax_inference::protocol::bedrock_tools_refusal(tools)) {
      for (const auto& spec : specs) check(spec.at("toolSpec").at("name").is_string());
    }
  }
  return 0;
}
