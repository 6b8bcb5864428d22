// The texts of failed replies, kept apart from the back-end so readers of them (the fuzz harness)
// link without the HTTP client and the engine.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_http/said_reply.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/protocol/internal/address.hpp"
#include "gax_inference/protocol/stream.hpp"

namespace gax_inference {

gax_http::ErrorShape error_shape(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::Anthropic: return gax_http::ErrorShape::anthropic;
    case ApiProtocol::Google:
    case ApiProtocol::VertexAi: return gax_http::ErrorShape::google;
    case ApiProtocol::Bedrock: return gax_http::ErrorShape::bedrock;
    case ApiProtocol::OpenAiCompat:
    case ApiProtocol::OpenRouter:
    case ApiProtocol::OpenAiResponses:
    case ApiProtocol::AzureOpenAi: return gax_http::ErrorShape::openai;
  }
  return gax_http::ErrorShape::openai;
}

namespace {

// The exception an x-amzn-ErrorType value names: what comes before its first ':' (the service's
// namespace follows), after any '#'. Only an identifier is taken: the header is the peer's text.
std::optional<std::string_view> amzn_exception(std::string_view value) {
  value = gax_base::trim_ascii(value.substr(0, value.find(':')));
  if (const auto hash = value.rfind('#'); hash != std::string_view::npos) value.remove_prefix(hash + 1);
  if (value.empty() || value.size() > 100) return std::nullopt;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
      return std::nullopt;
  return value;
}

// A failed reply's body read once: what its text shows of it, and the codes its verdicts read (a
// Bedrock exception the body does not name taken from the reply's header). The body's size alone
// when it is no error object of `shape`.
struct ReadBody {
  SaidText shown;
  std::vector<std::string> codes;
};
ReadBody read_body(std::string_view body, gax_http::ErrorShape shape, std::span<const std::string_view> secrets,
                   std::optional<std::string_view> amzn_error_type) {
  auto fields = gax_http::error_fields(body, shape);
  auto e = fields ? gax_http::shown_service_error(*fields, secrets) : std::nullopt;
  if (!e) return {SaidText{gax_http::reply_size_text(body.size())}, {}};
  if (shape == gax_http::ErrorShape::bedrock && e->code.empty() && amzn_error_type)
    if (auto name = amzn_exception(*amzn_error_type)) {
      e->code = gax_base::redact_credentials(*name, secrets);
      fields->codes.emplace_back(*name);
    }
  return {shown_reply(*e), std::move(fields->codes)};
}

}  // namespace

SaidText shown_reply(const gax_http::ServiceError& e) {
  SaidText out{e.text()};
  out.said_at = gax_http::message_at(e, out.text);
  return out;
}

SaidText shown_reply(std::string_view body, gax_http::ErrorShape shape, std::span<const std::string_view> secrets) {
  if (auto e = gax_http::service_error(body, shape, secrets)) return shown_reply(*e);
  return SaidText{gax_http::reply_size_text(body.size())};
}

