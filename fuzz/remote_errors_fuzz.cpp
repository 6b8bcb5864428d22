// Provider error bodies as the remote back-end tells them, over arbitrary bytes: the text keeps its
// "API returned {status}: " form, names the protocol's error fields each within its bound, and
// never shows a secret of the call in any form it could be echoed in (any case, percent-encoded,
// JSON-escaped, base64, a piece of 12), planted in one of them inside the error object's fields
// (and Bedrock's exception header) around the input's own bytes. A rate limit is read only from a
// code of the error object. The error chain of a client failure stays
// within its cap and never shows a query credential that follows it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/remote_failure.hpp"

#include "planted_secret.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// The call's key and Bedrock's AWS credentials.
constexpr std::string_view kKey = "sk-FUZZ-KEY-1";
constexpr std::string_view kAwsId = "AKIAFUZZKEYID0000";
constexpr std::string_view kAwsSecret = "FUZZ/AWS+SECRET/KEY";
constexpr std::string_view kAwsToken = "FUZZ-SESSION-TOKEN-1";
constexpr std::string_view kSecrets[] = {kKey, kAwsId, kAwsSecret, kAwsToken};

bool holds_a_secret(std::string_view text) {
  for (auto s : kSecrets)
    if (fuzz::shows_secret(text, s)) return true;
  return false;
}

constexpr std::string_view kPrefix = "API returned 503 Service Unavailable: ";

void check_text(std::string_view body, gax_inference::ApiProtocol protocol,
                std::optional<std::string_view> amzn = std::nullopt) {
  const std::string text =
      gax_inference::api_returned_text(503, gax_inference::provider_error_text(body, protocol, kSecrets, amzn));
  check(text.starts_with(kPrefix));
  check(!holds_a_secret(text));
  const auto shape = gax_inference::error_shape(protocol);
  const auto e = gax_http::service_error(body, shape, kSecrets);
  // A rate limit read from a reply other than a 429 is one of its codes: the error object has one.
  if (gax_inference::rate_limited_reply(400, body, gax_inference::service_codes(protocol)))
    check(e && !e->code.empty());
  if (e) {
    check(gax_base::is_valid_utf8(e->text()));
    check(fuzz::chars(e->message) <= gax_http::kMaxErrorField &&
          fuzz::chars(e->request_id) <= gax_http::kMaxErrorField);
    // The code and at most one finer code, each within the bound: "code (finer)".
    check(fuzz::chars(e->code) <= 2 * gax_http::kMaxErrorField + 3);
  } else {
    check(text == std::string(kPrefix) + gax_http::reply_size_text(body.size()));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using gax_inference::ApiProtocol;
  // The input itself, as the reply of a protocol it chooses.
  static constexpr ApiProtocol kProtocols[] = {ApiProtocol::OpenAiCompat, ApiProtocol::Anthropic, ApiProtocol::Google,
                                               ApiProtocol::Bedrock};
  check_text(body, kProtocols[size % std::size(kProtocols)], body);

  // A secret, in a form the input chooses, spliced into it at a place it chooses, inside each
  // protocol's fields.
  const std::string_view secret = kSecrets[size % std::size(kSecrets)];
  const fuzz::Planted planted = fuzz::plant(body, secret);
  const std::string& field = planted.field;
  check_text(R"({"error":{"type":"t","code":")" + field + R"(","message":")" + field + R"("}})",
             ApiProtocol::OpenAiCompat);
  check_text(R"({"error":")" + field + R"("})", ApiProtocol::OpenRouter);
  check_text(R"({"type":"error","error":{"type":")" + field + R"(","message":")" + field + R"("}})",
             ApiProtocol::Anthropic);
  check_text(R"([{"error":{"status":")" + field + R"(","code":400,"message":")" + field + R"("}}])",
             ApiProtocol::VertexAi);
  const std::string header = std::string(planted.before) + planted.form;
  check_text(R"({"message":")" + field + R"("})", ApiProtocol::Bedrock, header);
  check_text(R"({"__type":"ns#)" + field + R"(","Message":")" + field + R"("})", ApiProtocol::Bedrock);

  const std::string chained = gax_inference::error_chain(body);
  check(chained.size() <= 512 + std::string_view("... (truncated)").size());
  // A credential appended as a query never survives the chain; the input itself may hold the same
  // text (the fuzzer learns it), and that copy is no credential.
  constexpr std::string_view query_secret = "FUZZ-SECRET-9";
  if (body.find(query_secret) == std::string_view::npos) {
    const std::string with_credential = std::string(body) + "?token=" + std::string(query_secret);
    const std::string_view sources[] = {body, "os error"};
    check(gax_inference::error_chain(with_credential, sources).find(query_secret) == std::string::npos);
  }
  return 0;
}
