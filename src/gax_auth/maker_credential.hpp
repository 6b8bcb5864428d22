// Which bearer a request to the maker's cloud service carries right now: the environment
// override, a 30-second in-process cache, the authoritative auth state read under the in-process
// and cross-process locks, and renewal with the refresh-token grant before the token expires
// (proactive) or after the service refused it (reactive), committed by compare-and-swap.
//
// The resolver is the production reader of the single-flight coordinator (single_flight.hpp),
// which lets one resolution run at a time in a process; the renewal lock pair keeps renewals of
// several processes apart. Tokens are only ever sent to an https base (http only to a loopback
// address) without user-info, query or fragment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_auth/coordinator.hpp"
#include "gax_auth/credential_read.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_base/fork.hpp"

namespace gax_base {
class Clock;
}
namespace gax_home {
class Env;
}
namespace gax_http {
class Client;
struct Limits;
struct Error;
}  // namespace gax_http
namespace gax_secrets {
class SecretLookup;
}

namespace gax_auth {

class AuthorityHints;

// "application/x-www-form-urlencoded": each name and value through gax_base::percent_encode (a
// space as "%20"), "=" between, "&" joined.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);
// The token endpoint refused the refresh token: its JSON "error" is "invalid_grant" or
// "invalid_token"; without a string "error", status 401 or 403.
bool refresh_token_was_rejected(int status, std::string_view body);
// The base tokens may be sent to: https, or http to a loopback address; no user-info, query or
// fragment. Trailing "/" removed first.
std::expected<std::string, std::string> token_base(std::string_view api_base);

// Why a work context's bearer could not be resolved.
struct ContextCredentialError {
  enum class Kind : std::uint8_t {
    InvalidContext,    // the validation text
    SignedOut,         // "this context's account is no longer signed in"
    SignInRequired,    // "this context's account requires sign-in to renew credentials"
    MembershipDenied,  // "membership in this context's organization was denied; other contexts remain available"
    Renewal,           // the text
    State,             // the text
    InvalidResponse,   // the text
    AccountChanged,    // "the account changed during context renewal; retry this context"
  };
  Kind kind = Kind::Renewal;
  std::string text;
  // Where the token endpoint's own message begins in `text` (npos: it holds none). What the
  // failure means is read from its kind, and from the text only before this point.
  std::size_t said_at = std::string::npos;
  std::string display() const;
  friend bool operator==(const ContextCredentialError&, const ContextCredentialError&) = default;
};

// The stored credential of `context` while it has more than 120 s left and is not the rejected
// bearer; none for a tombstoned state.
std::optional<ResolvedTindlowCredential> cached_from_state(const AuthStateV2& state,
                                                           const gax_context::WorkContext& context, std::uint64_t now,
                                                           const std::optional<std::string>& rejected);

// Clears the default of the work-contexts file in `root` when `matches` holds for it: the cleared
// default, none, or why the file could not be read or written (a home that cannot be resolved is
// no failure).
std::expected<std::optional<gax_context::WorkContext>, std::string> forget_default_if(
    const std::optional<std::filesystem::path>& root,
    const std::function<bool(const gax_context::WorkContext&)>& matches);

// A token grant's failure: retryable unless the service refused the refresh token.
struct AuthOperationError {
  bool retryable = true;
  std::string message;
};

struct MakerCredentialSettings {
  std::shared_ptr<const gax_home::Env> env;  // TINDLOW_ACCESS_TOKEN, TINDLOW_API_BASE
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<gax_secrets::SecretLookup> lookup;
  std::shared_ptr<AuthorityHints> hints;
  std::filesystem::path lock_dir;  // the product home, else ".gax"
  std::function<std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error>(const gax_http::Limits&)> make_client;
  std::string default_api_base = std::string(kDefaultMakerApiBase);
  std::chrono::milliseconds token_timeout{30'000};
  // Waits for the in-process mutexes and the lock files.
  std::chrono::milliseconds lock_wait{30'000};
  // The product home of the work-contexts file (none: no default to clear).
  std::optional<std::filesystem::path> home;
};

class MakerCredentialResolver final : public CredentialReader {
 public:
  static constexpr std::chrono::seconds kCacheLife{30};
  static constexpr std::chrono::seconds kSuppression{30};
  static constexpr std::uint64_t kRefreshAhead = 120;  // seconds before expiry

  explicit MakerCredentialResolver(MakerCredentialSettings settings);

  gax_async::Task<CredentialReadResult> read(CredentialReadMode mode) override;

  std::optional<ResolvedTindlowCredential> cached_credential();
  void store_resolved_credential(const ResolvedTindlowCredential& credential);
  void invalidate_access_token_cache();
  // TINDLOW_API_BASE, else the stored active account's, else the default; trailing "/" removed.
  std::string api_base();
  std::uint64_t epoch_seconds() const;

  // The bearer of a work context: its stored credential while fresh, else renewed with the
  // account's refresh token for the context's organisation and committed. `rejected`: a bearer a
  // provider just refused for this context, never returned again.
  gax_async::Task<std::expected<ResolvedTindlowCredential, ContextCredentialError>> resolve_context_credential(
      gax_context::WorkContext context, std::optional<std::string> rejected = std::nullopt);

  struct Locks;

 private:
  gax_async::Task<std::expected<std::optional<ActiveCredentials>, CredentialReadError>> active_state();
  gax_async::Task<std::expected<CasOutcome, std::string>> commit(RefreshCas cas, RefreshCommit commit);
  gax_async::Task<std::expected<std::pair<std::string, RefreshCommit>, AuthOperationError>> grant(
      ActiveCredentials active, std::optional<std::string> organization);
  bool suppressed(const ActiveCredentials& active);
  void record_failure(const ActiveCredentials& active);
  void clear_failure(const ActiveCredentials& active);
  std::optional<std::string> env_value(const char* name) const;
  // Runs `op` on the blocking pool under the in-process auth mutex and the auth-state lock file.
  gax_async::Task<std::expected<void, std::string>> with_locked_state(std::function<void(StateCoordinator&)> op);
  gax_async::Task<std::expected<ResolvedTindlowCredential, ContextCredentialError>> renew_context(
      gax_context::WorkContext context, std::optional<std::string> rejected);

  MakerCredentialSettings settings_;
  std::shared_ptr<Locks> locks_;
  gax_base::ForkAwareMutex mu_;  // the cache and the failure record; never held across a wait
  struct Cached {
    ResolvedTindlowCredential credential;
    std::chrono::steady_clock::time_point stored_at;
  };
  std::optional<Cached> cache_;
  struct Failure {
    BearerKey key;
    std::chrono::steady_clock::time_point failed_at;
  };
  std::optional<Failure> failure_;
};

// SHA-256 over the active credentials' account, tokens, base and expiry.
BearerKey proactive_refresh_credential_key(const ActiveCredentials& active);

}  // namespace gax_auth
