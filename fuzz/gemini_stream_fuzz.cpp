// The Gemini readers over arbitrary bytes: the input as an event stream whose data lines the line
// reader takes (folded, cut where the first byte says), and as a whole reply. Nothing may crash; the
// fold must not depend on where the stream was cut; a reply fails only with its documented texts.
// A data line holding the service's error object, a secret of the call planted in its fields, is
// told as the back-end tells it: no form of the secret shown, the message marked and bounded, the
// status the one a whole reply of the same body would give its verdicts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_inference/protocol/google.hpp"
#include "gax_inference/protocol/sse.hpp"

#include "stream_error.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

gax_inference::stream::AccumulatedResponse fold(std::string_view body, std::size_t cut) {
  namespace s = gax_inference::stream;
  s::StreamAccumulator acc;
  std::uint64_t next_call = 0;  // calls are numbered across the reply's lines
  s::SseDecoder decoder([&](std::string_view, std::string_view data) {
    for (auto& e : gax_inference::protocol::parse_google_sse_line(data, next_call)) acc.push(std::move(e));
  });
  decoder.feed(body.substr(0, cut));
  decoder.feed(body.substr(cut));
  decoder.finish();
  return std::move(acc).finish_with_usage();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  check(fold(body, cut) == fold(body, body.size()));
  constexpr auto kTable = gax_inference::ServiceCodes::google;
  const auto told = gax_inference::protocol::parse_google_sse_line(body);
  fuzz::check_stream_errors(told, {}, kTable);
  check(fuzz::stream_whole_agree(told, body, {}, kTable));
  constexpr std::string_view kKey = "AIzaFUZZ-GOOGLE-KEY-1";
  const std::string_view secrets[] = {kKey};
  for (const auto& e : fuzz::error_events(fuzz::plant(body, kKey).field)) {
    const auto events = gax_inference::protocol::parse_google_sse_line(e.data);
    fuzz::check_stream_errors(events, secrets, kTable);
    check(fuzz::stream_whole_agree(events, e.data, secrets, kTable));
  }

  const auto& handler = gax_inference::protocol::handler_for(gax_inference::ApiProtocol::Google);
  auto reply = handler.parse_response(body);
  if (!reply) {
    const std::string text = reply.error().message();
    check(text.starts_with("inference failed: parse response: ") ||
          text.starts_with("inference failed: Google blocked the request (blockReason: ") ||
          text.starts_with("inference failed: Google returned no content (finishReason: "));
  } else {
    for (const auto& call : reply->tool_calls) check(!call.name.empty() && !call.id);
  }
  // Addresses quoted in texts: stripping is idempotent and never grows the text.
  const std::string stripped = gax_inference::protocol::strip_url_queries(body);
  check(stripped.size() <= body.size());
  check(gax_inference::protocol::strip_url_queries(stripped) == stripped);
  return 0;
}
