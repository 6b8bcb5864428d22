#include "gax_inference/internal/service_codes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gax_inference {
namespace {

// The one rule that gives a failure the status its verdicts read, whole or streamed: a code of a
// failure of its own (the finest, last, first), then a status the error object gives as its code,
// then the reply's (or the event's) status, then a broad category.
TEST(VerdictStatus, TheFinestSignDecides) {
  using T = ServiceCodes;
  using S = std::optional<std::uint16_t>;
  struct Case {
    T table;
    S given;
    std::vector<std::string> codes;
    S want;
  };
  const std::vector<Case> cases = {
      // A code decides over the status it disagrees with.
      {T::chat, 400, {"requests", "rate_limit_exceeded"}, 429},
      {T::chat, 503, {"insufficient_quota", "insufficient_quota"}, 429},
      {T::chat, 500, {"invalid_request_error", "model_not_found"}, 404},
      {T::anthropic, 500, {"rate_limit_error"}, 429},
      {T::anthropic, 400, {"overloaded_error"}, 529},
      {T::google, 503, {"RESOURCE_EXHAUSTED", "503"}, 429},
      {T::google, 500, {"INVALID_ARGUMENT", "500"}, 400},
      {T::bedrock, 400, {"ThrottlingException"}, 429},
      // The finest: the last code the table knows, a category after it no finer.
      {T::chat, std::nullopt, {"model_not_found", "rate_limit_exceeded"}, 429},
      {T::chat, std::nullopt, {"rate_limit_exceeded", "invalid_request_error"}, 429},
      {T::chat, std::nullopt, {"invalid_request_error", "invalid_api_key"}, 401},
      // A category yields to any status, a numeric code's too, and stands for its own only alone:
      // OpenAI's missing key is a 401 of type invalid_request_error.
      {T::chat, 401, {"invalid_request_error"}, 401},
      {T::chat, 429, {"server_error"}, 429},
      {T::chat, std::nullopt, {"invalid_request_error"}, 400},
      {T::chat, std::nullopt, {"server_error"}, 500},
      {T::chat, std::nullopt, {"invalid_request_error", "500"}, 500},
      {T::anthropic, 529, {"invalid_request_error"}, 529},
      {T::anthropic, std::nullopt, {"invalid_request_error"}, 400},
      // The status as the error's code, a number's text from 400 to 599, over the reply's status;
      // only where the table's servers write it (not Anthropic's, nor Bedrock's).
      {T::chat, 400, {"RateLimitError", "429"}, 429},
      {T::azure, std::nullopt, {"429"}, 429},
      {T::responses, std::nullopt, {"429"}, 429},
      {T::openrouter, 502, {"404"}, 404},
      {T::google, std::nullopt, {"503"}, 503},
      {T::anthropic, 500, {"429"}, 500},
      {T::bedrock, std::nullopt, {"429"}, std::nullopt},
      {T::chat, 400, {"42"}, 400},
      {T::chat, 400, {"4290"}, 400},
      {T::chat, 400, {"399"}, 400},
      {T::chat, 400, {"600"}, 400},
      {T::chat, 400, {"+429"}, 400},
      // Each table its own codes: Azure's, the Responses', Codex's usage limits.
      {T::azure, std::nullopt, {"DeploymentNotFound"}, 404},
      {T::azure, 500, {"DeploymentNotFound"}, 404},
      {T::chat, std::nullopt, {"DeploymentNotFound"}, std::nullopt},
      {T::responses, 500, {"invalid_request_error", "invalid_prompt"}, 400},
      {T::chat, std::nullopt, {"invalid_prompt"}, std::nullopt},
      {T::codex, 400, {"usage_limit_reached"}, 429},
      {T::codex, std::nullopt, {"Monthly_Limit_Reached"}, 429},
      {T::responses, 400, {"usage_limit_reached"}, 400},
      // Another protocol's code is none of this one's; the exact spelling only.
      {T::chat, std::nullopt, {"rate_limit_error"}, std::nullopt},
      {T::chat, 400, {"RESOURCE_EXHAUSTED"}, 400},
      {T::chat, 400, {"Rate_Limit_Exceeded"}, 400},
      // Nothing that tells a status.
      {T::chat, std::nullopt, {}, std::nullopt},
      {T::openrouter, 429, {}, 429},
  };
  for (const auto& c : cases) {
    std::string codes;
    for (const auto& code : c.codes) codes += code + " ";
    EXPECT_EQ(verdict_status(c.table, c.given, c.codes), c.want)
        << static_cast<int>(c.table) << " " << (c.given ? std::to_string(*c.given) : "none") << " " << codes;
  }
}

}  // namespace
}  // namespace gax_inference
