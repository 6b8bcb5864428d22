#include "gax_gguf/chat.hpp"

#include <boost/json.hpp>

#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_gguf {

namespace {

using gax_inference::ThinkingMode;

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kDefaultSystem = "You are a helpful assistant.";
constexpr std::string_view kContextSystem =
    "You are a helpful assistant. Use the following context to inform your response.\n\n";
constexpr std::string_view kSystemHeader = "<|im_start|>system\n";
constexpr std::string_view kUserHeader = "<|im_start|>user\n";
constexpr std::string_view kAssistantHeader = "<|im_start|>assistant\n";
constexpr std::string_view kTurnEnd = "<|im_end|>\n";
constexpr std::string_view kEmptyReasoning = "<think>\n\n</think>\n\n";
constexpr std::string_view kToolsPreamble =
    "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within <tools></tools> XML tags:\n<tools>";
constexpr std::string_view kToolsEpilogue =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>";
constexpr std::string_view kToolResultOpen = "<|im_start|>user\n<tool_response>\n";
constexpr std::string_view kToolResultClose = "\n</tool_response><|im_end|>\n";

std::string_view thinking_switch(ThinkingMode t) {
  switch (t) {
    case ThinkingMode::On: return "\n/think";
    case ThinkingMode::Off: return "\n/no_think";
    case ThinkingMode::Auto: break;
  }
  return "";
}

std::string_view reasoning_block(ThinkingMode t) { return t == ThinkingMode::Off ? kEmptyReasoning : ""; }

// A tool as listed in the system turn: a function tool as it is, anything else wrapped as one.
std::string tool_json(const gax_json::Value& tool) {
  if (tool.is_object()) {
    const auto& o = tool.as_object();
    const auto* type = o.if_contains("type");
    if (type && type->is_string() && type->as_string() == "function" && o.contains("function")) {
      return gax_json::to_string(tool);
    }
  }
  boost::json::object wrapped;
  wrapped["function"] = tool;
  wrapped["type"] = "function";
  return gax_json::to_string(gax_json::Value(std::move(wrapped)));
}

std::string arguments_json(const std::map<std::string, gax_json::Value>& args) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : args) {
    if (!first) out += ',';
    first = false;
    gax_json::Writer::write_escaped(out, k);
    out += ':';
    out += gax_json::to_string(v);
  }
  out += '}';
  return out;
}

}  // namespace

std::string ChatPrompt::text() const {
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

void ChatPrompt::control(std::string_view s) {
  if (s.empty()) return;
  if (!pieces.empty() && pieces.back().control) {
    pieces.back().text += s;
  } else {
    pieces.push_back({std::string(s), true});
  }
}

void ChatPrompt::plain(std::string_view s) {
  if (s.empty()) return;
  if (!pieces.empty() && !pieces.back().control) {
    pieces.back().text += s;
  } else {
    pieces.push_back({std::string(s), false});
  }
}

ChatPrompt apply_chat_template(std::string_view prompt, const std::optional<std::string>& context,
                               ThinkingMode thinking) {
  ChatPrompt out;
  if (prompt.find(kImStart) != std::string_view::npos) {
    out.control(prompt);
    return out;
  }
  out.control(kSystemHeader);
  if (context) {
    out.control(kContextSystem);
    out.plain(*context);
  } else {
    out.control(kDefaultSystem);
  }
  out.control(thinking_switch(thinking));
  out.control(kTurnEnd);
  out.control(kUserHeader);
  out.plain(prompt);
  out.control(kTurnEnd);
  out.control(kAssistantHeader);
  out.control(reasoning_block(thinking));
  return out;
}

ChatPrompt render_chat_prompt(const gax_inference::GenerateRequest& r) {
  const ThinkingMode thinking = r.params.thinking;
  const bool has_tools = r.tools && !r.tools->empty();
  const bool has_messages = r.messages && !r.messages->empty();
  if (!has_tools && !has_messages) return apply_chat_template(r.prompt, r.context, thinking);
  if (!r.messages && r.prompt.find(kImStart) != std::string::npos) {
    ChatPrompt out;
    out.control(r.prompt);
    return out;
  }
  ChatPrompt out;
  out.control(kSystemHeader);
  bool any_system = false;
  if (r.messages) {
    for (const auto& m : *r.messages) {
      if (const auto* s = std::get_if<gax_inference::message::System>(&m)) {
        if (any_system) out.control("\n\n");
        out.plain(s->content);
        any_system = true;
      }
    }
  }
  if (!any_system) out.control(kDefaultSystem);
  if (r.context) {
    out.control("\n\n");
    out.plain(*r.context);
  }
  if (has_tools) {
    out.control(kToolsPreamble);
    for (const auto& tool : *r.tools) {
      out.control("\n");
      out.plain(tool_json(tool));
    }
    out.control(kToolsEpilogue);
  }
  out.control(thinking_switch(thinking));
  out.control(kTurnEnd);
  if (!has_messages) {
    // A request whose conversation is empty still asks its prompt.
    out.control(kUserHeader);
    out.plain(r.prompt);
    out.control(kTurnEnd);
  } else {
    for (const auto& m : *r.messages) {
      std::visit(
          [&](const auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, gax_inference::message::User>) {
              out.control(kUserHeader);
              out.plain(msg.content);
              out.control(kTurnEnd);
            } else if constexpr (std::is_same_v<T, gax_inference::message::UserMultimodal>) {
              std::string joined;
              bool first = true;
              for (const auto& block : msg.content) {
                if (const auto* t = std::get_if<gax_inference::content::Text>(&block)) {
                  if (!first) joined += '\n';
                  joined += t->text;
                  first = false;
                }
              }
              out.control(kUserHeader);
              out.plain(joined);
              out.control(kTurnEnd);
            } else if constexpr (std::is_same_v<T, gax_inference::message::Assistant>) {
              out.control(kAssistantHeader);
              out.plain(msg.content);
              for (const auto& call : msg.tool_calls) {
                out.control("\n<tool_call>\n{\"name\": ");
                std::string name;
                gax_json::Writer::write_escaped(name, call.name);
                out.plain(name);
                out.control(", \"arguments\": ");
                out.plain(arguments_json(call.arguments));
                out.control("}\n</tool_call>");
              }
              out.control(kTurnEnd);
            } else if constexpr (std::is_same_v<T, gax_inference::message::ToolResult>) {
              out.control(kToolResultOpen);
              out.plain(msg.content);
              out.control(kToolResultClose);
            }
          },
          m);
    }
  }
  out.control(kAssistantHeader);
  out.control(reasoning_block(thinking));
  return out;
}

