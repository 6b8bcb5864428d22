/*
 * Converts chat-style messages to the Responses wire form, reads the event stream that comes back,
 * and turns failed replies into errors and verdicts. Outgoing, tindlow_input_items flattens the
 * messages into items and tindlow_request_body wraps them in a request. Incoming,
 * parse_tindlow_responses_sse cuts the stream into blocks and hands the usable ones to the line
 * parser. CodexSecrets collects credentials and takes them out of texts, so remember() must come
 * before redact(). For failures, classify_codex_http_failure settles on a status and
 * classify_codex_failure maps it to a kind.
 */
#include "gax_inference/engine/responses_wire.hpp"

#include <algorithm>

#include "gax_base/unicode.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace gax_inference {
namespace {

using gax_json::Array;
using gax_json::Object;
using gax_json::Value;

constexpr std::string_view kRedacted = "[REDACTED]";

InferenceError wire_failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

// The text of a message's content: a string as it is; parts as their text parts joined by line
// feeds; none when there is nothing to send. A part that is not text is refused by name.
std::expected<std::optional<std::string>, InferenceError> wire_content_text(const Value* content,
                                                                            std::string_view role) {
  // No text is a success that tells the caller to leave the message out, whereas an error stops
  // the whole conversion.
  if (!content) return std::nullopt;
  if (content->is_string()) {
    if (content->as_string().empty()) return std::nullopt;
    return std::string(content->as_string());
  }
  if (!content->is_array()) return std::nullopt;
  std::string text;
  // The line feed depends on any, not on text being empty, so an empty first part still counts: ""
  // and "a" give "\na". A single empty part leaves text empty and ends as none.
  bool any = false;
  for (const auto& part : content->as_array()) {
    const std::string type = gax_json::string_at(gax_json::member(part, "type")).value_or("");
    if (type == "text" || type == "input_text" || type == "output_text") {
      if (any) text += '\n';
      text += gax_json::string_at(gax_json::member(part, "text")).value_or("");
      any = true;
      continue;
    }
    return std::unexpected(wire_failed("Tindlow inference: a " + std::string(role) + " message carries a '" +
                                       (type.empty() ? std::string("untyped") : type) +
                                       "' content part; managed inference accepts text parts only"));
  }
  if (!any || text.empty()) return std::nullopt;
  return text;
}

Value wire_message_item(std::string role, std::string content) {
  Object o;
  o["role"] = std::move(role);
  o["content"] = std::move(content);
  return o;
}

// These are the characters of unpadded base64url, in which the segments of a JWT are written. The
// dot is left out because it separates the segments.
bool wire_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The length of a run of token characters at `at`.
std::size_t wire_token_run(std::string_view s, std::size_t at) {
  // `at` may equal the length of the text, which gives 0; redact() relies on this when a dot is
  // the last character.
  std::size_t n = 0;
  while (at + n < s.size() && wire_token_char(s[at + n])) ++n;
  return n;
}

// Whether a white-space character starts at `at` (ASCII white space and the Unicode spaces that
// UTF-8 writes in two or three bytes); its byte length, else 0.
std::size_t wire_space_at(std::string_view s, std::size_t at) {
  // `at` must lie inside the text. The cast matters because a plain char may be signed, and then
  // no comparison with a value such as 0xc2 would match.
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && at + 1 < s.size() &&
      (static_cast<unsigned char>(s[at + 1]) == 0x85 || static_cast<unsigned char>(s[at + 1]) == 0xa0))
    return 2;
  // A three-byte space cut off by the end of the text is not counted as white space.
  if (at + 2 < s.size()) {
    const auto c1 = static_cast<unsigned char>(s[at + 1]);
    const auto c2 = static_cast<unsigned char>(s[at + 2]);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;
    if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

}  // namespace

std::expected<std::vector<Value>, InferenceError> tindlow_input_items(const std::optional<std::string>& system,
                                                                      std::span<const Value> messages) {
  std::vector<Value> items;
  // Trimming only decides whether there is a prompt; the text is sent with its outer blanks
  // intact.
  if (system && !gax_base::trim_ascii(*system).empty()) items.push_back(wire_message_item("system", *system));
  for (const auto& m : messages) {
    // An entry with a type and no role is already a wire item and passes through unchanged. One
    // that has both is treated as a message below.
    if (m.is_object() && !m.as_object().contains("role") && m.as_object().contains("type")) {
      items.push_back(m);
      continue;
    }
    const Value* role_v = gax_json::member(m, "role");
    // A missing role, or one that is not a string, counts as "user".
    const std::string role = role_v && role_v->is_string() ? std::string(role_v->as_string()) : "user";
    if (role == "assistant") {
      // One assistant message can become several items, its calls first and then its text: two
      // calls and a text give three items.
      if (const Value* tc = gax_json::member(m, "tool_calls"); tc && tc->is_array()) {
        for (const auto& call : tc->as_array()) {
          const Value* fn = gax_json::member(call, "function");
          const Value* args = fn ? gax_json::member(*fn, "arguments") : nullptr;
          Object item;
          item["type"] = "function_call";
          item["call_id"] = gax_json::string_at(gax_json::member(call, "id")).value_or("");
          item["name"] = gax_json::string_at(fn ? gax_json::member(*fn, "name") : nullptr).value_or("");
          // The wire form carries arguments as a string of JSON. A string is passed on as it is,
          // so it is not encoded twice; another value is written out as JSON, and missing
          // arguments become an empty object.
          item["arguments"] = !args               ? std::string("{}")
                              : args->is_string() ? std::string(args->as_string())
                                                  : gax_json::write(*args);
          items.push_back(std::move(item));
        }
      }
      auto text = wire_content_text(gax_json::member(m, "content"), role);
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text) items.push_back(wire_message_item("assistant", std::move(**text)));
    } else if (role == "tool") {
      Object item;
      item["type"] = "function_call_output";
      // This id ties the output to its call: it has to equal the call_id that the function_call
      // item took from the call's "id".
      item["call_id"] = gax_json::string_at(gax_json::member(m, "tool_call_id")).value_or("");
      item["output"] = gax_json::string_at(gax_json::member(m, "content")).value_or("");
      items.push_back(std::move(item));
    } else {
      auto text = wire_content_text(gax_json::member(m, "content"), role);
      if (!text) return std::unexpected(std::move(text.error()));
      // Roles other than assistant and tool keep their own name, and a message without text yields
      // no item.
      if (*text) items.push_back(wire_message_item(role, std::move(**text)));
    }
  }
  return items;
}

