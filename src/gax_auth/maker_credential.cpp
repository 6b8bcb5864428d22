#include "gax_auth/maker_credential.hpp"

#include <cstdio>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/claims.hpp"
#include "gax_auth/internal/locks.hpp"
#include "gax_auth/internal/text.hpp"
#include "gax_auth/internal/token_reply.hpp"
#include "gax_base/charset.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/unicode.hpp"
#include "gax_context/work_context.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_secrets/lookup.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The record's name is the one its read errors show ("expected struct Resp").
GAX_JSON_RECORD(gax_auth::internal::TokenReply, "Resp",
                gax_json::field("access_token", &gax_auth::internal::TokenReply::access_token),
                gax_json::field("refresh_token", &gax_auth::internal::TokenReply::refresh_token),
                gax_json::field("expires_in", &gax_auth::internal::TokenReply::expires_in))

namespace gax_auth {
namespace {

using Completion = CredentialReadCompletion;
using ReadKind = CredentialReadCompletion::Kind;

using internal::diagnostic;

std::string owned_base(std::string_view s) { return std::string(gax_base::trim_trailing_slashes(s)); }

ResolvedTindlowCredential resolved_from_active(const ActiveCredentials& a) {
  return {a.access_token, owned_base(a.api_base), a.expires_at};
}

std::string timeout_text(std::string_view label, std::chrono::milliseconds limit) {
  return std::string(label) + " timed out after " + std::to_string(limit.count()) + "ms";
}

CredentialReadError from_state(const AuthStateError& e) {
  return CredentialReadError{e.display(), e.kind == AuthStateError::Kind::LockTimeout
                                              ? CredentialReadErrorKind::TimedOut
                                              : CredentialReadErrorKind::Unreadable};
}

std::string queue_timeout_text(std::chrono::milliseconds limit) {
  return "timed out waiting for the in-process Tindlow credential coordinator after " + std::to_string(limit.count()) +
         "ms";
}

// A store that holds the one text already read.
class ReadOnceAuthStateStore final : public AuthStateStore {
 public:
  explicit ReadOnceAuthStateStore(std::optional<std::string> text) : text_(std::move(text)) {}
  std::expected<std::optional<std::string>, AuthStateError> read(std::string_view) override { return text_; }
  std::expected<void, AuthStateError> publish(std::string_view, std::string_view) override {
    return std::unexpected(AuthStateError::storage("a read-once store cannot publish"));
  }
  std::expected<void, AuthStateError> remove(std::string_view) override {
    return std::unexpected(AuthStateError::storage("a read-once store cannot delete"));
  }
  std::expected<void, std::string> publish_authority_hint(const AuthStateV2&) override { return {}; }
  void degrade_authority_hint() override {}

 private:
  std::optional<std::string> text_;
};

void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += gax_base::percent_encode(n) + "=" + gax_base::percent_encode(v);
  }
  return out;
}

bool refresh_token_was_rejected(int status, std::string_view body) {
  // An error body quotes what it was sent: read mended, so that its code still counts.
  if (auto v = gax_json::parse_peer(body); v && v->is_object()) {
    if (const auto* e = v->as_object().if_contains("error"); e && e->is_string()) {
      return e->as_string() == "invalid_grant" || e->as_string() == "invalid_token";
    }
  }
  return status == 401 || status == 403;
}

std::expected<std::string, std::string> token_base(std::string_view api_base) {
  std::string base = owned_base(api_base);
  gax_context::WorkContext probe{base, "account", std::nullopt};
  if (auto ok = probe.validate(); !ok) return std::unexpected(ok.error());
  return base;
}

BearerKey proactive_refresh_credential_key(const ActiveCredentials& a) {
  std::string buf;
  for (const std::string* s : {&a.account_id, &a.access_token}) {
    append_le64(buf, s->size());
    buf += *s;
  }
  const std::string refresh = a.refresh_token.value_or("");
  append_le64(buf, refresh.size());
  buf += refresh;
  append_le64(buf, a.api_base.size());
  buf += a.api_base;
  append_le64(buf, a.expires_at);
  return gax_base::sha256(buf);
}

