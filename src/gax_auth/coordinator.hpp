// The auth state coordinator: the only code that parses, migrates, validates and writes the
// AuthStateV2 document. Whole-document reads (one of which imports the older one-key-per-value
// layout the first time no document exists), a validated publish that also refreshes the
// authority hint, and three read-modify-write commits, two of them guarded by a compare-and-swap
// against the caller's earlier snapshot.
//
// Everything here blocks (secret store and files). Callers hold the in-process auth mutex and
// then the cross-process lock file "tindlow-auth-state.lock" (ProcessAuthLock) around every
// operation; the coordinator takes no lock of its own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gax_auth/state.hpp"
#include "gax_base/private_file.hpp"

namespace gax_secrets {
class SecretLookup;
}

namespace gax_auth {

class AuthorityHints;

// The maker's API base where a stored account names none.
inline constexpr std::string_view kDefaultMakerApiBase = "https://api.tindlow.com";

// Where the coordinator keeps the document.
class AuthStateStore {
 public:
  virtual ~AuthStateStore() = default;
  // The stored text; none when absent.
  virtual std::expected<std::optional<std::string>, AuthStateError> read(std::string_view key) = 0;
  virtual std::expected<void, AuthStateError> publish(std::string_view key, std::string_view value) = 0;
  virtual std::expected<void, AuthStateError> remove(std::string_view key) = 0;
  virtual std::expected<void, std::string> publish_authority_hint(const AuthStateV2& state) = 0;
  virtual void degrade_authority_hint() = 0;
};

// The secret store's default service ("gax"): reads through the lookup (the operator broker
// when one is installed), writes with an atomic publish.
class SecretAuthStateStore final : public AuthStateStore {
 public:
  SecretAuthStateStore(gax_secrets::SecretLookup& lookup, AuthorityHints& hints) : lookup_(lookup), hints_(hints) {}
  std::expected<std::optional<std::string>, AuthStateError> read(std::string_view key) override;
  std::expected<void, AuthStateError> publish(std::string_view key, std::string_view value) override;
  std::expected<void, AuthStateError> remove(std::string_view key) override;
  std::expected<void, std::string> publish_authority_hint(const AuthStateV2& state) override;
  void degrade_authority_hint() override;

 private:
  gax_secrets::SecretLookup& lookup_;
  AuthorityHints& hints_;
};

enum class CasOutcome { Applied, AppliedInactive, Mismatch };

// What the caller saw before a refresh.
struct RefreshCas {
  std::string account_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// The refreshed credentials.
struct RefreshCommit {
  std::string access_token;
  std::string api_base;
  std::optional<std::string> refresh_token;  // present when the token endpoint rotated it
  std::optional<std::uint64_t> expires_at;
  bool completes_login_attempt = false;
};

class StateCoordinator {
 public:
  explicit StateCoordinator(AuthStateStore& store, std::string default_api_base = std::string(kDefaultMakerApiBase))
      : store_(store), default_api_base_(std::move(default_api_base)) {}

  // The validated document; none when none is stored. Never writes.
  std::expected<std::optional<AuthStateV2>, AuthStateError> read_v2();
  // The document; without one, imports the legacy keys (or starts an empty signed-out
  // document), publishes it and deletes the legacy keys.
  std::expected<AuthStateV2, AuthStateError> read_snapshot();
  // Validates, writes, then refreshes the hint (a hint failure is reported on standard error and
  // the hint degraded; the publish still succeeds).
  std::expected<void, AuthStateError> publish_state(const AuthStateV2& state);

  std::expected<CasOutcome, AuthStateError> commit_refresh(const RefreshCas& cas, const RefreshCommit& refreshed);
  std::expected<CasOutcome, AuthStateError> commit_context_refresh(const RefreshCas& cas,
                                                                   const gax_context::WorkContext& context,
                                                                   const std::optional<std::string>& new_refresh_token,
                                                                   const std::optional<ContextCredential>& replacement);
  std::expected<void, AuthStateError> forget_context(const gax_context::WorkContext& context);

  // The legacy layout as a document (neither validated nor published).
  std::expected<AuthStateV2, AuthStateError> import_legacy();
  // Deletes the legacy keys; failures are ignored.
  void cleanup_legacy(const std::vector<ActiveCredentials>& accounts);

 private:
  AuthStateStore& store_;
  std::string default_api_base_;
};

// A held exclusive flock on a lock file; dropping it releases the lock. The file is kept.
class ProcessAuthLock {
 public:
  static constexpr std::chrono::milliseconds kWait{30'000};

  ProcessAuthLock(ProcessAuthLock&& other) noexcept = default;
  ProcessAuthLock& operator=(ProcessAuthLock&&) = delete;

  // "tindlow-auth-state.lock" and "tindlow-auth-state.refresh.lock" in `dir` (the product home,
  // else ".gax"). `stop` ends a wait early (Ctrl-C).
  static std::expected<ProcessAuthLock, AuthStateError> acquire(const std::filesystem::path& dir,
                                                                std::function<bool()> stop = {});
  static std::expected<ProcessAuthLock, AuthStateError> acquire_refresh(const std::filesystem::path& dir,
                                                                        std::function<bool()> stop = {});
  // Waits up to `wait` for the lock of `path` (its directory and the file made as needed).
  static std::expected<ProcessAuthLock, AuthStateError> acquire_at(const std::filesystem::path& path,
                                                                   std::function<bool()> stop = {},
                                                                   std::chrono::milliseconds wait = kWait);

 private:
  explicit ProcessAuthLock(gax_base::File file) : file_(std::move(file)) {}
  gax_base::File file_;  // the lock is held while it is open
};

}  // namespace gax_auth
