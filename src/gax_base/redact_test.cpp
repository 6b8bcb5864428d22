#include "gax_base/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_base {
namespace {

constexpr std::string_view kJwt =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.SflKxwRJSMeKKF2QT4fwpMeJf36P";

TEST(RedactCredentials, TakesOutTheCallsOwnSecretsLongestFirst) {
  const std::string_view secrets[] = {"tok", "abcd", "abcdefgh-own-token"};
  // "tok" is too short to be taken out anywhere; the longer secret goes whole, not in part.
  EXPECT_EQ(redact_credentials("the token abcdefgh-own-token and abcd, tok", secrets),
            "the token [redacted] and [redacted], tok");
  EXPECT_EQ(redact_credentials("", secrets), "");
  // The first step alone takes out only the call's own: a credential's shape stays.
  EXPECT_EQ(redact_secrets("abcdefgh-own-token to https://u:p@h, tok Bearer x", secrets),
            "[redacted] to https://u:p@h, tok Bearer x");
}

TEST(RedactCredentials, TakesOutWhatIsShapedLikeACredential) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Access token is invalid: " + std::string(kJwt), "Access token is invalid: [redacted]"},
      {"expired: " + std::string(kJwt.substr(0, kJwt.rfind('.') + 1)) + " (no signature)",
       "expired: [redacted] (no signature)"},
      {"Authorization: Bearer opaque.token-1", "Authorization: Bearer [redacted]"},
      {"sent BASIC dXNlcjpwYXNz, refused", "sent BASIC [redacted], refused"},
      {"see https://h.example/p?key=AIzaSyA-1&x=1 now", "see https://h.example/p?key=[redacted]&x=1 now"},
      {"access_token=abc&client_secret=s3cr3t", "access_token=[redacted]&client_secret=[redacted]"},
      {"proxy http://user:pw@proxy.example:8080/x", "proxy http://[redacted]@proxy.example:8080/x"},
      {"Incorrect API key provided: sk-proj-AbCdEfGh1234567890xyz.", "Incorrect API key provided: [redacted]."},
      {"key AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI is invalid", "key [redacted] is invalid"},
      {"AKIAIOSFODNN7EXAMPLE", "[redacted]"},
      {"hf_abcdefghijklmnopqrstuvwxyz012345", "[redacted]"},
      {"refresh 8xLOxBtZp8sA7bR2nQ9kF3vH6mJ1cW4tY0uI5oP/Zx+Qa== end", "refresh [redacted] end"},
      {"hex 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "hex [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.text), c.want) << c.text;
}

TEST(RedactCredentials, KeepsWhatTellsTheUserWhy) {
  // Model names, error codes, ids, paths and words stay as they are.
  for (std::string_view text : {
           "The model `meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8` does not exist",
           "model: claude-3-5-sonnet-20241022-v2",
           "ErrorAccessDenied: Access is denied. Check credentials and try again.",
           "MailboxNotEnabledForRESTAPI",
           "request-id 5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a",
           "GET /me/mailFolders/inbox/messages2024?$top=10",
           "This model's maximum context length is 8192 tokens. However, you requested 9001 tokens",
           "internationalization_and_localization_settings",
           "task-sk-abcdefghijklmnopqrstuvwxyz is a name, not a key",
           "basic",
           "Bearer",
       })
    EXPECT_EQ(redact_credentials(text), text);
}

TEST(RedactCredentials, ARedactedTextStaysAsItIs) {
  const std::string once = redact_credentials("Bearer " + std::string(kJwt) + " token=x");
  EXPECT_EQ(once, "Bearer [redacted] token=[redacted]");
  EXPECT_EQ(redact_credentials(once), once);
  // So does one that an earlier mask marked in capitals.
  const std::string capitals = "Bearer [REDACTED] token=[REDACTED]";
  EXPECT_EQ(redact_credentials(capitals), capitals);
}

}  // namespace
}  // namespace gax_base
