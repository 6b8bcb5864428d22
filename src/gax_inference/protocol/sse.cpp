/*
 * Reads a model's streamed reply in two stages that the caller joins. SseDecoder gathers chunks of
 * bytes into lines and lines into events, and hands each event's name and data to its sink; the
 * parse functions then turn one payload into StreamEvents, appended to a vector in the order the
 * reader meets them. Only the decoder carries state from call to call: feed() may be called many
 * times and finish() must follow, or a last event without its blank line stays in the buffers. The
 * payload readers take absent members as null nodes and go on.
 */
#include "gax_inference/protocol/sse.hpp"

#include <cstring>

#include "gax_base/unicode.hpp"
#include "gax_inference/protocol/internal/chat_chunk.hpp"
#include "gax_inference/protocol/internal/json_read.hpp"

namespace gax_inference::stream {
namespace {

namespace j = gax_inference::protocol::json;
using gax_json::Node;

constexpr std::string_view kDataPrefix = "data: ";

// Prompt counts with the cached share cut to at most the prompt.
Usage usage_of(std::uint64_t input, std::uint64_t output, const Node* cached_node) {
  // The cut keeps the unsigned subtraction below from wrapping: input 100 with 150 cached gives
  // cached 100 and 0 uncached, not a huge number.
  std::uint64_t cached = std::min(j::count_or_zero(cached_node), input);
  return Usage{input - cached, output, cached, 0};
}

}  // namespace

// Appends in a fixed order: finish reason, text, tool calls, usage. Only the first choice is read.
// Usage stands outside the choice block because a chunk may carry it with an empty "choices"
// array.
void internal::read_chat_chunk(const Node& root, std::vector<StreamEvent>& out) {
  if (const Node* choice = j::element(j::member(root, "choices"), 0)) {
    if (auto reason = j::str(j::member(choice, "finish_reason")); reason && !reason->empty())
      out.emplace_back(FinishReason{std::string(*reason)});
    const Node* delta = j::member(choice, "delta");
    if (auto content = j::str(j::member(delta, "content")); content && !content->empty())
      out.emplace_back(TextDelta{std::string(*content)});
    if (const Node* calls = j::member(delta, "tool_calls"); calls && calls->is_array()) {
      for (const Node& call : calls->elements()) {
        const Node* function = j::member(call, "function");
        if (!function) continue;
        // A missing, negative or fractional index reads as 0, so such a call shares its index with
        // a real call 0.
        const std::uint64_t index = j::count_or_zero(j::member(call, "index"));
        // The presence of a name starts a call, even an empty one; later pieces of the same call
        // carry arguments only and are tied to it by index.
        if (auto name = j::str(j::member(function, "name"))) {
          std::optional<std::string> id;
          if (auto s = j::str(j::member(call, "id"))) id.emplace(*s);
          out.emplace_back(ToolCallStart{index, std::move(id), std::string(*name)});
        }
        if (auto args = j::str(j::member(function, "arguments")); args && !args->empty())
          out.emplace_back(ToolCallArgumentsDelta{index, std::string(*args)});
      }
    }
  }
  if (const Node* usage = j::member(root, "usage")) {
    const std::uint64_t prompt = j::count_or_zero(j::member(usage, "prompt_tokens"));
    const std::uint64_t completion = j::count_or_zero(j::member(usage, "completion_tokens"));
    // A usage object with both counts at zero makes no event here, unlike in responses_usage,
    // where the mere presence of the object is enough.
    if (prompt != 0 || completion != 0)
      out.emplace_back(usage_of(prompt, completion, j::path(usage, "prompt_tokens_details", "cached_tokens")));
  }
}

namespace {

Usage responses_usage(const Node* usage) {
  return usage_of(j::count_or_zero(j::member(usage, "input_tokens")),
                  j::count_or_zero(j::member(usage, "output_tokens")),
                  j::path(usage, "input_tokens_details", "cached_tokens"));
}

// The call id of a function call item: "call_id" when that member exists (a string gives the id,
// anything else none), otherwise "id".
std::optional<std::string> call_id_of(const Node* item) {
  const Node* chosen = j::member(item, "call_id");
  if (!chosen) chosen = j::member(item, "id");
  if (auto s = j::str(chosen)) return std::string(*s);
  return std::nullopt;
}

// The branch is chosen by the event name alone, not by a "type" inside the payload, and a name not
// listed yields nothing. An absent output_index reads as 0.
void read_responses_event(std::string_view event, const Node& root, std::vector<StreamEvent>& out) {
  const std::uint64_t output_index = j::count_or_zero(j::member(root, "output_index"));
  if (event == "response.output_text.delta") {
    if (auto d = j::str(j::member(root, "delta")); d && !d->empty()) out.emplace_back(TextDelta{std::string(*d)});
  } else if (event == "response.output_item.added") {
    const Node* item = j::member(root, "item");
    // A missing type is an empty optional, which never equals a filled one, so an item without a
    // type is left out too.
    if (j::str(j::member(item, "type")) != std::optional<std::string_view>("function_call")) return;
    auto name = j::str_or_empty(j::member(item, "name"));
    // An empty name starts no call, yet arguments sent with the item are still passed on below.
    // Their last field is false here and true in the "done" events.
    if (!name.empty()) out.emplace_back(ToolCallStart{output_index, call_id_of(item), std::string(name)});
    if (auto args = j::str(j::member(item, "arguments")); args && !args->empty())
      out.emplace_back(ToolCallArguments{output_index, std::string(*args), false});
  } else if (event == "response.output_item.done") {
    const Node* item = j::member(root, "item");
    auto type = j::str(j::member(item, "type"));
    if (type == std::optional<std::string_view>("function_call")) {
      if (auto args = j::str(j::member(item, "arguments")); args && !args->empty())
        out.emplace_back(ToolCallArguments{output_index, std::string(*args), true});
    } else if (type == std::optional<std::string_view>("reasoning")) {
      out.emplace_back(OutputItem{j::to_value(item)});
    }
  } else if (event == "response.function_call_arguments.delta") {
    // Empty deltas are passed on here, while empty text deltas are dropped.
    if (auto d = j::str(j::member(root, "delta")))
      out.emplace_back(ToolCallArgumentsDelta{output_index, std::string(*d)});
  } else if (event == "response.function_call_arguments.done") {
    if (auto a = j::str(j::member(root, "arguments")))
      out.emplace_back(ToolCallArguments{output_index, std::string(*a), true});
  } else if (event == "response.completed") {
    const Node* response = j::member(root, "response");
    // Without a response object even Completed is withheld; with one, usage goes out ahead of
    // Completed.
    if (!response) return;
    if (const Node* usage = j::member(response, "usage")) out.emplace_back(responses_usage(usage));
    out.emplace_back(Completed{});
  } else if (event == "response.incomplete") {
    const Node* response = j::member(root, "response");
    if (!response) return;
    if (const Node* usage = j::member(response, "usage")) out.emplace_back(responses_usage(usage));
    // A missing or non-string reason becomes "incomplete". The reason is reported twice, as the
    // finish reason and inside the error text that follows it.
    std::string reason(j::str(j::path(response, "incomplete_details", "reason")).value_or("incomplete"));
    out.emplace_back(FinishReason{reason});
    out.emplace_back(Error{"managed inference incomplete: " + reason});
  }
}

// The error object a chunk holds in place of its choices ("error": null is none), or that a local
// server sends as the chunk itself ({"object": "error", "message", "type", "code"}), as its whole
// replies are read.
[[gnu::noinline, gnu::cold]] void read_chat_error(std::string_view data, std::vector<StreamEvent>& out) {
  // Parses the payload a second time, only to decide whether it is an error. The flag stays false
  // unless the document shows one, and then the raw data goes to service_error_event.
  bool error = false;
  (void)j::with_document(data, [&](const Node& root) {
    const Node* e = j::member(root, "error");
    error = (e != nullptr && !e->is_null()) ||
            j::str(j::member(root, "object")) == std::optional<std::string_view>("error");
  });
  if (error) out.push_back(service_error_event(data, gax_http::ErrorShape::openai));
}

}  // namespace

std::vector<StreamEvent> parse_openai_sse_line(std::string_view line) {
  // The blank is compared as part of the prefix, so "data:{}" yields nothing here, although
  // SseDecoder::line accepts it. Payloads that come out of the decoder belong in
  // parse_openai_sse_data.
  if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) return {};
  return parse_openai_sse_data(line.substr(kDataPrefix.size()));
}