std::string strip_leaked_reasoning(std::string_view text) {
  constexpr std::string_view kOpen = "<|channel>thought";
  constexpr std::string_view kClose = "<channel|>";
  if (auto open = text.find(kOpen); open != std::string_view::npos) {
    if (auto close = text.find(kClose, open + kOpen.size()); close != std::string_view::npos) {
      std::string rest(text.substr(0, open));
      rest += text.substr(close + kClose.size());
      return strip_leaked_reasoning(gax_base::trim_white_space(rest));
    }
  }
  std::string_view t = text;
  while (!t.empty()) {
    std::size_t pos = 0;
    const char32_t c = gax_base::next_code_point(t, pos);
    if (!gax_base::is_white_space(c)) break;
    t.remove_prefix(pos);
  }
  constexpr std::string_view kThought = "thought";
  if (t.starts_with(kThought) && t.size() > kThought.size()) {
    std::size_t pos = kThought.size();
    if (gax_base::is_white_space(gax_base::next_code_point(t, pos))) {
      std::string_view rest = t.substr(kThought.size());
      while (!rest.empty()) {
        std::size_t p = 0;
        if (!gax_base::is_white_space(gax_base::next_code_point(rest, p))) break;
        rest.remove_prefix(p);
      }
      return std::string(rest);
    }
  }
  return std::string(text);
}

ParsedToolCalls parse_tool_calls(std::string_view text) {
  constexpr std::string_view kOpen = "<tool_call>";
  constexpr std::string_view kClose = "</tool_call>";
  ParsedToolCalls out;
  if (text.find(kOpen) == std::string_view::npos) {
    out.text = strip_leaked_reasoning(text);
    return out;
  }
  std::string result;
  std::string_view rest = text;
  std::size_t n = 0;
  while (true) {
    const auto open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      result += rest;
      break;
    }
    const std::size_t block = open + kOpen.size();
    const auto close = rest.find(kClose, block);
    std::optional<gax_inference::ToolCall> call;
    if (close != std::string_view::npos) {
      const std::string_view body = gax_base::trim_white_space(rest.substr(block, close - block));
      boost::system::error_code ec;
      const boost::json::value v = gax_json::parse_in_order(body, ec);
      const boost::json::value* name = !ec && v.is_object() ? v.as_object().if_contains("name") : nullptr;
      if (name && name->is_string()) {
        gax_inference::ToolCall c;
        c.id = "call_" + std::to_string(n);
        c.name = std::string(name->as_string());
        const boost::json::value* args = v.as_object().if_contains("arguments");
        const boost::json::object* obj = nullptr;
        boost::json::value parsed;
        if (args && args->is_string()) {
          boost::system::error_code aec;
          parsed = gax_json::parse_in_order(args->as_string(), aec);
          if (!aec && parsed.is_object()) obj = &parsed.as_object();
        } else if (args && args->is_object()) {
          obj = &args->as_object();
        }
        if (obj) {
          for (const auto& [k, val] : *obj) c.arguments[std::string(k)] = val;
        }
        call = std::move(c);
      }
    }
    if (call) {
      result += rest.substr(0, open);
      out.calls.push_back(std::move(*call));
      ++n;
      rest = rest.substr(close + kClose.size());
    } else {
      result += rest.substr(0, block);
      rest = rest.substr(block);
    }
  }
  out.text = strip_leaked_reasoning(gax_base::trim_white_space(result));
  return out;
}

}  // namespace gax_gguf
