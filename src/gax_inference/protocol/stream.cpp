/*
 * Renders stream events as debug text and folds them into one reply. Each pushed event passes
 * through one visitor that files its content under the running text, a slot per tool-call index, a
 * thinking block per index, usage maxima or the collected items. Argument text is only gathered at
 * that stage. Finishing sorts the started calls, picks and parses one argument text for each, and
 * searches the text for embedded calls. Both finishing operations consume the accumulator, so all
 * pushes come first.
 */
#include "gax_inference/protocol/stream.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <map>
#include <type_traits>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/tool_call_text.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace gax_inference::stream {
namespace {

std::string quoted_text(std::string_view s) { return gax_json::to_string(std::string(s)); }

// The argument map of a finished call; malformed text degrades to an empty map with a warning.
std::map<std::string, gax_json::Value> parse_arguments(const std::string& text, const std::string& tool,
                                                       std::uint64_t index) {
  // Blank text counts as a call without arguments, so it returns before the parser could turn it
  // into a warning.
  if (gax_base::is_blank(text)) return {};
  // The model wrote the text: a lone surrogate escape in it reads as U+FFFD, the arguments kept.
  auto parsed = gax_json::from_peer_str<std::map<std::string, gax_json::Value>>(text);
  // Valid JSON of another shape, such as [1,2], does not convert to a map either and takes the
  // warning path below.
  if (parsed) return std::move(*parsed);
  gax_base::logger(gax_base::log_target::inference_stream)
      ->warn(
          "tool-call arguments were not valid JSON; returning an empty argument map tool={} output_index={} error={}",
          tool, index, parsed.error().message());
  return {};
}

}  // namespace

// Absent optionals print as a bare None, which the quotes around real strings keep apart from the
// text "None": a start at index 3 without an id gives ToolCallStart(3, None, "f").
std::string debug_string(const StreamEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          return "TextDelta(" + quoted_text(v.text) + ")";
        } else if constexpr (std::is_same_v<T, ToolCallStart>) {
          return "ToolCallStart(" + std::to_string(v.index) + ", " + (v.id ? quoted_text(*v.id) : "None") + ", " +
                 quoted_text(v.name) + ")";
        } else if constexpr (std::is_same_v<T, ToolCallArgumentsDelta>) {
          return "ToolCallArgumentsDelta(" + std::to_string(v.index) + ", " + quoted_text(v.delta) + ")";
        } else if constexpr (std::is_same_v<T, ToolCallArguments>) {
          return "ToolCallArguments(" + std::to_string(v.index) + ", " + quoted_text(v.arguments) + ", " +
                 (v.done ? "done" : "initial") + ")";
        } else if constexpr (std::is_same_v<T, Usage>) {
          return "Usage(" + std::to_string(v.input_tokens) + ", " + std::to_string(v.output_tokens) + ", " +
                 std::to_string(v.cache_read_tokens) + ", " + std::to_string(v.cache_write_tokens) + ")";
        } else if constexpr (std::is_same_v<T, FinishReason>) {
          return "FinishReason(" + quoted_text(v.reason) + ")";
        } else if constexpr (std::is_same_v<T, OutputItem>) {
          return "OutputItem(" + gax_json::write(v.item) + ")";
        } else if constexpr (std::is_same_v<T, Error>) {
          if (!v.service) return "Error(" + quoted_text(v.message) + ")";
          std::string codes;
          // The list is empty only before the first code, since even an empty code adds its
          // quotes; that is what places the separators.
          for (const auto& c : v.service->codes) codes += (codes.empty() ? "" : ", ") + quoted_text(c);
          return "Error(service [" + codes + "], " +
                 (v.service->message ? quoted_text(*v.service->message) : std::string("None")) + ")";
        } else if constexpr (std::is_same_v<T, Done>) {
          return std::string("Done(") + (v.flag ? "true" : "false") + ")";
        } else if constexpr (std::is_same_v<T, ThinkingStart>) {
          return "ThinkingStart(" + std::to_string(v.index) + ", " + quoted_text(v.text) + ", " +
                 (v.signature ? quoted_text(*v.signature) : "None") + ", " +
                 (v.redacted_data ? quoted_text(*v.redacted_data) : "None") + ")";
        } else if constexpr (std::is_same_v<T, ThinkingDelta>) {
          return "ThinkingDelta(" + std::to_string(v.index) + ", " + quoted_text(v.text) + ")";
        } else if constexpr (std::is_same_v<T, ThinkingSignatureDelta>) {
          return "ThinkingSignatureDelta(" + std::to_string(v.index) + ", " + quoted_text(v.signature) + ")";
        } else {
          // Completed is the one kind left here. A kind newly added to the variant would also land
          // in this branch, so give it its own test above.
          return "Completed(" + quoted_text(v.text) + ", " + std::to_string(v.tool_calls.size()) + " calls)";
        }
      },
      e);
}

