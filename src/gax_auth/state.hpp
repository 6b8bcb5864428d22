// The maker's sign-in state as one versioned document, AuthStateV2, stored whole as compact JSON
// under the secret key "TINDLOW_AUTH_STATE_V2" (service "gax"): the signed-in accounts and the
// active one, the organisation-scoped credentials of work contexts, the records of a sign-in
// attempt, the two counters and a tombstone flag. Every stored document passes validate().
//
// The JSON form: compact, keys in declaration order; on read keys in any order, unknown keys
// ignored (but inside a context's work context), a known key twice or a missing required key is
// an error, null only for optional values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_context/work_context.hpp"
#include "gax_json/json.hpp"

namespace gax_auth {

inline constexpr std::string_view kAuthStateKey = "TINDLOW_AUTH_STATE_V2";
inline constexpr std::string_view kLegacyTokensPrefix = "TINDLOW_TOKENS_";

// The error of the auth state layer.
struct AuthStateError {
  enum class Kind { LockTimeout, Superseded, Storage, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;

  static AuthStateError lock_timeout(std::string t) { return {Kind::LockTimeout, std::move(t)}; }
  static AuthStateError superseded(std::string t) { return {Kind::Superseded, std::move(t)}; }
  static AuthStateError storage(std::string t) { return {Kind::Storage, std::move(t)}; }
  static AuthStateError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }

  // LockTimeout and Storage: the text; Superseded: "Tindlow login superseded: {}";
  // Invalid: "invalid Tindlow auth state: {}".
  std::string display() const;
  friend bool operator==(const AuthStateError&, const AuthStateError&) = default;
};

// One signed-in account.
struct ActiveCredentials {
  std::string account_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string api_base;
  friend bool operator==(const ActiveCredentials&, const ActiveCredentials&) = default;
};

// The organisation-scoped bearer of one work context.
struct ContextCredential {
  gax_context::WorkContext context;
  std::string access_token;
  std::uint64_t expires_at = 0;
  friend bool operator==(const ContextCredential&, const ContextCredential&) = default;
};

struct LoginAttemptLease {
  std::string attempt_id;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::uint64_t attempt_expires_at_unix_ms = 0;
  std::optional<std::string> worker_owner_id;
  std::optional<std::string> worker_id;
  std::optional<std::uint64_t> worker_expires_at_unix_ms;
  friend bool operator==(const LoginAttemptLease&, const LoginAttemptLease&) = default;
};

struct AuthCompletionRecord {
  std::string attempt_id;
  std::uint64_t generation = 0;
  std::optional<std::string> account_id;  // written as null when absent
  std::optional<std::string> session;     // written as null when absent
  friend bool operator==(const AuthCompletionRecord&, const AuthCompletionRecord&) = default;
};

struct AuthAttemptFailure {
  std::string error_code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const AuthAttemptFailure&, const AuthAttemptFailure&) = default;
};

// The failure of a sign-in attempt; in JSON the failure's three fields stand at this level.
struct StoredAttemptFailure {
  std::string attempt_id;
  std::uint64_t generation = 0;
  std::string error_code;
  std::string message;
  bool retryable = false;
  AuthAttemptFailure failure() const { return {error_code, message, retryable}; }
  friend bool operator==(const StoredAttemptFailure&, const StoredAttemptFailure&) = default;
};

struct AuthStateV2 {
  std::uint8_t schema = 2;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::optional<ActiveCredentials> active;
  std::vector<ActiveCredentials> accounts;
  std::vector<ContextCredential> contexts;
  std::optional<AuthCompletionRecord> completion;
  std::optional<LoginAttemptLease> login_lease;
  std::optional<StoredAttemptFailure> attempt_failure;
  bool tombstone = false;

  // The first rule the document breaks, as AuthStateError::Invalid.
  std::expected<void, AuthStateError> validate() const;
  friend bool operator==(const AuthStateV2&, const AuthStateV2&) = default;
};

// The stored text: compact JSON in key order.
std::string write_auth_state(const AuthStateV2& state);
// A stored text as a document (not yet validated); "parse V2 record: {}" on a read failure.
std::expected<AuthStateV2, AuthStateError> read_auth_state(std::string_view text);

// "TINDLOW_TOKENS_{account_id}".
std::string legacy_account_key(std::string_view account_id);

// Adds one, staying at the largest value.
constexpr std::uint64_t saturating_increment(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace gax_auth

GAX_JSON_DECLARE(gax_auth::ActiveCredentials)
GAX_JSON_DECLARE(gax_auth::ContextCredential)
GAX_JSON_DECLARE(gax_auth::LoginAttemptLease)
GAX_JSON_DECLARE(gax_auth::AuthCompletionRecord)
GAX_JSON_DECLARE(gax_auth::StoredAttemptFailure)
GAX_JSON_DECLARE(gax_auth::AuthStateV2)
