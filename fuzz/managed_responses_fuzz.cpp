// The readers of the managed inference and subscription answers over arbitrary bytes: the event
// stream read whole (its CR LF form must read like its LF form), the failure classification of a
// 429 body, the masking of a request's secrets (no remembered secret may survive, also once what
// is shaped like a credential is taken out after it), the failed-reply texts of the Codex back-end
// and of the managed gateway (their forms kept, each field within its bound, and no secret planted
// in the error object's fields shown in any of the forms it could be echoed in; the stream's error
// events likewise, as those paths tell them), the same bytes as a message list
// turned into input items, and the bytes decoded as the request paths read a reply (by a declared charset; always
// UTF-8) and then read as events.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "gax_base/charset.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/responses_wire.hpp"
#include "gax_json/value.hpp"

#include "planted_secret.hpp"
#include "stream_error.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// A failed reply of `shape` told as the back-end's path tells it: its form kept, the fields
// within their bound and valid UTF-8, none of `secrets` shown in any form it could be echoed in.
void check_failed_reply(std::string_view body, gax_http::ErrorShape shape, std::span<const std::string_view> secrets) {
  constexpr std::string_view kPrefix = "openai-codex request failed: HTTP 503 Service Unavailable: ";
  const std::string text = std::string(kPrefix) + gax_http::failed_reply_text(body, shape, secrets);
  for (auto s : secrets) check(!fuzz::shows_secret(text, s));
  if (auto e = gax_http::service_error(body, shape, secrets)) {
    check(text == std::string(kPrefix) + e->text());
    check(gax_base::is_valid_utf8(e->text()));
    check(fuzz::chars(e->message) <= gax_http::kMaxErrorField &&
          fuzz::chars(e->code) <= 2 * gax_http::kMaxErrorField + 3);
  } else {
    check(text == std::string(kPrefix) + gax_http::reply_size_text(body.size()));
  }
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
  secrets.remember("tok-SECRET-1");
  const std::string masked = secrets.redact(body);
  check(masked.find("tok-SECRET-1") == std::string::npos);
  // A text masked, then cleared of credential shapes.
  const std::string cleared = gax_base::redact_credentials(masked, secrets.list());
  check(cleared.find("tok-SECRET-1") == std::string::npos);

  // The input as a failed reply, and a remembered secret (or the managed service's bearer), in a
  // form the input chooses, spliced into it at a place it chooses, inside the error object's fields.
  const std::string_view bearer = "tdl-FUZZ-BEARER-7";
  const std::string_view maker_secrets[] = {bearer};
  check_failed_reply(body, gax_http::ErrorShape::codex, secrets.list());
  check_failed_reply(body, gax_http::ErrorShape::openai, maker_secrets);
  const std::string_view planted[] = {"tok-SECRET-1", bearer};
  const std::string_view secret = planted[size % std::size(planted)];
  const std::string field = fuzz::plant(body, secret).field;
  const std::string typed =
      R"({"error":{"type":")" + field + R"(","code":")" + field + R"(","message":")" + field + R"("}})";
  if (secret == bearer) {
    check_failed_reply(typed, gax_http::ErrorShape::openai, maker_secrets);
    check_failed_reply(R"({"error":")" + field + R"("})", gax_http::ErrorShape::openai, maker_secrets);
  } else {
    check_failed_reply(typed, gax_http::ErrorShape::codex, secrets.list());
    check_failed_reply(R"({"detail":")" + field + R"("})", gax_http::ErrorShape::codex, secrets.list());
  }
  // The stream's error events, as Codex and the maker's path tell them.
  const std::vector<std::string_view> codex_secrets = secrets.list();
  const std::span<const std::string_view> event_secrets = secret == bearer
                                                              ? std::span<const std::string_view>(maker_secrets)
                                                              : std::span<const std::string_view>(codex_secrets);
  // The maker's path reads the Responses table, Codex's its own.
  const auto table = secret == bearer ? gax_inference::ServiceCodes::responses : gax_inference::ServiceCodes::codex;
  fuzz::check_stream_errors(lf.events, event_secrets, table);
  for (const auto& e : fuzz::error_events(field))
    fuzz::check_stream_errors(
        gax_inference::parse_tindlow_responses_sse("event: " + (e.event.empty() ? std::string("error") : e.event) +
                                                   "\ndata: " + e.data + "\n\n")
            .events,
        event_secrets, table);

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
