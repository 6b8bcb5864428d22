#include "gax_inference/internal/service_codes.hpp"

#include <array>

#include "gax_base/unicode.hpp"
#include "gax_http/failed_reply.hpp"

namespace gax_inference {
namespace {

struct CodeStatus {
  std::string_view code;
  std::uint16_t status;
  // A category the service sends beside several statuses: it yields to any status given.
  bool category = false;
};

// OpenAI's error types and codes (chat completions; the Responses API's whole replies hold the
// same error object). Its two broad types are categories: "invalid_request_error" comes with 400,
// 401 (a missing key), 403 and 404, "server_error" with 500 and 503.
constexpr CodeStatus kChatCodes[] = {
    {"invalid_request_error", 400, true},
    {"invalid_api_key", 401},
    {"unsupported_country_region_territory", 403},
    {"model_not_found", 404},
    {"rate_limit_exceeded", 429},
    {"insufficient_quota", 429},
    {"server_error", 500, true},
};

// Azure OpenAI's own codes beside OpenAI's (its rate limit and refused key come as the numeric
// codes "429" and "401").
constexpr CodeStatus kAzureCodes[] = {
    {"DeploymentNotFound", 404},
    {"OperationNotSupported", 400},
};

// The codes of a failed Responses response beside the chat codes: the prompt and the images it
// carried, all the caller's.
constexpr CodeStatus kResponsesCodes[] = {
    {"invalid_prompt", 400},
    {"invalid_image", 400},
    {"invalid_image_format", 400},
    {"invalid_base64_image", 400},
    {"invalid_image_url", 400},
    {"image_too_large", 400},
    {"image_too_small", 400},
    {"image_parse_error", 400},
    {"invalid_image_mode", 400},
    {"image_file_too_large", 400},
    {"unsupported_image_media_type", 400},
    {"empty_image_file", 400},
    {"failed_to_download_image", 400},
    {"image_file_not_found", 400},
};

// Anthropic's error types, each its reply's status; "invalid_request_error" is documented for the
// other 4xx statuses too, a category.
constexpr CodeStatus kAnthropicCodes[] = {
    {"invalid_request_error", 400, true},
    {"authentication_error", 401},
    {"billing_error", 402},
    {"permission_error", 403},
    {"not_found_error", 404},
    {"request_too_large", 413},
    {"rate_limit_error", 429},
    {"api_error", 500},
    {"timeout_error", 504},
    {"overloaded_error", 529},
};

// Google's canonical statuses as Gemini and Vertex AI answer them.
constexpr CodeStatus kGoogleCodes[] = {
    {"INVALID_ARGUMENT", 400},  {"FAILED_PRECONDITION", 400}, {"OUT_OF_RANGE", 400},       {"UNAUTHENTICATED", 401},
    {"PERMISSION_DENIED", 403}, {"NOT_FOUND", 404},           {"RESOURCE_EXHAUSTED", 429}, {"INTERNAL", 500},
    {"UNAVAILABLE", 503},       {"DEADLINE_EXCEEDED", 504},
};

// Bedrock's exceptions.
constexpr CodeStatus kBedrockCodes[] = {
    {"ValidationException", 400},         {"AccessDeniedException", 403}, {"ResourceNotFoundException", 404},
    {"ModelTimeoutException", 408},       {"ThrottlingException", 429},   {"InternalServerException", 500},
    {"ServiceUnavailableException", 503},
};

struct Table {
  std::array<std::span<const CodeStatus>, 2> parts;
  bool numeric = false;      // a code of three digits is the reply's HTTP status
  bool usage_limit = false;  // Codex: a code naming a usage limit is its 429
};

constexpr std::span<const CodeStatus> kNone{};

// What a Codex code naming the subscription's limit holds, in any letter case.
constexpr std::string_view kUsageLimitWords[] = {"usage_limit", "monthly_limit", "plan_limit"};

// The OpenAI-style servers (OpenAI, Azure, vLLM and the other local servers, OpenRouter) and
// Google write the status as the error's code; Anthropic and Bedrock name their errors only.
Table table_of(ServiceCodes table) {
  switch (table) {
    case ServiceCodes::chat: return {{kChatCodes, kNone}, true};
    case ServiceCodes::azure: return {{kChatCodes, kAzureCodes}, true};
    case ServiceCodes::responses: return {{kChatCodes, kResponsesCodes}, true};
    case ServiceCodes::codex: return {{kChatCodes, kResponsesCodes}, true, true};
    case ServiceCodes::anthropic: return {{kAnthropicCodes, kNone}};
    case ServiceCodes::google: return {{kGoogleCodes, kNone}, true};
    case ServiceCodes::openrouter: return {{kChatCodes, kNone}, true};
    case ServiceCodes::bedrock: return {{kBedrockCodes, kNone}};
  }
  return {};
}

// Every table's entries once, for a text that names no protocol.
constexpr std::span<const CodeStatus> kEveryTable[] = {kChatCodes,      kAzureCodes,  kResponsesCodes,
                                                       kAnthropicCodes, kGoogleCodes, kBedrockCodes};

const CodeStatus* entry_of(const Table& t, std::string_view code) {
  for (const auto part : t.parts)
    for (const auto& entry : part)
      if (entry.code == code) return &entry;
  return nullptr;
}

std::optional<std::uint16_t> numeric_status(std::string_view code) {
  if (code.size() != 3) return std::nullopt;
  unsigned v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 400 || v > 599) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool code_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` occurs in `text` with no letter, digit or underscore on either side.
bool holds_code_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !code_word_char(text[at - 1])) && (end == text.size() || !code_word_char(text[end]))) return true;
  }
  return false;
}

}  // namespace

ServiceCodes service_codes(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::OpenAiCompat: return ServiceCodes::chat;
    case ApiProtocol::AzureOpenAi: return ServiceCodes::azure;
    case ApiProtocol::OpenRouter: return ServiceCodes::openrouter;
    case ApiProtocol::OpenAiResponses: return ServiceCodes::responses;
    case ApiProtocol::Anthropic: return ServiceCodes::anthropic;
    case ApiProtocol::Google:
    case ApiProtocol::VertexAi: return ServiceCodes::google;
    case ApiProtocol::Bedrock: return ServiceCodes::bedrock;
  }
  return ServiceCodes::chat;
}

gax_http::ErrorShape whole_reply_shape(ServiceCodes table) {
  switch (table) {
    case ServiceCodes::chat:
    case ServiceCodes::azure:
    case ServiceCodes::responses:
    case ServiceCodes::openrouter: return gax_http::ErrorShape::openai;
    case ServiceCodes::codex: return gax_http::ErrorShape::codex;
    case ServiceCodes::anthropic: return gax_http::ErrorShape::anthropic;
    case ServiceCodes::google: return gax_http::ErrorShape::google;
    case ServiceCodes::bedrock: return gax_http::ErrorShape::bedrock;
  }
  return gax_http::ErrorShape::openai;
}

std::optional<std::uint16_t> verdict_status(ServiceCodes table, std::optional<std::uint16_t> given,
                                            std::span<const std::string> codes) {
  const Table t = table_of(table);
  std::optional<std::uint16_t> numeric, category;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    if (const CodeStatus* entry = entry_of(t, *it)) {
      if (!entry->category) return entry->status;
      if (!category) category = entry->status;
      continue;
    }
    if (t.usage_limit && names_codex_usage_limit(*it)) return 429;
    if (t.numeric && !numeric) numeric = numeric_status(*it);
  }
  if (numeric) return numeric;
  if (given) return given;
  return category;
}

bool names_codex_usage_limit(std::string_view code) {
  const std::string lower = gax_base::ascii_lower(code);
  for (std::string_view named : kUsageLimitWords)
    if (lower.find(named) != std::string::npos) return true;
  return false;
}

bool names_code_of(std::string_view text, bool (*of)(std::uint16_t)) {
  for (const auto part : kEveryTable)
    for (const auto& entry : part)
      if (of(entry.status) && holds_code_word(text, entry.code)) return true;
  return false;
}

bool may_name_code_of(ServiceCodes table, std::string_view text, bool (*of)(std::uint16_t)) {
  const Table t = table_of(table);
  for (const auto part : t.parts)
    for (const auto& entry : part)
      if (of(entry.status) && text.find(entry.code) != std::string_view::npos) return true;
  if (t.usage_limit && of(429) && names_codex_usage_limit(text)) return true;
  if (!t.numeric) return false;
  // A run of exactly three digits that is such a status: found from its first digit, a 4 or a 5.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const char lead : {'4', '5'}) {
    for (auto at = text.find(lead); at != std::string_view::npos && at + 3 <= text.size();
         at = text.find(lead, at + 1)) {
      if ((at > 0 && digit(text[at - 1])) || !digit(text[at + 1]) || !digit(text[at + 2]) ||
          (at + 3 < text.size() && digit(text[at + 3])))
        continue;
      if (auto status = numeric_status(text.substr(at, 3)); status && of(*status)) return true;
    }
  }
  return false;
}

}  // namespace gax_inference
