#include "gax_auth/state.hpp"

#include "gax_auth/internal/text.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

using gax_json::field;
namespace ga = gax_auth;

namespace {
template <class T>
bool empty_list(const std::vector<T>& v) {
  return v.empty();
}
}  // namespace

GAX_JSON_RECORD(ga::ActiveCredentials, "ActiveCredentials", field("account_id", &ga::ActiveCredentials::account_id),
                field("email", &ga::ActiveCredentials::email), field("name", &ga::ActiveCredentials::name),
                field("access_token", &ga::ActiveCredentials::access_token),
                field("refresh_token", &ga::ActiveCredentials::refresh_token),
                field("expires_at", &ga::ActiveCredentials::expires_at).defaulted(),
                field("api_base", &ga::ActiveCredentials::api_base))
GAX_JSON_RECORD(ga::ContextCredential, "ContextCredential", field("context", &ga::ContextCredential::context),
                field("access_token", &ga::ContextCredential::access_token),
                field("expires_at", &ga::ContextCredential::expires_at))
GAX_JSON_RECORD(ga::LoginAttemptLease, "LoginAttemptLease", field("attempt_id", &ga::LoginAttemptLease::attempt_id),
                field("revision", &ga::LoginAttemptLease::revision),
                field("generation", &ga::LoginAttemptLease::generation),
                field("attempt_expires_at_unix_ms", &ga::LoginAttemptLease::attempt_expires_at_unix_ms).defaulted(),
                field("worker_owner_id", &ga::LoginAttemptLease::worker_owner_id),
                field("worker_id", &ga::LoginAttemptLease::worker_id),
                field("worker_expires_at_unix_ms", &ga::LoginAttemptLease::worker_expires_at_unix_ms))
GAX_JSON_RECORD(ga::AuthCompletionRecord, "AuthCompletionRecord",
                field("attempt_id", &ga::AuthCompletionRecord::attempt_id),
                field("generation", &ga::AuthCompletionRecord::generation),
                field("account_id", &ga::AuthCompletionRecord::account_id).write_null(),
                field("session", &ga::AuthCompletionRecord::session).write_null())
GAX_JSON_RECORD(ga::StoredAttemptFailure, "StoredAttemptFailure",
                field("attempt_id", &ga::StoredAttemptFailure::attempt_id),
                field("generation", &ga::StoredAttemptFailure::generation),
                field("error_code", &ga::StoredAttemptFailure::error_code),
                field("message", &ga::StoredAttemptFailure::message),
                field("retryable", &ga::StoredAttemptFailure::retryable))
GAX_JSON_RECORD(ga::AuthStateV2, "AuthStateV2", field("schema", &ga::AuthStateV2::schema),
                field("revision", &ga::AuthStateV2::revision), field("generation", &ga::AuthStateV2::generation),
                field("active", &ga::AuthStateV2::active), field("accounts", &ga::AuthStateV2::accounts).defaulted(),
                field("contexts", &ga::AuthStateV2::contexts).defaulted().skip_if(&empty_list<ga::ContextCredential>),
                field("completion", &ga::AuthStateV2::completion), field("login_lease", &ga::AuthStateV2::login_lease),
                field("attempt_failure", &ga::AuthStateV2::attempt_failure),
                field("tombstone", &ga::AuthStateV2::tombstone).defaulted())

namespace gax_auth {
namespace {

bool blank(std::string_view s) { return gax_base::is_blank(s); }

}  // namespace

std::string AuthStateError::display() const {
  switch (kind) {
    case Kind::LockTimeout:
    case Kind::Storage: return text;
    case Kind::Superseded: return "Tindlow login superseded: " + text;
    case Kind::Invalid: break;
  }
  return "invalid Tindlow auth state: " + text;
}

std::expected<void, AuthStateError> AuthStateV2::validate() const {
  auto fail = [](std::string text) { return std::unexpected(AuthStateError::invalid(std::move(text))); };
  if (schema != 2) return fail("unsupported schema " + std::to_string(schema));
  if (active) {
    if (blank(active->account_id) || active->access_token.empty() || blank(active->api_base)) {
      return fail("active credentials are incomplete");
    }
    bool listed = false;
    for (const auto& a : accounts) listed = listed || a.account_id == active->account_id;
    if (!listed) return fail("active account is absent from accounts");
  }
  std::vector<const gax_context::WorkContext*> seen;
  for (const ContextCredential& c : contexts) {
    if (auto ok = c.context.validate(); !ok) return fail(ok.error());
    bool bad = c.access_token.empty();
    for (const auto* s : seen) bad = bad || *s == c.context;
    bool owned = false;
    for (const auto& a : accounts) {
      owned = owned || (a.account_id == c.context.account_id &&
                        gax_base::trim_trailing_slashes(a.api_base) == c.context.api_base);
    }
    if (bad || !owned) return fail("invalid or orphaned context credential");
    seen.push_back(&c.context);
  }
  if (login_lease) {
    if (blank(login_lease->attempt_id) || login_lease->generation != generation || login_lease->revision > revision) {
      return fail("login lease does not match the authoritative revision/generation");
    }
    int claim = int(login_lease->worker_owner_id.has_value()) + int(login_lease->worker_id.has_value()) +
                int(login_lease->worker_expires_at_unix_ms.has_value());
    if (claim != 0 && claim != 3) return fail("login lease has an incomplete worker claim");
  }
  if (attempt_failure) {
    if (blank(attempt_failure->attempt_id) || attempt_failure->generation != generation) {
      return fail("attempt failure does not match the authoritative generation");
    }
  }
  return {};
}

std::string write_auth_state(const AuthStateV2& state) { return gax_json::to_string(state); }

std::expected<AuthStateV2, AuthStateError> read_auth_state(std::string_view text) {
  auto parsed = gax_json::from_str<AuthStateV2>(text);
  if (!parsed) return std::unexpected(AuthStateError::invalid("parse V2 record: " + parsed.error().message()));
  return std::move(*parsed);
}

std::string legacy_account_key(std::string_view account_id) {
  return std::string(kLegacyTokensPrefix) + std::string(account_id);
}

}  // namespace gax_auth
