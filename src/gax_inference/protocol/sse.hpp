// Server-sent events of the OpenAI family: splitting an event stream into events, and reading one
// Chat Completions or Responses event into stream events. The readers keep no state and never fail:
// whatever they cannot read yields fewer events or none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_inference/protocol/stream.hpp"

namespace gax_inference::stream {

// One line of a Chat Completions stream, including its "data: " prefix (the blank is required).
std::vector<StreamEvent> parse_openai_sse_line(std::string_view line);
// The same for the data payload alone (the line "data: " + data), without building the line.
std::vector<StreamEvent> parse_openai_sse_data(std::string_view data);
// One Responses event: its "event:" name and its data payload.
std::vector<StreamEvent> parse_openai_responses_sse_line(std::string_view event, std::string_view data);

// The error event whose data is the service's error object of `shape` (a failed reply's body is
// read the same way): its fields as sent; one naming neither a code nor a message is told in this
// system's words.
Error service_error_event(std::string_view data, gax_http::ErrorShape shape);
// Whether a data payload may hold an error object: looked at before parsing it as one.
inline bool may_hold_error(std::string_view data) { return data.find("\"error\"") != std::string_view::npos; }

// Splits an event stream, fed in chunks cut anywhere, into events: "event:" sets the name, "data:"
// lines are joined with line feeds, a blank line dispatches, lines starting with ":" are comments.
// Lines end with LF, CR LF or CR. One blank after a field's colon is dropped.
class SseDecoder {
 public:
  // Called with the event name ("" when none was given) and the joined data of each event.
  using Sink = std::function<void(std::string_view event, std::string_view data)>;

  // An event (or a line) bigger than `max_event_bytes` is dropped whole, so a peer cannot make the
  // reader hold an unbounded buffer; the events after it are read as usual.
  explicit SseDecoder(Sink sink, std::size_t max_event_bytes = kMaxEventBytes)
      : sink_(std::move(sink)), max_event_bytes_(max_event_bytes) {}

  void feed(std::string_view chunk);
  // End of the stream: a last line without its line end counts as ended, and an event that still
  // holds data is dispatched (servers often close without the final blank line).
  void finish();

  static constexpr std::size_t kMaxEventBytes = 64u << 20;

 private:
  void line(std::string_view l);
  void dispatch();

  Sink sink_;
  std::size_t max_event_bytes_;
  std::string partial_;         // an unfinished line carried to the next chunk
  bool skip_lf_ = false;        // the last chunk ended in CR: a leading LF belongs to it
  bool skipping_line_ = false;  // inside a line longer than the limit
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool overflow_ = false;
};

// Splits a whole event-stream body and reads every event with `parse` (name, data).
template <class Parse>
std::vector<StreamEvent> parse_event_stream(std::string_view body, Parse&& parse) {
  std::vector<StreamEvent> out;
  SseDecoder decoder([&](std::string_view event, std::string_view data) {
    for (auto& e : parse(event, data)) out.push_back(std::move(e));
  });
  decoder.feed(body);
  decoder.finish();
  return out;
}

}  // namespace gax_inference::stream
