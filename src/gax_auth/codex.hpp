// The ChatGPT-subscription (Codex) OAuth credential: one JSON record in the secret store under
// "GAX_OPENAI_CODEX_OAUTH", its identity read from the access token's claims, renewed with the
// refresh-token grant at the OpenAI authentication server. A renewal runs under an in-process lock
// and a cross-process lock file, re-reads the stored record first (another process may have
// renewed it), and marks the record as needing a new sign-in only when the refresh token the
// server refused is still the stored one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "gax_async/task.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_http {
class Client;
struct Limits;
struct Error;
}  // namespace gax_http
namespace gax_secrets {
class SecretLookup;
struct SecretError;
}  // namespace gax_secrets

namespace gax_auth {

inline constexpr std::string_view kCodexKey = "GAX_OPENAI_CODEX_OAUTH";

struct CodexCredential {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::string account_id;
  std::optional<std::string> email;  // written as null when absent
  bool needs_sign_in = false;
  friend bool operator==(const CodexCredential&, const CodexCredential&) = default;
};

struct CodexTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};

struct CodexSettings {
  std::shared_ptr<gax_secrets::SecretLookup> lookup;
  std::function<std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error>(const gax_http::Limits&)> make_client;
  std::filesystem::path lock_dir;  // the product home, else ".gax"
  std::string auth_base = "https://auth.openai.com";
  // The origin that names the two namespaced claims ("{origin}/auth", "{origin}/profile").
  std::string api_origin = "https://api.openai.com";
  // The OAuth client identifier of the Codex client; a setting of the build.
  std::string client_id;
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds lock_wait{30'000};
};

// The claims of a three-part token (its payload, trailing "=" allowed); none otherwise.
std::optional<gax_json::Value> jwt_claims(std::string_view token);
std::optional<std::string> codex_account_id_from_access_token(std::string_view token, std::string_view api_origin);
std::optional<std::string> codex_email_from_access_token(std::string_view token, std::string_view api_origin);
std::expected<CodexTokens, std::string> parse_codex_tokens(std::string_view body, std::string_view label);
std::expected<CodexCredential, std::string> codex_credential_from_tokens_with_identity(
    const CodexTokens& tokens, std::uint64_t now,
    const std::optional<std::pair<std::string, std::optional<std::string>>>& identity, std::string_view api_origin);
bool refresh_error_is_revocation(std::string_view body);
// The failure of a refresh the token endpoint answered outside 2xx: its error code and
// description with `secrets` (the call's tokens) taken out, else the reply's size.
std::string codex_refresh_failed_text(int status, std::string_view body, std::span<const std::string_view> secrets);
std::string codex_secret_error_message(const gax_secrets::SecretError& error);

std::string write_codex_credential(const CodexCredential& c);

class CodexCredentials {
 public:
  explicit CodexCredentials(CodexSettings settings);

  // The stored record, none, or why it cannot be read.
  std::expected<std::optional<CodexCredential>, std::string> load() const;
  std::expected<void, std::string> save(const CodexCredential& c) const;
  std::expected<bool, std::string> exists() const;
  bool present_without_reading_it() const;

  // Renews `stored` (the record the caller read): the access token and account id to use, none
  // (revoked, or a failed exchange without a usable stale token), or an error text.
  gax_async::Task<std::expected<std::optional<std::pair<std::string, std::string>>, std::string>> refresh(
      CodexCredential stored, std::uint64_t now, bool allow_stale);
  // After the back-end refused the bearer: loads and renews without the stale fallback.
  gax_async::Task<std::expected<std::optional<std::pair<std::string, std::string>>, std::string>> force_refresh(
      std::uint64_t now);

  struct State;

 private:
  CodexSettings settings_;
  std::shared_ptr<State> state_;
};

}  // namespace gax_auth

GAX_JSON_DECLARE(gax_auth::CodexCredential)