Value tindlow_request_body(std::string_view account_label, std::vector<Value> items, std::uint64_t max_output_tokens,
                           const std::optional<std::vector<Value>>& tools,
                           const std::optional<std::string>& tool_choice, std::string_view model) {
  Object body;
  // Belongs with store = false below: when the service keeps no response, the encrypted reasoning
  // must come back in the reply if a later turn is to reuse it.
  body["include"] = Array{Value("reasoning.encrypted_content")};
  Array input;
  for (auto& i : items) input.push_back(std::move(i));
  body["input"] = std::move(input);
  body["max_output_tokens"] = max_output_tokens;
  // The name is sent with its prefix; for a model without this prefix the key is left out of the
  // body altogether.
  if (model.starts_with("tindlow/openrouter/")) body["model"] = model;
  body["store"] = false;
  // A tool choice without tools would refer to nothing, so both keys are left out together.
  if (tools && !tools->empty()) {
    if (tool_choice) {
      // "any" is sent as "required", and a word that is none of the four is taken as a function's
      // name: "search" gives {"name":"search","type":"function"}. A blank choice sets no key.
      const std::string_view choice = gax_base::trim_ascii(*tool_choice);
      if (choice == "auto" || choice == "none") {
        body["tool_choice"] = choice;
      } else if (choice == "any" || choice == "required") {
        body["tool_choice"] = "required";
      } else if (!choice.empty()) {
        Object named;
        named["name"] = choice;
        named["type"] = "function";
        body["tool_choice"] = std::move(named);
      }
    }
    Array list;
    for (const auto& t : *tools) list.push_back(t);
    body["tools"] = std::move(list);
  }
  body["usage_details"] = true;
  body["userId"] = account_label;
  return body;
}