namespace {
bool names_refusal(std::string_view code) {
  const std::string lowered = gax_base::ascii_lower(code);
  for (std::string_view word : {"content_policy", "content_filter", "moderation", "safety"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

std::optional<std::uint16_t> stream_event_status(const stream::Error& e, ServiceCodes table) {
  if (!e.service) return e.status;
  return verdict_status(table, e.status, e.service->codes);
}
}  // namespace

InferenceError stream_event_failure(std::string_view provider, std::string_view lead, const stream::Error& e,
                                    std::span<const std::string_view> secrets, ServiceCodes table) {
  // The status a whole reply of this failure would have: its codes' and the event's own, read by
  // the rule a whole reply's are.
  const auto status = stream_event_status(e, table);
  if (!e.service)
    return InferenceError(error::InferenceFailed{std::string(lead) + gax_http::shown_error_field(e.message, secrets),
                                                 kNoServiceWords, status});
  const auto& codes = e.service->codes;
  const auto shown = gax_http::shown_service_error(*e.service, secrets);
  if (std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return names_refusal(c); })) {
    std::optional<std::string> type;
    if (codes.size() > 1) type = gax_http::shown_error_field(codes.front(), secrets);
    return InferenceError(error::ContentRefused{std::string(provider), shown ? shown->message : std::string(),
                                                std::move(type), gax_http::shown_error_field(codes.back(), secrets)});
  }
  // Every field may be left empty once shown (a blank message): the event is still an error.
  SaidText said;
  if (!e.message.empty()) {
    // This system's words about the stream, the service's fields after them in parentheses.
    const std::string own = std::string(lead) + gax_http::shown_error_field(e.message, secrets);
    said = shown ? joined(own + " (", shown_reply(*shown), ")") : SaidText{own};
  } else {
    said = joined(lead, shown ? shown_reply(*shown) : SaidText{"an error event"});
  }
  return InferenceError(error::InferenceFailed{std::move(said.text), said.said_at, status});
}

SaidText provider_error_reply(std::string_view body, ApiProtocol protocol, std::span<const std::string_view> secrets,
                              std::optional<std::string_view> amzn_error_type) {
  return read_body(body, error_shape(protocol), secrets, amzn_error_type).shown;
}

std::string provider_error_text(std::string_view body, ApiProtocol protocol, std::span<const std::string_view> secrets,
                                std::optional<std::string_view> amzn_error_type) {
  return provider_error_reply(body, protocol, secrets, amzn_error_type).text;
}

FailedReply read_failed_reply(int status, std::string_view body, ServiceCodes table,
                              std::span<const std::string_view> secrets,
                              std::optional<std::string_view> amzn_error_type) {
  const auto given = static_cast<std::uint16_t>(status);
  ReadBody read = read_body(body, whole_reply_shape(table), secrets, amzn_error_type);
  return {std::move(read.shown), verdict_status(table, given, read.codes).value_or(given)};
}

bool rate_limited_reply(int status, std::string_view body, ServiceCodes table) {
  // Every failed reply asks, and most name no rate limit: a body that holds none of the table's
  // rate-limit codes (nor an escape that could spell one) is answered by the status alone, without
  // being read as JSON; a 429's codes may still name a finer failure. Only a code field counts.
  if (status != 429 && !may_name_code_of(table, body, rate_limit_status) && body.find("\\u") == std::string_view::npos)
    return false;
  const auto given = static_cast<std::uint16_t>(status);
  const auto fields = gax_http::error_fields(body, whole_reply_shape(table));
  if (!fields) return rate_limit_status(given);
  return rate_limit_status(verdict_status(table, given, fields->codes).value_or(given));
}

SaidText api_returned(int status, const SaidText& shown) {
  return joined("API returned " + gax_http::status_text(status) + ": ", shown);
}

std::string api_returned_text(int status, std::string_view shown) {
  return api_returned(status, SaidText{std::string(shown)}).text;
}

}  // namespace gax_inference

namespace gax_inference {
namespace {

char chain_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool chain_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether `lower` (an ASCII-lower-cased copy) holds `name` followed by "=" at `at`.
bool chain_name_at(std::string_view lower, std::size_t at, std::string_view name) {
  return lower.size() >= at + name.size() + 1 && lower.compare(at, name.size(), name) == 0 &&
         lower[at + name.size()] == '=';
}

// One pass: user information of URLs and the values of query-style credential names.
std::string chain_redact(std::string_view text) {
  static constexpr std::string_view kNames[] = {"key",      "api_key", "apikey",    "access_token", "token",
                                                "password", "secret",  "signature", "sig"};
  std::string lower(text);
  for (auto& c : lower) c = chain_lower(c);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (i >= 3 && text.substr(i - 3, 3) == "://") {
      std::size_t end = i;
      while (end < text.size() && !chain_space(text[end]) && text[end] != '#' && text[end] != ')' && text[end] != '/' &&
             text[end] != '?')
        ++end;
      const auto at = text.substr(i, end - i).rfind('@');
      if (at != std::string_view::npos) {
        out += "REDACTED@";
        i += at + 1;
        continue;
      }
    }
    const bool query_start = (i == 0 && text.size() > 3) || (i > 0 && (text[i - 1] == '&' || text[i - 1] == '?'));
    if (query_start) {
      bool matched = false;
      for (auto name : kNames) {
        if (!chain_name_at(lower, i, name)) continue;
        out.append(text.substr(i, name.size() + 1));
        out += "REDACTED";
        i += name.size() + 1;
        while (i < text.size() && !chain_space(text[i]) && text[i] != '&' && text[i] != ')') ++i;
        matched = true;
        break;
      }
      if (matched) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string error_chain(std::string_view display, std::span<const std::string_view> sources) {
  std::string text(display);
  std::size_t walked = 0;
  for (auto source : sources) {
    if (walked == 8) {
      text += ": ...";
      break;
    }
    ++walked;
    if (text.ends_with(source)) continue;
    text += ": ";
    text.append(source);
  }
  text = chain_redact(text);
  constexpr std::size_t kCap = 512;
  if (text.size() > kCap) {
    text.resize(gax_base::floor_char_boundary(text, kCap));
    text += "... (truncated)";
  }
  return text;
}

}  // namespace gax_inference
