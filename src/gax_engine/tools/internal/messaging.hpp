// Parameters and receipt of the runtime's "messaging.send" tool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/value.hpp"

namespace gax_engine::tools {

enum class MessageKind : std::uint8_t { Direct, Channel };

struct OutboundMessage {
  MessageKind kind = MessageKind::Direct;
  std::string to;       // a person's handle (Direct) or a channel id (Channel)
  std::string channel;  // the messaging channel to send through
  std::string body;
  std::optional<std::string> idempotency_key;

  // Validates the tool's parameters; the first failure's text is the error. Texts are kept exactly
  // as sent (not trimmed).
  static std::expected<OutboundMessage, std::string> from_tool_params(const gax_json::Value& params);
};

struct MessageReceipt {
  std::string channel;
  std::optional<std::string> message_id;  // left out of the JSON when absent
  bool deduplicated = false;

  // {"channel", "deduplicated", "message_id"?} with members in key order.
  gax_json::Value to_json() const;
};

// The string under `key` (value is the member, nullptr when absent): refused when absent or null, when
// blank after trimming Unicode white space, or when not a string.
std::expected<std::string, std::string> required_str(const gax_json::Value* value, std::string_view key);

}  // namespace gax_engine::tools

GAX_JSON_DECLARE(gax_engine::tools::MessageKind)
GAX_JSON_DECLARE(gax_engine::tools::OutboundMessage)
GAX_JSON_DECLARE(gax_engine::tools::MessageReceipt)