TindlowStream parse_tindlow_responses_sse(std::string_view raw) {
  std::string body(raw);
  // Blocks are separated by searching for "\n\n", which would not match "\r\n\r\n", so each pair
  // is reduced to its line feed first. A lone carriage return is kept.
  if (body.find("\r\n") != std::string::npos) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      out += body[i];
    }
    body = std::move(out);
  }
  TindlowStream out;
  std::size_t at = 0;
  // The position is set to one past the size once no separator is left, which ends the loop after
  // the last block. A final block without a blank line after it is therefore still read. The
  // blocks are views into body, which must not change in here.
  while (at <= body.size()) {
    const auto end = body.find("\n\n", at);
    const std::string_view block = gax_base::trim_ascii(
        std::string_view(body).substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? body.size() + 1 : end + 2;
    if (block.empty()) continue;
    std::string event, data;
    bool has_data = false;
    std::size_t line_at = 0;
    while (line_at <= block.size()) {
      const auto nl = block.find('\n', line_at);
      std::string_view line =
          block.substr(line_at, nl == std::string_view::npos ? std::string_view::npos : nl - line_at);
      line_at = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
      // A carriage return can still be here when the input had two before the line feed, since the
      // pass above drops only the second.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("event:")) {
        event = std::string(gax_base::trim_ascii(line.substr(6)));
      } else if (line.starts_with("data:")) {
        // Several data lines form one payload, joined by line feeds. has_data is used instead of
        // data.empty() so that an empty first line still counts.
        if (has_data) data += '\n';
        data += gax_base::trim_ascii(line.substr(5));
        has_data = true;
      }
    }
    // A block needs both a name and data, so comment blocks and unnamed data are passed over. This
    // comes before the completion check: a "response.completed" without data does not mark the
    // stream as completed.
    if (event.empty() || data.empty()) continue;
    if (event == "response.completed") out.completed = true;
    for (auto& e : stream::parse_openai_responses_sse_line(event, data)) out.events.push_back(std::move(e));
  }
  return out;
}

std::string account_error_message(ApiProtocol protocol, int status) {
  // Each status other than 402 gets the text about a rejected key, so callers should pass only
  // statuses that mean one of the two.
  if (protocol == ApiProtocol::OpenRouter) {
    return status == 402 ? "OpenRouter account is out of credits \u2014 add credits in OpenRouter and retry"
                         : "OpenRouter key rejected \u2014 re-add it with `gax keys set openrouter`";
  }
  return status == 402 ? "provider account is out of credits or over quota"
                       : "provider rejected the API key \u2014 check the configured credential";
}

void CodexSecrets::remember(std::string_view secret) {
  // An empty secret must not be stored: it would be found at every position without moving
  // forward, and redact() would never end.
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  // Longer secrets must be replaced first. With "abc" and "abcdef" both held, taking "abc" first
  // would turn "abcdef" into "[REDACTED]def" and leave its tail readable.
  std::stable_sort(secrets_.begin(), secrets_.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
}

std::string CodexSecrets::redact(std::string_view text) const {
  std::string out(text);
  // First pass: the exact secrets. The result is built in next and the search goes on after the
  // hit, so an inserted marker is not searched again for the same secret.
  for (const auto& secret : secrets_) {
    std::string next;
    std::size_t at = 0;
    for (auto hit = out.find(secret); hit != std::string::npos; hit = out.find(secret, at)) {
      next.append(out, at, hit - at).append(kRedacted);
      at = hit + secret.size();
    }
    next.append(out, at);
    out = std::move(next);
  }
  {
    std::string next;
    std::size_t at = 0;
    constexpr std::string_view kBearer = "Bearer ";
    // Second pass: what follows "Bearer " up to the next white space is replaced, which covers
    // tokens never given to remember(). The word itself stays, so the text still shows what stood
    // there.
    for (auto hit = out.find(kBearer); hit != std::string::npos; hit = out.find(kBearer, at)) {
      std::size_t end = hit + kBearer.size();
      while (end < out.size() && wire_space_at(out, end) == 0) ++end;
      next.append(out, at, hit + kBearer.size() - at).append(kRedacted);
      at = end;
    }
    next.append(out, at);
    out = std::move(next);
  }
  {
    std::string next;
    // Third pass, for tokens shaped like a JWT. `at` marks how far the text has been copied and
    // from where to search next; a candidate that fails moves only from, so its characters are
    // still copied later.
    std::size_t at = 0, from = 0;
    for (auto hit = out.find("eyJ", from); hit != std::string::npos; hit = out.find("eyJ", from)) {
      std::size_t p = hit + 3;
      bool whole = false;
      // Three runs of at least one token character, parted by dots, are needed: "eyJab.cd.ef" is
      // replaced, while "eyJab.cd" stays.
      if (std::size_t n = wire_token_run(out, p); n > 0 && p + n < out.size() && out[p + n] == '.') {
        p += n + 1;
        if (std::size_t m = wire_token_run(out, p); m > 0 && p + m < out.size() && out[p + m] == '.') {
          p += m + 1;
          if (std::size_t k = wire_token_run(out, p); k > 0) p += k, whole = true;
        }
      }
      if (whole) {
        next.append(out, at, hit - at).append(kRedacted);
        at = from = p;
      } else {
        from = hit + 3;
      }
    }
    next.append(out, at);
    out = std::move(next);
  }
  return out;
}

// The list is a snapshot, longest first; it must be taken again after remember(), which adds to
// the store and reorders it.
std::vector<std::string_view> CodexSecrets::list() const { return {secrets_.begin(), secrets_.end()}; }

namespace {
// Whether a reply's reset time looks like a time ("2026-05-01T12:00:00Z", "12:00"): only such a
// value of the reply is shown, so a field holding anything else never reaches the error.
bool time_shaped(std::string_view text) {
  // Only length and characters are tested, not whether the time exists: "12:99" would pass.
  if (text.empty() || text.size() > 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == 'Z' || c == '.' || c == '+' || c == ' '))
      return false;
  return true;
}
}  // namespace

