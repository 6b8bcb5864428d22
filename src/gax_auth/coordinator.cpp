#include "gax_auth/coordinator.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "gax_auth/authority_hint.hpp"
#include "gax_auth/internal/text.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_secrets/lookup.hpp"

namespace gax_auth::legacy {
struct LegacyAccount {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
};
struct LegacyRegistry {
  std::vector<LegacyAccount> accounts;
  std::optional<std::string> active;
};
struct LegacyStash {
  std::string access;
  std::string refresh;
  std::string expires_at;
  std::string api_base;
};
}  // namespace gax_auth::legacy

GAX_JSON_DECLARE(gax_auth::legacy::LegacyAccount)
GAX_JSON_DECLARE(gax_auth::legacy::LegacyRegistry)
GAX_JSON_DECLARE(gax_auth::legacy::LegacyStash)

namespace gl = gax_auth::legacy;
using gax_json::field;
GAX_JSON_RECORD(gl::LegacyAccount, "LegacyAccount", field("id", &gl::LegacyAccount::id),
                field("email", &gl::LegacyAccount::email), field("name", &gl::LegacyAccount::name))
GAX_JSON_RECORD(gl::LegacyRegistry, "LegacyRegistry", field("accounts", &gl::LegacyRegistry::accounts).defaulted(),
                field("active", &gl::LegacyRegistry::active))
GAX_JSON_RECORD(gl::LegacyStash, "LegacyStash", field("access", &gl::LegacyStash::access),
                field("refresh", &gl::LegacyStash::refresh).defaulted(),
                field("expires_at", &gl::LegacyStash::expires_at).defaulted(),
                field("api_base", &gl::LegacyStash::api_base).defaulted())