MakerCredentialResolver::MakerCredentialResolver(MakerCredentialSettings settings)
    : settings_(std::move(settings)), locks_(std::make_shared<Locks>()) {}

std::optional<std::string> MakerCredentialResolver::env_value(const char* name) const {
  auto v = settings_.env->get(name);
  if (!v || !gax_base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::uint64_t MakerCredentialResolver::epoch_seconds() const {
  auto since = settings_.clock->system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<ResolvedTindlowCredential> MakerCredentialResolver::cached_credential() {
  std::lock_guard lock(mu_);
  if (!cache_) return std::nullopt;
  if (settings_.clock->monotonic_now() - cache_->stored_at >= kCacheLife) return std::nullopt;
  const auto& c = cache_->credential;
  if (c.expires_at != 0 && epoch_seconds() + kRefreshAhead >= c.expires_at) return std::nullopt;
  return c;
}

void MakerCredentialResolver::store_resolved_credential(const ResolvedTindlowCredential& credential) {
  std::lock_guard lock(mu_);
  cache_ = Cached{credential, settings_.clock->monotonic_now()};
}

void MakerCredentialResolver::invalidate_access_token_cache() {
  std::lock_guard lock(mu_);
  cache_.reset();
}

bool MakerCredentialResolver::suppressed(const ActiveCredentials& active) {
  std::lock_guard lock(mu_);
  if (!failure_) return false;
  auto now = settings_.clock->monotonic_now();
  auto age = now > failure_->failed_at ? now - failure_->failed_at : std::chrono::steady_clock::duration::zero();
  if (age >= kSuppression) {
    failure_.reset();
    return false;
  }
  return failure_->key == proactive_refresh_credential_key(active);
}

void MakerCredentialResolver::record_failure(const ActiveCredentials& active) {
  std::lock_guard lock(mu_);
  failure_ = Failure{proactive_refresh_credential_key(active), settings_.clock->monotonic_now()};
}

void MakerCredentialResolver::clear_failure(const ActiveCredentials& active) {
  std::lock_guard lock(mu_);
  if (failure_ && failure_->key == proactive_refresh_credential_key(active)) failure_.reset();
}

std::string MakerCredentialResolver::api_base() {
  if (auto v = env_value("TINDLOW_API_BASE"); v && !gax_base::is_blank(*v)) return owned_base(*v);
  SecretAuthStateStore store(*settings_.lookup, *settings_.hints);
  StateCoordinator coordinator(store, settings_.default_api_base);
  if (auto s = coordinator.read_v2(); s && *s && (*s)->active) return owned_base((*s)->active->api_base);
  return owned_base(settings_.default_api_base);
}

gax_async::Task<std::expected<std::optional<ActiveCredentials>, CredentialReadError>>
MakerCredentialResolver::active_state() {
  using Result = std::expected<std::optional<ActiveCredentials>, CredentialReadError>;
  std::shared_ptr<Locks> locks = locks_;
  std::optional<gax_async::Mutex::Guard> guard =
      co_await gax_async::timeout(settings_.lock_wait, locks->auth_state.lock());
  if (!guard) {
    co_return std::unexpected(
        CredentialReadError{queue_timeout_text(settings_.lock_wait), CredentialReadErrorKind::TimedOut});
  }
  auto lookup = settings_.lookup;
  auto hints = settings_.hints;
  auto dir = settings_.lock_dir;
  auto base = settings_.default_api_base;
  auto wait = settings_.lock_wait;
  // A cancelled wait ends the lock wait at its next try; the keychain read after it is short.
  auto job = [lookup, hints, dir, base, wait](std::stop_token stop) -> std::expected<AuthStateV2, CredentialReadError> {
    auto lock = ProcessAuthLock::acquire_at(
        dir / "tindlow-auth-state.lock", [stop] { return stop.stop_requested(); }, wait);
    if (!lock) return std::unexpected(from_state(lock.error()));
    auto text = lookup->read_via_operator_broker_or_keychain(
        gax_secrets::SecretRef::with_default_service(std::string(kAuthStateKey)));
    std::expected<AuthStateV2, AuthStateError> state = std::unexpected(AuthStateError::invalid(""));
    if (text) {
      ReadOnceAuthStateStore once(std::move(*text));
      StateCoordinator c(once, base);
      auto s = c.read_v2();
      if (!s) return std::unexpected(from_state(s.error()));
      state = std::move(**s);
    } else if (text.error().kind == gax_secrets::SecretError::Kind::NotFound) {
      SecretAuthStateStore store(*lookup, *hints);
      StateCoordinator c(store, base);
      state = c.read_snapshot();
      if (!state) return std::unexpected(from_state(state.error()));
    } else {
      return std::unexpected(credential_read_error_from_secret(text.error()));
    }
    if (auto h = hints->publish_for_state(*state); !h) {
      diagnostic("authoritative credential read succeeded but its passive hint could not be refreshed (" + h.error() +
                 ")");
      if (auto d = hints->degrade_to_unknown(); !d) {
        diagnostic("credential authority hint could not be degraded after read (" + d.error() + ")");
      }
    }
    return std::move(*state);
  };
  std::expected<AuthStateV2, CredentialReadError> state = co_await gax_async::spawn_blocking(std::move(job));
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return Result(std::move(state->active));
}

gax_async::Task<std::expected<CasOutcome, std::string>> MakerCredentialResolver::commit(RefreshCas cas,
                                                                                        RefreshCommit refreshed) {
  std::shared_ptr<Locks> locks = locks_;
  std::optional<gax_async::Mutex::Guard> guard =
      co_await gax_async::timeout(settings_.lock_wait, locks->auth_state.lock());
  if (!guard) co_return std::unexpected(queue_timeout_text(settings_.lock_wait));
  auto lookup = settings_.lookup;
  auto hints = settings_.hints;
  auto dir = settings_.lock_dir;
  auto base = settings_.default_api_base;
  auto wait = settings_.lock_wait;
  auto job = [lookup, hints, dir, base, wait, cas = std::move(cas),
              refreshed = std::move(refreshed)](std::stop_token stop) -> std::expected<CasOutcome, std::string> {
    auto lock = ProcessAuthLock::acquire_at(
        dir / "tindlow-auth-state.lock", [stop] { return stop.stop_requested(); }, wait);
    if (!lock) return std::unexpected(lock.error().display());
    SecretAuthStateStore store(*lookup, *hints);
    StateCoordinator c(store, base);
    auto r = c.commit_refresh(cas, refreshed);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  std::expected<CasOutcome, std::string> r = co_await gax_async::spawn_blocking(std::move(job));
  co_return r;
}

gax_async::Task<std::expected<std::pair<std::string, RefreshCommit>, AuthOperationError>>
MakerCredentialResolver::grant(ActiveCredentials active, std::optional<std::string> organization) {
  using Result = std::expected<std::pair<std::string, RefreshCommit>, AuthOperationError>;
  auto base = token_base(active.api_base);
  if (!base) {
    // The refresh token goes nowhere but a canonical service address.
    co_return std::unexpected(AuthOperationError{false, "refresh Tindlow token: " + base.error()});
  }
  std::vector<std::pair<std::string, std::string>> pairs = {{"grant_type", "refresh_token"},
                                                            {"refresh_token", *active.refresh_token}};
  if (organization) pairs.emplace_back("organization_id", *organization);
  gax_http::Limits limits;
  limits.timeout = settings_.token_timeout;
  limits.max_redirects = 0;
  auto client = settings_.make_client(limits);
  if (!client)
    co_return std::unexpected(AuthOperationError{true, "build Tindlow token client: " + client.error().message});
  gax_http::Request request;
  request.method = "POST";
  request.url = *base + "/connect/token";
  request.headers = {{"content-type", "application/x-www-form-urlencoded", false}};
  request.body = form_body(pairs);
  request.timeout = settings_.token_timeout;
  request.max_redirects = 0;
  std::expected<gax_http::Response, gax_http::Error> reply = co_await (*client)->send(std::move(request));
  if (!reply) {
    if (reply.error().kind == gax_http::ErrorKind::timeout) {
      co_return std::unexpected(
          AuthOperationError{true, timeout_text("refresh Tindlow token", settings_.token_timeout)});
    }
    if (reply.error().after_headers) {
      co_return std::unexpected(AuthOperationError{true, "read Tindlow token response: " + reply.error().message});
    }
    co_return std::unexpected(AuthOperationError{true, "refresh Tindlow token: " + reply.error().message});
  }
  // The reply as text, by the charset it declares.
  const std::string body = gax_base::decode_body(reply->body, reply->header("content-type").value_or(""));
  if (reply->status < 200 || reply->status > 299) {
    // The endpoint's OAuth error and description tell why, with the tokens this grant holds taken out.
    const std::string_view secrets[] = {*active.refresh_token, active.access_token};
    co_return std::unexpected(
        AuthOperationError{!refresh_token_was_rejected(reply->status, body),
                           "refresh Tindlow token: HTTP " + gax_http::status_text(reply->status) + ": " +
                               gax_http::failed_reply_text(body, gax_http::ErrorShape::oauth, secrets)});
  }
  auto resp = gax_json::from_str<internal::TokenReply>(body);
  if (!resp) {
    co_return std::unexpected(AuthOperationError{true, "parse Tindlow token response: " + resp.error().peer_message() +
                                                           " (" + gax_http::reply_size_text(body.size()) + ")"});
  }
  RefreshCommit commit;
  commit.access_token = resp->access_token;
  commit.api_base = active.api_base;
  commit.refresh_token = resp->refresh_token;
  if (resp->expires_in) {
    std::uint64_t now = epoch_seconds();
    commit.expires_at = *resp->expires_in > UINT64_MAX - now ? UINT64_MAX : now + *resp->expires_in;
  }
  co_return Result(std::pair<std::string, RefreshCommit>(*base, std::move(commit)));
}

gax_async::Task<CredentialReadResult> MakerCredentialResolver::read(CredentialReadMode mode) {
  const bool after_rejection = mode.kind == CredentialReadMode::Kind::AfterRejection;
  // 1. The environment override.
  if (auto token = env_value("TINDLOW_ACCESS_TOKEN"); token && !token->empty()) {
    if (after_rejection && mode.key == rejected_bearer_key(*token))
      co_return Completion::of(ReadKind::OverrideRejected);
    std::string base = settings_.default_api_base;
    if (auto b = env_value("TINDLOW_API_BASE"); b && !gax_base::is_blank(*b)) base = *b;
    co_return Completion::resolved(ResolvedTindlowCredential{*token, owned_base(base), 0});
  }
  // 2. The cache.
  if (mode.kind == CredentialReadMode::Kind::Cached) {
    if (auto hit = cached_credential()) co_return Completion::resolved(std::move(*hit));
  }
  // 3. The renewal guard, held until the resolution returns.
  std::shared_ptr<Locks> locks = locks_;
  std::optional<gax_async::Mutex::Guard> renewal =
      co_await gax_async::timeout(settings_.lock_wait, locks->refresh.lock());
  if (!renewal) {
    co_return std::unexpected(
        CredentialReadError{queue_timeout_text(settings_.lock_wait), CredentialReadErrorKind::Unreadable});
  }
  auto dir = settings_.lock_dir;
  auto wait = settings_.lock_wait;
  auto take_refresh_lock = [dir, wait](std::stop_token stop) {
    return ProcessAuthLock::acquire_at(
        dir / "tindlow-auth-state.refresh.lock", [stop] { return stop.stop_requested(); }, wait);
  };
  std::expected<ProcessAuthLock, AuthStateError> refresh_lock =
      co_await gax_async::spawn_blocking(std::move(take_refresh_lock));
  if (!refresh_lock) {
    co_return std::unexpected(CredentialReadError{refresh_lock.error().display(), CredentialReadErrorKind::Unreadable});
  }
  // 4. The authoritative read.
  auto state = co_await active_state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (!*state) co_return Completion::of(after_rejection ? ReadKind::SignedOutAfterRejection : ReadKind::SignedOut);
  const ActiveCredentials active = std::move(**state);
  const ResolvedTindlowCredential stored = resolved_from_active(active);
  // 5. Someone already renewed the refused bearer.
  bool reactive = false;
  if (after_rejection) {
    if (mode.key != rejected_bearer_key(active.access_token)) {
      store_resolved_credential(stored);
      co_return Completion::resolved(stored);
    }
    reactive = true;
  }
  // 6. Decide.
  const bool expiring = active.expires_at != 0 && epoch_seconds() + kRefreshAhead >= active.expires_at;
  if (!expiring && !reactive) {
    store_resolved_credential(stored);
    co_return Completion::resolved(stored);
  }
  // 7. Nothing to renew with.
  if (!active.refresh_token) {
    if (reactive) {
      diagnostic("reactive Tindlow refresh: no refresh token stored — run `gax auth login`");
      co_return Completion::of(ReadKind::SignInRequired, active.expires_at);
    }
    co_return Completion::resolved(stored);
  }
  // 8. A recent failure of the same credentials.
  if ((mode.kind == CredentialReadMode::Kind::Cached || reactive) && suppressed(active)) {
    if (reactive) co_return Completion::of(ReadKind::RefreshUnavailable);
    co_return Completion::resolved(stored);
  }
  // 9. The grant.
  RefreshCas cas{active.account_id, active.access_token, active.refresh_token};
  auto granted = co_await grant(active, token_org_hint(active.access_token));
  if (!granted) {
    record_failure(active);
    if (!reactive) {
      diagnostic("proactive Tindlow token refresh failed; using stored token (it may 401 — re-run `gax auth login`) (" +
                 granted.error().message + ")");
      co_return Completion::resolved(stored);
    }
    if (granted.error().retryable) {
      diagnostic("reactive Tindlow token refresh is temporarily unavailable; retaining retry/backoff behavior (" +
                 granted.error().message + ")");
      co_return Completion::of(ReadKind::RefreshUnavailable);
    }
    diagnostic("reactive Tindlow token refresh was rejected — re-run `gax auth login` (" + granted.error().message +
               ")");
    co_return Completion::of(ReadKind::SignInRequired, active.expires_at);
  }
  // 11. Commit.
  ResolvedTindlowCredential fresh{granted->second.access_token, owned_base(active.api_base),
                                  granted->second.expires_at.value_or(0)};
  auto committed = co_await commit(cas, granted->second);
  invalidate_access_token_cache();
  if (!committed) {
    record_failure(active);
    if (!reactive) {
      diagnostic("refreshed Tindlow token could not be committed; using current token (" + committed.error() + ")");
      co_return Completion::resolved(stored);
    }
    co_return std::unexpected(CredentialReadError{"reactive Tindlow refresh commit failed: " + committed.error(),
                                                  CredentialReadErrorKind::Unreadable});
  }
  clear_failure(active);
  switch (*committed) {
    case CasOutcome::Applied: store_resolved_credential(fresh); co_return Completion::resolved(fresh);
    case CasOutcome::AppliedInactive: co_return Completion::resolved(fresh);
    case CasOutcome::Mismatch: break;
  }
  auto again = co_await active_state();
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (!*again) co_return Completion::of(reactive ? ReadKind::SignedOutAfterRejection : ReadKind::SignedOut);
  ResolvedTindlowCredential now = resolved_from_active(**again);
  store_resolved_credential(now);
  co_return Completion::resolved(now);
}

}  // namespace gax_auth

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
