// The readers of the managed gateway's answers and of its state file: outside input, kept apart
// from the rest of the OpenRouter module so that a fuzz harness links them alone.
#include "gax_base/time.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::openrouter {

GatewayState gateway_state_from_text(std::string_view text) {
  auto doc = gax_json::parse(text);
  if (!doc || !doc->is_object()) return {};
  GatewayState state;
  if (const auto* at = doc->as_object().if_contains("openrouter_unconfigured_at")) {
    if (at->is_null()) return state;
    if (!at->is_string()) return {};
    auto stamp = gax_base::parse_rfc3339(std::string_view(at->as_string()));
    if (!stamp) return {};
    state.openrouter_unconfigured_at = *stamp;
  }
  return state;
}

bool model_gone_reply(int status, std::string_view body) {
  if (status == 404) return true;
  if (status != 400) return false;
  return gax_http::service_error_code(body, gax_http::ErrorShape::openai,
                                      [](std::string_view code) { return code == "model_not_found"; });
}

std::optional<std::string> gateway_unconfigured_detail(int status, std::string_view body,
                                                       std::span<const std::string_view> secrets) {
  if (status < 500 || status > 599) return std::nullopt;
  auto doc = gax_json::parse_peer(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* error = doc->as_object().if_contains("error");
  if (!error || !error->is_object()) return std::nullopt;
  const auto* code = error->as_object().if_contains("code");
  if (!code || !code->is_string()) return std::nullopt;
  const std::string_view code_text = code->as_string();
  // The suffix alone is 15 characters, the least a code may have.
  if (!code_text.ends_with("_not_configured")) return std::nullopt;
  // The gateway's words are read as every failed reply's fields are: the call's secrets and the
  // marked credentials out, controls as blanks, cut short.
  if (const auto* message = error->as_object().if_contains("message"); message && message->is_string()) {
    std::string shown = gax_http::shown_error_field(std::string_view(message->as_string()), secrets);
    if (!shown.empty()) return shown;
  }
  return gax_http::shown_error_field(code_text, secrets);
}

}  // namespace gax_inference::openrouter
