// The provider-neutral events of a streamed reply and their fold into one reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gax_http/failed_reply.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/internal/usage.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::stream {

struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolCallStart {
  std::uint64_t index = 0;  // position of the call in the reply
  std::optional<std::string> id;
  std::string name;
  friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
};
struct ToolCallArgumentsDelta {
  std::uint64_t index = 0;
  std::string delta;  // a fragment of the call's argument JSON text
  friend bool operator==(const ToolCallArgumentsDelta&, const ToolCallArgumentsDelta&) = default;
};
struct ToolCallArguments {
  std::uint64_t index = 0;
  std::string arguments;  // the call's whole argument JSON text
  bool done = false;      // from an event that closes the call
  friend bool operator==(const ToolCallArguments&, const ToolCallArguments&) = default;
};
struct Usage {
  std::uint64_t input_tokens = 0;  // without the tokens served from the prompt cache
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct FinishReason {
  std::string reason;
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};
struct OutputItem {
  gax_json::Value item;  // kept whole
  friend bool operator==(const OutputItem&, const OutputItem&) = default;
};
// The service's error fields an error event carries, held behind a pointer so that every event of
// a stream (a variant as large as its largest kind) stays as small as its other kinds need.
// Compared by value.
class ServiceFields {
 public:
  ServiceFields() = default;
  ServiceFields(std::nullopt_t) {}        // NOLINT: none, as an optional's
  ServiceFields(gax_http::ErrorFields f)  // NOLINT: converts as an optional's value would
      : fields_(std::make_shared<const gax_http::ErrorFields>(std::move(f))) {}
  ServiceFields(std::optional<gax_http::ErrorFields> f) {  // NOLINT
    if (f) fields_ = std::make_shared<const gax_http::ErrorFields>(std::move(*f));
  }
  explicit operator bool() const { return fields_ != nullptr; }
  const gax_http::ErrorFields& operator*() const { return *fields_; }
  const gax_http::ErrorFields* operator->() const { return fields_.get(); }
  friend bool operator==(const ServiceFields& a, const ServiceFields& b) {
    return a.fields_ == b.fields_ || (a.fields_ && b.fields_ && *a.fields_ == *b.fields_);
  }

 private:
  std::shared_ptr<const gax_http::ErrorFields> fields_;
};

// An error the stream tells: the service's own error object, read from the event as a failed
// reply's body is read and not yet shown (its secrets are taken out where the call's are known),
// this system's own words for what it tells of the stream itself, or both (a gateway's advice
// with its message).
struct Error {
  std::string message;    // this system's words; empty when `service` says it all
  ServiceFields service;  // the service's code, finer codes and message as sent
  // The HTTP status the event itself gives its failure, where the protocol's event carries one
  // (OpenRouter's numeric code, once the stream has started); else the codes tell it.
  std::optional<std::uint16_t> status;
  friend bool operator==(const Error&, const Error&) = default;
};

struct Done {
  bool flag = false;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Completed {
  std::string text;
  std::vector<ToolCall> tool_calls;
  friend bool operator==(const Completed&, const Completed&) = default;
};

// A reasoning block opens at its position in the reply (its text and signature may follow in
// deltas); a redacted one carries its data whole. Kept so that a follow-up turn can send the
// blocks back as the provider requires.
struct ThinkingStart {
  std::uint64_t index = 0;
  std::string text;
  std::optional<std::string> signature;
  std::optional<std::string> redacted_data;
  friend bool operator==(const ThinkingStart&, const ThinkingStart&) = default;
};
// A fragment of a reasoning block's text (a block not yet opened is opened by it).
struct ThinkingDelta {
  std::uint64_t index = 0;
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
// A fragment of a reasoning block's signature.
struct ThinkingSignatureDelta {
  std::uint64_t index = 0;
  std::string signature;
  friend bool operator==(const ThinkingSignatureDelta&, const ThinkingSignatureDelta&) = default;
};

using StreamEvent =
    std::variant<TextDelta, ToolCallStart, ToolCallArgumentsDelta, ToolCallArguments, Usage, FinishReason, OutputItem,
                 Error, Done, Completed, ThinkingStart, ThinkingDelta, ThinkingSignatureDelta>;

// A short diagnostic form of an event, for test failures and logs.
std::string debug_string(const StreamEvent& e);

struct AccumulatedResponse {
  std::optional<protocol::ApiUsage> usage;  // absent when no Usage event arrived
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::vector<gax_json::Value> output_items;  // only from finish_with_provider_output_items
  std::vector<ThinkingBlock> thinking;        // in the order of their positions in the reply
  friend bool operator==(const AccumulatedResponse&, const AccumulatedResponse&) = default;
};

// Folds stream events, in arrival order, into one reply. A plain value owned by one caller, consumed
// by one of the two finishing operations.
class StreamAccumulator {
 public:
  void push(const StreamEvent& event);
  void push(StreamEvent&& event);  // the same fold, taking the event's strings instead of copying them

  AccumulatedResponse finish_with_provider_output_items() &&;
  AccumulatedResponse finish_with_usage() &&;  // the collected output items are discarded

 private:
  // What one tool-call index collected.
  struct Slot {
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> deltas;  // concatenated argument fragments
    std::optional<std::string> initial_arguments;
    std::optional<std::string> final_arguments;
  };
  template <class E>
  void fold(E&& event);

  std::string text_;
  std::vector<gax_json::Value> output_items_;
  std::optional<std::string> finish_reason_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::map<std::uint64_t, ThinkingBlock> thinking_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::uint64_t cache_read_tokens_ = 0;
  std::uint64_t cache_write_tokens_ = 0;
  bool has_usage_ = false;
};

}  // namespace gax_inference::stream
