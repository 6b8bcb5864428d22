#include "gax_inference/internal/tool_call_text.hpp"

#include <map>
#include <string>

#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_inference {
namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";

// Removes reasoning sections; an unclosed "<think>" hides the rest of the reply (it was all reasoning).
std::string strip_reasoning(std::string_view text) {
  // A closing tag before any opening one: the template opened the section in the prompt.
  const auto first_close = text.find(kThinkClose);
  const auto first_open = text.find(kThinkOpen);
  if (first_close != std::string_view::npos && (first_open == std::string_view::npos || first_close < first_open))
    text.remove_prefix(first_close + kThinkClose.size());
  std::string out;
  out.reserve(text.size());
  while (true) {
    const auto open = text.find(kThinkOpen);
    if (open == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, open));
    const auto close = text.find(kThinkClose, open + kThinkOpen.size());
    if (close == std::string_view::npos) break;
    text.remove_prefix(close + kThinkClose.size());
  }
  return out;
}

std::optional<ToolCall> read_block(std::string_view block, std::size_t number) {
  auto parsed = gax_json::parse(gax_base::trim_white_space(block));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = parsed->get_object();
  const auto* name = obj.if_contains("name");
  if (!name || !name->is_string()) return std::nullopt;
  ToolCall call;
  call.id = "call_" + std::to_string(number);
  call.name = std::string(name->get_string());
  if (const auto* args = obj.if_contains("arguments")) {
    if (args->is_object()) {
      for (const auto& kv : args->get_object()) call.arguments.emplace(std::string(kv.key()), kv.value());
    } else if (args->is_string()) {
      // Some templates write the arguments as JSON text.
      if (auto inner = gax_json::parse(std::string_view(args->get_string())); inner && inner->is_object())
        for (const auto& kv : inner->get_object()) call.arguments.emplace(std::string(kv.key()), kv.value());
    }
  }
  return call;
}

}  // namespace

TextToolCalls parse_tool_calls(std::string_view text) {
  TextToolCalls out;
  std::string cleaned = strip_reasoning(text);
  if (cleaned.find(kCallOpen) == std::string::npos) {
    out.text = std::move(cleaned);
    return out;
  }
  std::string rest;
  std::string_view view = cleaned;
  std::size_t number = 0;
  while (true) {
    const auto open = view.find(kCallOpen);
    if (open == std::string_view::npos) {
      rest.append(view);
      break;
    }
    rest.append(view.substr(0, open));
    const auto body_start = open + kCallOpen.size();
    const auto close = view.find(kCallClose, body_start);
    // An unclosed block runs to the end of the reply.
    const auto body =
        view.substr(body_start, close == std::string_view::npos ? std::string_view::npos : close - body_start);
    if (auto call = read_block(body, number)) {
      out.tool_calls.push_back(std::move(*call));
      ++number;
    }
    if (close == std::string_view::npos) break;
    view.remove_prefix(close + kCallClose.size());
  }
  out.text = std::string(gax_base::trim_white_space(rest));
  return out;
}

}  // namespace gax_inference
