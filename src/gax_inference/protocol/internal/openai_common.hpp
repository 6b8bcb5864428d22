// What the chat completions and Responses handlers share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/internal/reply_json.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol::internal {

// A JSON string value built in one allocation from its parts (data URLs of large images).
inline gax_json::Value joined_string(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  boost::json::string s;
  s.reserve(n);
  for (auto p : parts) s.append(p);
  return gax_json::Value(std::move(s));
}

// The one text-to-JSON helper of the protocol readers, shared so that files naming either spelling
// agree on one function.
using detail::text_value;

// "data:<media type>;base64,<data>".
inline gax_json::Value data_url(const content::ImageBase64& b) {
  return joined_string({"data:", b.media_type, ";base64,", b.data});
}

// The argument map as compact JSON text.
inline std::string arguments_text(const std::map<std::string, gax_json::Value>& args) {
  return gax_json::to_string(args);
}

// Argument text read as a JSON object; anything else gives an empty map.
inline std::map<std::string, gax_json::Value> arguments_map(std::string_view text) {
  auto parsed = gax_json::from_str<std::map<std::string, gax_json::Value>>(text);
  return parsed ? std::move(*parsed) : std::map<std::string, gax_json::Value>{};
}

inline std::string call_id_or_position(const ToolCall& call, std::size_t position) {
  return call.id ? *call.id : "call_" + std::to_string(position);
}

inline std::string tool_result_text(const message::ToolResult& r) {
  return r.provenance == Provenance::external ? fence_external(r.content) : r.content;
}

}  // namespace gax_inference::protocol::internal