CodexHttpFailure classify_codex_failure(std::uint16_t verdict, std::string_view body) {
  using K = CodexHttpFailure::Kind;
  // These server-side statuses may pass on their own, so they are retryable without a look at the
  // body.
  if (verdict == 500 || verdict == 502 || verdict == 503 || verdict == 504 || verdict == 529)
    return {K::Retryable, {}, verdict};
  if (verdict == 401) return {K::Unauthorized, {}, verdict};
  if (verdict != 429) return {K::Fatal, {}, verdict};
  // The back-end names a usage limit by its error's type or code ("usage_limit_reached"); a
  // message that says "usage limit" in words, or those words elsewhere in the body, is no verdict.
  const bool limit = gax_http::service_error_code(body, gax_http::ErrorShape::codex, names_codex_usage_limit);
  // A 429 without the usage-limit code is ordinary rate limiting and may be retried; with it, the
  // failure gets a kind of its own.
  if (!limit) return {K::Retryable, {}, verdict};
  CodexHttpFailure out{K::UsageLimit, {}, verdict};
  // The kind is settled by now, and the rest only looks for a hint. A body without a usable reset
  // time still returns UsageLimit, with the hint empty.
  auto doc = gax_json::parse_peer(body);
  if (!doc || !doc->is_object()) return out;
  const Value* err = doc->as_object().if_contains("error");
  if (!err || !err->is_object()) return out;
  const Value* secs = err->as_object().if_contains("resets_in_seconds");
  // The parser may hold the number as signed or unsigned. A negative one is rejected before the
  // cast, which would make it huge, and resets_at is tried instead.
  if (secs && (secs->is_uint64() || (secs->is_int64() && secs->as_int64() >= 0))) {
    const std::uint64_t s = secs->is_uint64() ? secs->as_uint64() : static_cast<std::uint64_t>(secs->as_int64());
    // Rounds up so that the wait is not understated: 60 s gives 1 minute, 61 s gives 2, 0 s gives
    // 0. Adding the remainder test after the division cannot overflow, as adding 59 before it
    // could.
    out.hint = "resets in " + std::to_string(s / 60 + (s % 60 != 0)) + " minutes";
  } else if (const Value* at = err->as_object().if_contains("resets_at");
             at && at->is_string() && time_shaped(at->as_string())) {
    out.hint = "resets at " + std::string(at->as_string());
  }
  return out;
}

CodexHttpFailure classify_codex_http_failure(int status, std::string_view body) {
  // The back-end's codes refine the status as every failure's do (a usage limit is its 429).
  const auto given = static_cast<std::uint16_t>(status);
  const auto fields = gax_http::error_fields(body, gax_http::ErrorShape::codex);
  // The given status stands when the body has no readable error fields or its codes lead to no
  // verdict. The result carries the refined status, which can differ from the one received.
  return classify_codex_failure(
      fields ? verdict_status(ServiceCodes::codex, given, fields->codes).value_or(given) : given, body);
}

}  // namespace gax_inference
