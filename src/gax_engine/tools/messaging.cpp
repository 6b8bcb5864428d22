/*
 * Turns the JSON parameters of a send into an OutboundMessage, and a receipt into JSON; nothing is
 * sent here. from_tool_params checks channel, to, kind, body and idempotency_key in that order and
 * returns at the first failure, so the order decides which error is reported when several members
 * are wrong. required_str holds the checks shared by the three mandatory texts. The registrations
 * at the end describe the types to gax_json.
 */
#include "gax_engine/tools/internal/messaging.hpp"

#include "gax_engine/substrate/internal/text.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::tools {

namespace {
const gax_json::Value* member(const gax_json::Object& obj, std::string_view key) { return obj.if_contains(key); }
// Trims only to decide; callers keep the untrimmed text.
bool blank(std::string_view s) { return substrate::trim_unicode_space(s).empty(); }
}  // namespace

std::expected<std::string, std::string> required_str(const gax_json::Value* value, std::string_view key) {
  const std::string k(key);
  // The pointer is tested before it is dereferenced, and JSON null is handled here so that it
  // reads as missing and not as a wrong type.
  if (value == nullptr || value->is_null())
    return std::unexpected("messaging.send: missing required parameter '" + k + "'");
  if (!value->is_string())
    return std::unexpected("messaging.send: '" + k + "' must be a string, got " + gax_json::write(*value));
  std::string_view s = value->get_string();
  if (blank(s)) return std::unexpected("messaging.send: '" + k + "' must not be empty");
  // Copies the text with its outer spaces: " slack " passes the blank check and is returned as "
  // slack ".
  return std::string(s);
}

std::expected<OutboundMessage, std::string> OutboundMessage::from_tool_params(const gax_json::Value& params) {
  const auto* obj = params.if_object();
  if (obj == nullptr) return std::unexpected("messaging.send: parameters must be a JSON object");
  OutboundMessage msg;

  auto channel = required_str(member(*obj, "channel"), "channel");
  if (!channel) return std::unexpected(channel.error());
  msg.channel = std::move(*channel);

  // An absent 'to' is caught here to give the longer hint. An explicit null is a non-null pointer,
  // so it goes on to required_str and gets the short "missing" text.
  const auto* to = member(*obj, "to");
  if (to == nullptr)
    return std::unexpected(
        "messaging.send: missing required parameter 'to' \u2014 pass 'to' naming the handle or channel id");
  auto to_text = required_str(to, "to");
  if (!to_text) return std::unexpected(to_text.error());
  msg.to = std::move(*to_text);

  // Absent and null both keep the Direct default. A present string must match exactly, so "Direct"
  // and " direct" are refused as unknown kinds.
  if (const auto* kind = member(*obj, "kind"); kind != nullptr && !kind->is_null()) {
    if (!kind->is_string())
      return std::unexpected("messaging.send: 'kind' must be the string 'direct' or 'channel', got " +
                             gax_json::write(*kind));
    const std::string_view k = kind->get_string();
    if (k == "direct") {
      msg.kind = MessageKind::Direct;
    } else if (k == "channel") {
      msg.kind = MessageKind::Channel;
    } else {
      return std::unexpected("messaging.send: unknown kind '" + std::string(k) +
                             "' \u2014 expected 'direct' (a person) or 'channel' (a shared channel)");
    }
  }

  auto body = required_str(member(*obj, "body"), "body");
  if (!body) return std::unexpected(body.error());
  msg.body = std::move(*body);

  // Null means the same as leaving the member out. A blank string is refused instead of being read
  // as "no key", so the caller has to state which of the two is meant.
  if (const auto* key = member(*obj, "idempotency_key"); key != nullptr && !key->is_null()) {
    if (!key->is_string())
      return std::unexpected("messaging.send: 'idempotency_key' must be a string, got " + gax_json::write(*key));
    if (blank(key->get_string()))
      return std::unexpected(
          "messaging.send: 'idempotency_key' must not be blank \u2014 omit it entirely to opt out of dedup");
    msg.idempotency_key = std::string(key->get_string());
  }
  return msg;
}

gax_json::Value MessageReceipt::to_json() const { return gax_json::to_value(*this); }

}  // namespace gax_engine::tools

// These names repeat the words that from_tool_params compares by hand. The parser does not consult
// this table, so a new kind has to be added in both places.
GAX_JSON_ENUM(gax_engine::tools::MessageKind, "MessageKind", (gax_engine::tools::MessageKind::Direct, "direct"),
              (gax_engine::tools::MessageKind::Channel, "channel"))

GAX_JSON_RECORD(gax_engine::tools::OutboundMessage, "OutboundMessage",
                gax_json::field("kind", &gax_engine::tools::OutboundMessage::kind),
                gax_json::field("to", &gax_engine::tools::OutboundMessage::to),
                gax_json::field("channel", &gax_engine::tools::OutboundMessage::channel),
                gax_json::field("body", &gax_engine::tools::OutboundMessage::body),
                gax_json::field("idempotency_key", &gax_engine::tools::OutboundMessage::idempotency_key))

GAX_JSON_RECORD(gax_engine::tools::MessageReceipt, "MessageReceipt",
                gax_json::field("channel", &gax_engine::tools::MessageReceipt::channel),
                gax_json::field("message_id", &gax_engine::tools::MessageReceipt::message_id),
                gax_json::field("deduplicated", &gax_engine::tools::MessageReceipt::deduplicated))
