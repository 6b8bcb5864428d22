// The readers of the managed inference and subscription answers over arbitrary bytes: the event
// stream read whole (its CR LF form must read like its LF form), the failure classification of a
// 429 body, the masking of a request's secrets (no remembered secret may survive), the same bytes
// as a message list turned into input items, and the bytes decoded as the request paths read a
// reply (by a declared charset; always UTF-8) and then read as events.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_base/charset.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/engine/responses_wire.hpp"
#include "gax_json/value.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto lf = gax_inference::parse_tindlow_responses_sse(body);
  if (body.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : body) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const auto cr = gax_inference::parse_tindlow_responses_sse(crlf);
    check(cr.completed == lf.completed && cr.events == lf.events);
  }
  (void)gax_inference::classify_codex_http_failure(429, body);

  gax_inference::CodexSecrets secrets;
  secrets.remember("tok-SECRET-1", "acct-42");
  const std::string masked = secrets.redact(body);
  check(masked.find("tok-SECRET-1") == std::string::npos && masked.find("acct-42") == std::string::npos);

  static constexpr std::string_view kContentTypes[] = {
      "text/event-stream", "text/event-stream; charset=utf-16le", "application/json; charset=ISO-8859-1",
      "text/plain; charset=shift_jis", "text/event-stream; charset=x-unknown"};
  const std::string text = gax_base::decode_body(body, kContentTypes[size % std::size(kContentTypes)]);
  check(gax_base::is_valid_utf8(text));
  (void)gax_inference::parse_tindlow_responses_sse(text);

  if (auto v = gax_json::parse(body); v && v->is_array()) {
    std::vector<gax_json::Value> messages(v->as_array().begin(), v->as_array().end());
    (void)gax_inference::tindlow_input_items(std::string("sys"), messages);
  }
  return 0;
}