namespace gax_auth {
namespace {

namespace fs = std::filesystem;

using internal::diagnostic;

// Surrounding white space trimmed, one optional "+", digits only; anything else or overflow: 0.
std::uint64_t decimal(std::string_view text) {
  std::string_view t = gax_base::trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

constexpr std::string_view kAccounts = "TINDLOW_ACCOUNTS";
constexpr std::string_view kGeneration = "TINDLOW_AUTH_GENERATION";
constexpr std::string_view kCompletion = "TINDLOW_AUTH_COMPLETION";
constexpr std::string_view kAccessToken = "TINDLOW_ACCESS_TOKEN";
constexpr std::string_view kActiveAccount = "TINDLOW_ACTIVE_ACCOUNT_ID";
constexpr std::string_view kRefreshToken = "TINDLOW_REFRESH_TOKEN";
constexpr std::string_view kExpiresAt = "TINDLOW_ACCESS_TOKEN_EXPIRES_AT";
constexpr std::string_view kApiBase = "TINDLOW_API_BASE";

}  // namespace

// ----- the secret store's side -------------------------------------------------------------------

std::expected<std::optional<std::string>, AuthStateError> SecretAuthStateStore::read(std::string_view key) {
  auto got =
      lookup_.read_via_operator_broker_or_keychain(gax_secrets::SecretRef::with_default_service(std::string(key)));
  if (got) return std::optional<std::string>(std::move(*got));
  if (got.error().kind == gax_secrets::SecretError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(AuthStateError::storage("read " + std::string(key) + ": " + got.error().display()));
}

std::expected<void, AuthStateError> SecretAuthStateStore::publish(std::string_view key, std::string_view value) {
  auto r = lookup_.store().publish(gax_secrets::SecretRef::with_default_service(std::string(key)), value);
  if (!r) return std::unexpected(AuthStateError::storage("publish " + std::string(key) + ": " + r.error().display()));
  return {};
}

std::expected<void, AuthStateError> SecretAuthStateStore::remove(std::string_view key) {
  auto r = lookup_.store().remove(gax_secrets::SecretRef::with_default_service(std::string(key)));
  if (!r) return std::unexpected(AuthStateError::storage("delete " + std::string(key) + ": " + r.error().display()));
  if (key == kAuthStateKey) {
    if (auto d = hints_.degrade_to_unknown(); !d) {
      diagnostic("credential authority was deleted but its passive hint could not be set to unknown (" + d.error() +
                 ")");
    }
  }
  return {};
}

std::expected<void, std::string> SecretAuthStateStore::publish_authority_hint(const AuthStateV2& state) {
  return hints_.publish_for_state(state);
}

void SecretAuthStateStore::degrade_authority_hint() {
  if (auto d = hints_.degrade_to_unknown(); !d) {
    diagnostic("credential authority hint could not be degraded to unknown (" + d.error() + ")");
  }
}

// ----- the coordinator ---------------------------------------------------------------------------

std::expected<std::optional<AuthStateV2>, AuthStateError> StateCoordinator::read_v2() {
  auto text = store_.read(kAuthStateKey);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<AuthStateV2>();
  auto state = read_auth_state(**text);
  if (!state) return std::unexpected(state.error());
  if (auto ok = state->validate(); !ok) return std::unexpected(ok.error());
  return std::optional<AuthStateV2>(std::move(*state));
}

std::expected<void, AuthStateError> StateCoordinator::publish_state(const AuthStateV2& state) {
  if (auto ok = state.validate(); !ok) return ok;
  if (auto r = store_.publish(kAuthStateKey, write_auth_state(state)); !r) return r;
  if (auto h = store_.publish_authority_hint(state); !h) {
    diagnostic("credential mutation committed but passive authority hint publication failed (" + h.error() + ")");
    store_.degrade_authority_hint();
  }
  return {};
}

std::expected<AuthStateV2, AuthStateError> StateCoordinator::read_snapshot() {
  auto v2 = read_v2();
  if (!v2) return std::unexpected(v2.error());
  if (*v2) return std::move(**v2);
  auto imported = import_legacy();
  if (!imported) return std::unexpected(imported.error());
  if (auto r = publish_state(*imported); !r) return std::unexpected(r.error());
  cleanup_legacy(imported->accounts);
  return std::move(*imported);
}

std::expected<CasOutcome, AuthStateError> StateCoordinator::commit_refresh(const RefreshCas& cas,
                                                                           const RefreshCommit& refreshed) {
  auto snap = read_snapshot();
  if (!snap) return std::unexpected(snap.error());
  AuthStateV2 state = std::move(*snap);
  auto entry = std::find_if(state.accounts.begin(), state.accounts.end(),
                            [&](const ActiveCredentials& a) { return a.account_id == cas.account_id; });
  if (entry == state.accounts.end()) return CasOutcome::Mismatch;
  const bool exact = entry->access_token == cas.access_token && entry->refresh_token == cas.refresh_token;
  if (!exact) {
    // Another writer renewed the access token meanwhile: only a rotated refresh token of the same
    // family is kept, and only when a context credential vouches for the current access token.
    bool rotation = cas.refresh_token && entry->refresh_token && *cas.refresh_token == *entry->refresh_token;
    bool vouched = false;
    for (const auto& c : state.contexts) {
      vouched = vouched || (c.context.account_id == entry->account_id &&
                            c.context.api_base == gax_base::trim_trailing_slashes(entry->api_base) &&
                            c.access_token == entry->access_token);
    }
    if (!rotation || !vouched) return CasOutcome::Mismatch;
  }
  const bool active = state.active && state.active->account_id == cas.account_id;
  if (exact) {
    entry->access_token = refreshed.access_token;
    entry->expires_at = refreshed.expires_at.value_or(0);
    entry->api_base = refreshed.api_base;
  }
  if (refreshed.refresh_token) entry->refresh_token = refreshed.refresh_token;
  if (active) state.active = *entry;
  state.revision = saturating_increment(state.revision);
  if (refreshed.completes_login_attempt && exact && active) {
    state.generation = saturating_increment(state.generation);
    state.completion.reset();
    state.login_lease.reset();
    state.attempt_failure.reset();
  }
  if (auto r = publish_state(state); !r) return std::unexpected(r.error());
  return exact && active ? CasOutcome::Applied : CasOutcome::AppliedInactive;
}

std::expected<CasOutcome, AuthStateError> StateCoordinator::commit_context_refresh(
    const RefreshCas& cas, const gax_context::WorkContext& context, const std::optional<std::string>& new_refresh_token,
    const std::optional<ContextCredential>& replacement) {
  auto snap = read_snapshot();
  if (!snap) return std::unexpected(snap.error());
  AuthStateV2 state = std::move(*snap);
  if (!cas.refresh_token) return CasOutcome::Mismatch;
  auto entry = std::find_if(state.accounts.begin(), state.accounts.end(), [&](const ActiveCredentials& a) {
    return a.account_id == cas.account_id && a.refresh_token == cas.refresh_token;
  });
  if (entry == state.accounts.end()) return CasOutcome::Mismatch;
  if (context.account_id != entry->account_id || context.api_base != gax_base::trim_trailing_slashes(entry->api_base) ||
      (replacement && !(replacement->context == context))) {
    return std::unexpected(AuthStateError::invalid("context refresh authority mismatch"));
  }
  if (new_refresh_token) {
    entry->refresh_token = new_refresh_token;
    if (state.active && state.active->account_id == cas.account_id) state.active->refresh_token = new_refresh_token;
  }
  std::erase_if(state.contexts, [&](const ContextCredential& c) { return c.context == context; });
  if (replacement) state.contexts.push_back(*replacement);
  state.revision = saturating_increment(state.revision);
  if (auto r = publish_state(state); !r) return std::unexpected(r.error());
  return CasOutcome::Applied;
}

std::expected<void, AuthStateError> StateCoordinator::forget_context(const gax_context::WorkContext& context) {
  auto snap = read_snapshot();
  if (!snap) return std::unexpected(snap.error());
  AuthStateV2 state = std::move(*snap);
  std::erase_if(state.contexts, [&](const ContextCredential& c) { return c.context == context; });
  state.revision = saturating_increment(state.revision);
  return publish_state(state);
}

std::expected<AuthStateV2, AuthStateError> StateCoordinator::import_legacy() {
  auto read = [&](std::string_view key) { return store_.read(key); };
  gl::LegacyRegistry registry;
  {
    auto text = read(kAccounts);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      auto parsed = gax_json::from_str<gl::LegacyRegistry>(**text);
      if (!parsed) {
        return std::unexpected(AuthStateError::invalid("parse legacy account registry: " + parsed.error().message()));
      }
      registry = std::move(*parsed);
    }
  }
  std::uint64_t generation = 0;
  {
    auto text = read(kGeneration);
    if (!text) return std::unexpected(text.error());
    if (*text) generation = decimal(**text);
  }
  std::optional<AuthCompletionRecord> completion;
  {
    auto text = read(kCompletion);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      auto parsed = gax_json::from_str<AuthCompletionRecord>(**text);
      if (parsed && parsed->generation == generation) completion = std::move(*parsed);
    }
  }
  AuthStateV2 state;
  state.generation = generation;
  state.completion = std::move(completion);
  for (const gl::LegacyAccount& account : registry.accounts) {
    auto text = read(legacy_account_key(account.id));
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    auto stash = gax_json::from_str<gl::LegacyStash>(**text);
    if (!stash) {
      return std::unexpected(
          AuthStateError::invalid("parse legacy tokens for " + account.id + ": " + stash.error().message()));
    }
    state.accounts.push_back(
        ActiveCredentials{account.id, account.email, account.name, stash->access,
                          stash->refresh.empty() ? std::nullopt : std::optional<std::string>(stash->refresh),
                          decimal(stash->expires_at), stash->api_base.empty() ? default_api_base_ : stash->api_base});
  }
  auto slot = read(kAccessToken);
  if (!slot) return std::unexpected(slot.error());
  if (!*slot || (*slot)->empty()) return state;
  auto discard = [&] {
    diagnostic(
        "discarding an unattributable legacy Tindlow token (the fixed keychain slot names no known account) — sign in "
        "again");
    return state;
  };
  auto named = read(kActiveAccount);
  if (!named) return std::unexpected(named.error());
  std::optional<std::string> id;
  if (!*named) {
    id = registry.active;
  } else if (!gax_base::is_blank(**named) && **named != "__unknown__" &&
             !(registry.active && *registry.active != **named)) {
    id = **named;
  }
  if (!id) return discard();
  auto account = std::find_if(registry.accounts.begin(), registry.accounts.end(),
                              [&](const gl::LegacyAccount& a) { return a.id == *id; });
  if (account == registry.accounts.end()) return discard();
  auto refresh = read(kRefreshToken);
  if (!refresh) return std::unexpected(refresh.error());
  auto expires = read(kExpiresAt);
  if (!expires) return std::unexpected(expires.error());
  auto base = read(kApiBase);
  if (!base) return std::unexpected(base.error());
  ActiveCredentials active{account->id,
                           account->email,
                           account->name,
                           **slot,
                           (*refresh && !(*refresh)->empty()) ? *refresh : std::nullopt,
                           *expires ? decimal(**expires) : 0,
                           (*base && !gax_base::is_blank(**base)) ? **base : default_api_base_};
  std::erase_if(state.accounts, [&](const ActiveCredentials& a) { return a.account_id == active.account_id; });
  state.accounts.push_back(active);
  state.active = std::move(active);
  return state;
}

void StateCoordinator::cleanup_legacy(const std::vector<ActiveCredentials>& accounts) {
  std::set<std::string> keys = {std::string(kAccessToken), std::string(kRefreshToken), std::string(kExpiresAt),
                                std::string(kApiBase),     std::string(kAccounts),     std::string(kGeneration),
                                std::string(kCompletion),  std::string(kActiveAccount)};
  for (const auto& a : accounts) keys.insert(legacy_account_key(a.account_id));
  if (auto text = store_.read(kAccounts); text && *text) {
    if (auto v = gax_json::parse(**text); v && v->is_object()) {
      if (auto* list = v->as_object().if_contains("accounts"); list && list->is_array()) {
        for (const auto& e : list->as_array()) {
          if (!e.is_object()) continue;
          if (auto* id = e.as_object().if_contains("id"); id && id->is_string()) {
            keys.insert(legacy_account_key(std::string(id->as_string())));
          }
        }
      }
    }
  }
  for (const std::string& key : keys) (void)store_.remove(key);
}

// ----- the lock files ----------------------------------------------------------------------------

std::expected<ProcessAuthLock, AuthStateError> ProcessAuthLock::acquire(const fs::path& dir,
                                                                        std::function<bool()> stop) {
  return acquire_at(dir / "tindlow-auth-state.lock", std::move(stop));
}

std::expected<ProcessAuthLock, AuthStateError> ProcessAuthLock::acquire_refresh(const fs::path& dir,
                                                                                std::function<bool()> stop) {
  return acquire_at(dir / "tindlow-auth-state.refresh.lock", std::move(stop));
}

std::expected<ProcessAuthLock, AuthStateError> ProcessAuthLock::acquire_at(const fs::path& path,
                                                                           std::function<bool()> stop,
                                                                           std::chrono::milliseconds wait) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          AuthStateError::storage("create auth lock directory " + path.parent_path().string() + ": " + ec.message()));
    }
  }
  gax_base::File file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  const int fd = file.fd();
  if (!file.is_open()) {
    return std::unexpected(AuthStateError::storage("open auth lock " + path.string() + ": " + std::strerror(errno)));
  }
  (void)::fchmod(fd, 0600);
  gax_base::LockWait lw{wait, std::move(stop)};
  auto locked = gax_base::lock_file(fd, LOCK_EX, lw, path.string());
  if (!locked) {
    file.close();
    if (locked.error().kind == gax_base::OsErrorKind::would_block) {
      return std::unexpected(AuthStateError::lock_timeout("timed out acquiring auth lock " + path.string() + " after " +
                                                          std::to_string(wait.count()) + "ms"));
    }
    return std::unexpected(
        AuthStateError::storage("lock auth state " + path.string() + ": " + locked.error().message()));
  }
  return ProcessAuthLock(std::move(file));
}

}  // namespace gax_auth