template <class E>
void StreamAccumulator::fold(E&& event) {
  // True only for the rvalue push: there E is StreamEvent, while the const push deduces const
  // StreamEvent& and must leave the caller's event intact.
  constexpr bool movable = !std::is_const_v<std::remove_reference_t<E>> && std::is_rvalue_reference_v<E&&>;
  // The visitor sees an lvalue in both cases, so this decides between moving and copying.
  // decltype(auto) keeps the result a reference; plain auto would make an extra string.
  auto take = [](auto& s) -> decltype(auto) {
    if constexpr (movable)
      return std::move(s);
    else
      return static_cast<const std::remove_reference_t<decltype(s)>&>(s);
  };
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          text_.append(v.text);
        } else if constexpr (std::is_same_v<T, ToolCallStart>) {
          // Indexing creates the slot on first sight, so a call's events may arrive in any order.
          // A repeated start replaces the name but keeps the fragments.
          Slot& slot = slots_[v.index];
          slot.name = take(v.name);
          if (!slot.deltas) slot.deltas.emplace();
          // A later start without an id leaves the earlier id in place.
          if (v.id) slot.id = take(*v.id);
        } else if constexpr (std::is_same_v<T, ToolCallArgumentsDelta>) {
          Slot& slot = slots_[v.index];
          if (!slot.deltas) slot.deltas.emplace();
          slot.deltas->append(v.delta);
        } else if constexpr (std::is_same_v<T, ToolCallArguments>) {
          // Whole texts replace earlier ones of the same kind. The two kinds stay apart so that
          // finishing, not arrival order, decides which wins.
          Slot& slot = slots_[v.index];
          (v.done ? slot.final_arguments : slot.initial_arguments) = take(v.arguments);
        } else if constexpr (std::is_same_v<T, Usage>) {
          has_usage_ = true;
          // Counters are treated as running totals, not increments: input 10 then 12 gives 12, and
          // output 5 then 3 stays 5.
          input_tokens_ = std::max(input_tokens_, v.input_tokens);
          output_tokens_ = std::max(output_tokens_, v.output_tokens);
          cache_read_tokens_ = std::max(cache_read_tokens_, v.cache_read_tokens);
          cache_write_tokens_ = std::max(cache_write_tokens_, v.cache_write_tokens);
        } else if constexpr (std::is_same_v<T, FinishReason>) {
          finish_reason_ = take(v.reason);
        } else if constexpr (std::is_same_v<T, OutputItem>) {
          output_items_.push_back(take(v.item));
        } else if constexpr (std::is_same_v<T, ThinkingStart>) {
          ThinkingBlock& b = thinking_[v.index];
          // Appended, not assigned, so text from deltas that came before the start survives.
          b.text.append(v.text);
          if (v.signature) b.signature = take(*v.signature);
          if (v.redacted_data) b.redacted_data = take(*v.redacted_data);
        } else if constexpr (std::is_same_v<T, ThinkingDelta>) {
          thinking_[v.index].text.append(v.text);
        } else if constexpr (std::is_same_v<T, ThinkingSignatureDelta>) {
          auto& sig = thinking_[v.index].signature;
          if (!sig) sig.emplace();
          sig->append(v.signature);
        }
        // Error, Done and Completed fold to nothing: callers that need them watch the events.
      },
      event);
}

void StreamAccumulator::push(const StreamEvent& event) { fold(event); }
// The named parameter is an lvalue; without std::move the fold would copy.
void StreamAccumulator::push(StreamEvent&& event) { fold(std::move(event)); }

AccumulatedResponse StreamAccumulator::finish_with_provider_output_items() && {
  AccumulatedResponse out;
  std::vector<std::uint64_t> indices;
  for (const auto& [index, slot] : slots_)
    if (slot.name) indices.push_back(index);  // arguments without a started call make no call
  // The slot map has no order, so calls are sorted by index: starts at 3 and then 1 come out as 1,
  // 3.
  std::sort(indices.begin(), indices.end());
  std::vector<ToolCall> structured;
  structured.reserve(indices.size());
  for (auto index : indices) {
    Slot& slot = slots_[index];
    // Points into the slot, which must stay unmoved until parsing is done. A done text wins even
    // when empty; an empty delta buffer is passed over, because every start creates one.
    const std::string* text = nullptr;
    if (slot.final_arguments)
      text = &*slot.final_arguments;
    else if (slot.deltas && !slot.deltas->empty())
      text = &*slot.deltas;
    else if (slot.initial_arguments)
      text = &*slot.initial_arguments;
    ToolCall call;
    call.id = std::move(slot.id);
    call.arguments = text ? parse_arguments(*text, *slot.name, index) : std::map<std::string, gax_json::Value>{};
    // Moved only after parsing, which reads the name for its warning.
    call.name = std::move(*slot.name);
    structured.push_back(std::move(call));
  }
  if (has_usage_) {
    // The third value is input plus output; cache tokens are not added to it.
    out.usage = protocol::ApiUsage{input_tokens_, output_tokens_, input_tokens_ + output_tokens_, cache_read_tokens_,
                                   cache_write_tokens_};
  }
  // Runs even when structured calls exist, because the text it returns has the embedded call
  // markup taken out.
  auto extracted = parse_tool_calls(text_);
  out.text = std::move(extracted.text);
  out.tool_calls = structured.empty() ? std::move(extracted.tool_calls) : std::move(structured);
  out.finish_reason = std::move(finish_reason_);
  out.output_items = std::move(output_items_);
  out.thinking.reserve(thinking_.size());
  // The map is ordered by index, so blocks come out by position although the index itself is not
  // passed on.
  for (auto& [index, block] : thinking_) out.thinking.push_back(std::move(block));
  return out;
}

AccumulatedResponse StreamAccumulator::finish_with_usage() && {
  auto out = std::move(*this).finish_with_provider_output_items();
  out.output_items.clear();
  return out;
}

}  // namespace gax_inference::stream
