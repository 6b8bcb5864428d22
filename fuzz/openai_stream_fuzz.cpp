// Event streams of the OpenAI family over arbitrary bytes: the stream splitter fed in chunks cut at
// fuzzer-chosen places, each event read by the Chat Completions, OpenRouter and Responses readers and
// folded by an accumulator. Nothing may crash, and the events cannot depend on where the chunks
// were cut. Error events of each shape, a secret of the call planted in their fields, are told as
// the back-end tells them: no form of the secret shown, the service's message marked and bounded,
// the status the same as the whole reply of the same body would give its verdicts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/protocol/handler.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_inference/protocol/stream.hpp"

#include "stream_error.hpp"

namespace {
using namespace gax_inference;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  std::string event, data;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> split(std::string_view body, std::size_t step) {
  std::vector<Seen> out;
  stream::SseDecoder d([&](std::string_view e, std::string_view data) {
    out.push_back({std::string(e), std::string(data)});
  });
  if (step == 0) {
    d.feed(body);
  } else {
    for (std::size_t i = 0; i < body.size(); i += step) d.feed(body.substr(i, step));
  }
  d.finish();
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 9;  // 0: one chunk
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = split(body, 0);
  check(split(body, step) == whole);

  stream::StreamAccumulator chat, router, responses;
  for (const auto& e : whole) {
    for (auto& ev : protocol::handler_for(ApiProtocol::OpenAiCompat).parse_stream_event(e.event, e.data)) chat.push(ev);
    for (auto& ev : protocol::handler_for(ApiProtocol::OpenRouter).parse_stream_event(e.event, e.data)) router.push(ev);
    for (auto& ev : protocol::handler_for(ApiProtocol::OpenAiResponses).parse_stream_event(e.event, e.data))
      responses.push(std::move(ev));
    // The line form and the data form of the chat reader agree.
    check(stream::parse_openai_sse_line("data: " + e.data) == stream::parse_openai_sse_data(e.data));
  }
  (void)std::move(chat).finish_with_usage();
  (void)std::move(router).finish_with_usage();
  (void)std::move(responses).finish_with_provider_output_items();

  // The call's key, in a form the input chooses, planted in each error event's fields.
  constexpr std::string_view kKey = "sk-FUZZ-STREAM-KEY-1";
  const std::string_view secrets[] = {kKey};
  for (const auto& e : fuzz::error_events(fuzz::plant(body, kKey).field)) {
    for (ApiProtocol p :
         {ApiProtocol::OpenAiCompat, ApiProtocol::AzureOpenAi, ApiProtocol::OpenRouter, ApiProtocol::OpenAiResponses}) {
      const auto events = protocol::handler_for(p).parse_stream_event(e.event, e.data);
      fuzz::check_stream_errors(events, secrets, service_codes(p));
      check(fuzz::stream_whole_agree(events, e.data, secrets, service_codes(p)));
    }
  }
  // A local server's top-level error object is an error of its status, whatever its fields hold.
  const std::string top = R"({"object":"error","message":")" + fuzz::plant(body, kKey).field + R"(","code":400})";
  for (ApiProtocol p : {ApiProtocol::OpenAiCompat, ApiProtocol::AzureOpenAi}) {
    const auto events = protocol::handler_for(p).parse_stream_event("", top);
    check(events.size() == 1 && std::holds_alternative<stream::Error>(events[0]));
    check(stream_event_failure("p", "p stream error: ", std::get<stream::Error>(events[0]), secrets, service_codes(p))
              .status() == std::optional<std::uint16_t>(400));
  }
  return 0;
}