std::vector<StreamEvent> parse_openai_sse_data(std::string_view data) {
  std::vector<StreamEvent> out;
  // The end marker is not JSON and makes no event of its own.
  if (data == "[DONE]") return out;
  (void)j::with_document(data, [&](const Node& root) { internal::read_chat_chunk(root, out); });
  // A server that fails partway sends its error object in place of a chunk: looked for only where
  // the chunk told nothing, away from the ordinary chunk's road.
  if (out.empty() && may_hold_error(data)) read_chat_error(data, out);
  return out;
}

std::vector<StreamEvent> parse_openai_responses_sse_line(std::string_view event, std::string_view data) {
  std::vector<StreamEvent> out;
  // Failure events skip the ordinary reader and always give exactly one Error, even when the
  // payload names nothing usable.
  if (event == "response.failed" || event == "error") {
    out.push_back(service_error_event(data, gax_http::ErrorShape::responses_event));
    return out;
  }
  (void)j::with_document(data, [&](const Node& root) { read_responses_event(event, root, out); });
  return out;
}

Error service_error_event(std::string_view data, gax_http::ErrorShape shape) {
  // Either the fields are set and the message is empty, or the message is set and the fields are
  // absent.
  if (auto fields = gax_http::error_fields(data, shape)) return Error{{}, std::move(*fields)};
  return Error{"the stream's error event named neither a code nor a message", std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Event-stream splitting.

void SseDecoder::feed(std::string_view chunk) {
  // Lines that lie whole inside the chunk are handed on as views into it; only a line that crosses
  // a chunk border is copied into partial_.
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  // An empty chunk must leave the flag set, since the LF may still come in the chunk after it.
  if (skip_lf_ && p != end) {
    if (*p == '\n') ++p;
    skip_lf_ = false;
  }
  while (p != end) {
    const auto rest = static_cast<std::size_t>(end - p);
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
    const char* stop = lf ? lf : end;
    // The search for CR stops at the LF, so whichever comes first ends the line.
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    const char* eol = cr ? cr : lf;
    if (!eol) {
      // No line end in the rest of the chunk: keep it for the next one, unless the line has grown
      // past the limit: then it is skipped to its end and its event dropped.
      if (skipping_line_) return;
      if (partial_.size() + rest > max_event_bytes_) {
        // Setting overflow_ as well makes dispatch() drop data already gathered for this event.
        overflow_ = true;
        skipping_line_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.append(p, rest);
      }
      return;
    }
    std::string_view l(p, static_cast<std::size_t>(eol - p));
    // The tail of an oversized line is thrown away without calling line(), which would otherwise
    // read it as a field.
    if (skipping_line_) {
      skipping_line_ = false;  // the end of the oversized line
    } else if (!partial_.empty()) {
      partial_.append(l);
      line(partial_);
      partial_.clear();
    } else {
      line(l);
    }
    p = eol + 1;
    if (*eol == '\r') {
      // The line has already been handled; only the question whether an LF follows waits for the
      // next chunk.
      if (p == end)
        skip_lf_ = true;
      else if (*p == '\n')
        ++p;
    }
  }
}

// The last line has to go in before the dispatch, so that its data counts. Afterwards all state is
// back at its starting values.
void SseDecoder::finish() {
  skipping_line_ = false;
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  skip_lf_ = false;
  dispatch();
}

void SseDecoder::line(std::string_view l) {
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') return;  // a comment (keep-alive)
  const auto colon = l.find(':');
  // Without a colon, find gives npos and the whole line is the field name: "data" alone adds an
  // empty data line.
  std::string_view field = l.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (overflow_) return;
    // The extra 1 is for the joining line feed and is charged on the first line too: with a limit
    // of 64, a single value of 63 bytes passes and one of 64 does not.
    if (data_.size() + value.size() + 1 > max_event_bytes_) {
      overflow_ = true;
      return;
    }
    // Tests the flag, not whether data_ is empty, so an empty first data line still counts:
    // "data:" then "data: x" gives "\nx".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  }
  // "id", "retry" and unknown fields carry nothing a reply reader uses.
}

void SseDecoder::dispatch() {
  // The sink gets views of buffers cleared right after the call, so it must copy what it keeps. An
  // event without data is not reported, and its name is cleared so that the next event does not
  // inherit it.
  if (has_data_ && !overflow_) sink_(event_, data_);
  event_.clear();
  data_.clear();
  has_data_ = false;
  overflow_ = false;
}

}  // namespace gax_inference::stream
