// The readers of the managed gateway's not-configured answer, of gateway-state.json and of
// OpenRouter's gone-model answer over arbitrary bytes: nothing may crash; only 5xx statuses are
// recognised, and a recognised answer's detail is its message or else its code, shown as a failed
// reply's field; a state read back from its own text is the same state; a 404 always names a gone
// model, a 400 only with a JSON object for its body, any other status never.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_base/time.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/engine/openrouter.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace orr = gax_inference::openrouter;
  for (int status : {404, 500, 503, 599}) {
    auto detail = orr::gateway_unconfigured_detail(status, text, {});
    if (status < 500) check(!detail);
    if (detail) {
      // The message or else the code, as a failed reply's field: not blank, trimmed, within its bound.
      check(!detail->empty() && gax_base::trim_white_space(*detail) == *detail);
      check(gax_base::is_valid_utf8(*detail) && gax_base::decode_utf8(*detail).size() <= 300);
    }
  }
  check(orr::model_gone_reply(404, text));
  check(!orr::model_gone_reply(500, text) && !orr::model_gone_reply(200, text));
  if (orr::model_gone_reply(400, text)) check(text.find('{') != std::string_view::npos);
  const orr::GatewayState state = orr::gateway_state_from_text(text);
  if (state.openrouter_unconfigured_at) {
    const std::string again =
        "{\"openrouter_unconfigured_at\":\"" + gax_base::format_rfc3339(*state.openrouter_unconfigured_at) + "\"}";
    check(orr::gateway_state_from_text(again) == state);
  }
  return 0;
}
