// The Anthropic readers over arbitrary bytes: the input is split as an event stream (cut where its
// first byte says) and every event read by the stream reader, then folded; the same bytes are read
// as a whole reply. Nothing may crash; the fold must not depend on where the stream was cut; a reply
// fails only with the parse error. Error events, a secret of the call planted in their fields, are
// told as the back-end tells them: no form of the secret shown, the service's message marked and
// bounded, the status the one a whole reply of the same body would give its verdicts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_inference/protocol/anthropic.hpp"
#include "gax_inference/protocol/sse.hpp"

#include "stream_error.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

gax_inference::stream::AccumulatedResponse fold(std::string_view body, std::size_t cut) {
  namespace s = gax_inference::stream;
  s::StreamAccumulator acc;
  s::SseDecoder decoder([&](std::string_view event, std::string_view data) {
    for (auto& e : gax_inference::protocol::parse_anthropic_sse_line(event, data)) acc.push(std::move(e));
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

  const auto& handler = gax_inference::protocol::handler_for(gax_inference::ApiProtocol::Anthropic);
  auto reply = handler.parse_response(body);
  if (!reply) check(reply.error().message().starts_with("inference failed: parse response: "));
  // Every event name the reader knows, over the same data.
  for (std::string_view name : {"message_start", "message_delta", "content_block_start", "content_block_delta"})
    (void)handler.parse_stream_event(name, body);
  constexpr auto kTable = gax_inference::ServiceCodes::anthropic;
  const auto told = handler.parse_stream_event("error", body);
  fuzz::check_stream_errors(told, {}, kTable);
  check(fuzz::stream_whole_agree(told, body, {}, kTable));
  constexpr std::string_view kKey = "sk-ant-FUZZ-KEY-1";
  const std::string_view secrets[] = {kKey};
  for (const auto& e : fuzz::error_events(fuzz::plant(body, kKey).field)) {
    const auto events = handler.parse_stream_event("error", e.data);
    fuzz::check_stream_errors(events, secrets, kTable);
    check(fuzz::stream_whole_agree(events, e.data, secrets, kTable));
  }
  return 0;
}
