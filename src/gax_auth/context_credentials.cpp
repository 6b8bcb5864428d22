// Work-context credentials: the organisation-scoped bearer of one work context, reused from the
// auth state while fresh and otherwise renewed with the account's refresh token.
#include <cstdio>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/claims.hpp"
#include "gax_auth/internal/locks.hpp"
#include "gax_auth/internal/text.hpp"
#include "gax_auth/internal/token_reply.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_auth/work_contexts.hpp"
#include "gax_base/charset.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_http/said_reply.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_secrets/lookup.hpp"

namespace gax_auth {
namespace {

using CErr = ContextCredentialError;
using CKind = ContextCredentialError::Kind;
using CResult = std::expected<ResolvedTindlowCredential, ContextCredentialError>;

constexpr std::chrono::milliseconds kRenewalLimit{30'000};

CErr err(CKind kind, std::string text = {}) { return CErr{kind, std::move(text)}; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::string ContextCredentialError::display() const {
  switch (kind) {
    case Kind::SignedOut: return "this context's account is no longer signed in";
    case Kind::SignInRequired: return "this context's account requires sign-in to renew credentials";
    case Kind::MembershipDenied:
      return "membership in this context's organization was denied; other contexts remain available";
    case Kind::AccountChanged: return "the account changed during context renewal; retry this context";
    default: return text;
  }
}

std::optional<ResolvedTindlowCredential> cached_from_state(const AuthStateV2& state,
                                                           const gax_context::WorkContext& context, std::uint64_t now,
                                                           const std::optional<std::string>& rejected) {
  if (state.tombstone) return std::nullopt;
  for (const ContextCredential& c : state.contexts) {
    if (!(c.context == context)) continue;
    if (c.expires_at <= saturating_add(now, 120)) return std::nullopt;
    if (rejected && *rejected == c.access_token) return std::nullopt;
    return ResolvedTindlowCredential{c.access_token, context.api_base, c.expires_at};
  }
  return std::nullopt;
}

std::expected<std::optional<gax_context::WorkContext>, std::string> forget_default_if(
    const std::optional<std::filesystem::path>& root,
    const std::function<bool(const gax_context::WorkContext&)>& matches) {
  using Result = std::expected<std::optional<gax_context::WorkContext>, std::string>;
  std::lock_guard lock(work_contexts_file_mutex());
  auto current = read_work_contexts(root);
  if (!current) {
    if (!root) return Result(std::nullopt);
    return std::unexpected(current.error());
  }
  if (!*current || !matches(**current)) return Result(std::nullopt);
  if (auto w = write_work_contexts(root, WorkContextsFile{1, std::nullopt}); !w) return std::unexpected(w.error());
  return Result(std::move(*current));
}

gax_async::Task<std::expected<void, std::string>> MakerCredentialResolver::with_locked_state(
    std::function<void(StateCoordinator&)> op) {
  std::shared_ptr<Locks> locks = locks_;
  std::optional<gax_async::Mutex::Guard> guard =
      co_await gax_async::timeout(settings_.lock_wait, locks->auth_state.lock());
  if (!guard) {
    co_return std::unexpected("timed out waiting for the in-process Tindlow credential coordinator after " +
                              std::to_string(settings_.lock_wait.count()) + "ms");
  }
  auto lookup = settings_.lookup;
  auto hints = settings_.hints;
  auto dir = settings_.lock_dir;
  auto base = settings_.default_api_base;
  auto wait = settings_.lock_wait;
  // A cancelled wait ends the lock wait at its next try.
  auto job = [lookup, hints, dir, base, wait,
              op = std::move(op)](std::stop_token stop) -> std::expected<void, std::string> {
    auto lock = ProcessAuthLock::acquire_at(
        dir / "tindlow-auth-state.lock", [stop] { return stop.stop_requested(); }, wait);
    if (!lock) return std::unexpected(lock.error().display());
    SecretAuthStateStore store(*lookup, *hints);
    StateCoordinator c(store, base);
    op(c);
    return {};
  };
  std::expected<void, std::string> r = co_await gax_async::spawn_blocking(std::move(job));
  co_return r;
}

gax_async::Task<CResult> MakerCredentialResolver::resolve_context_credential(gax_context::WorkContext context,
                                                                             std::optional<std::string> rejected) {
  // Validation also keeps every token away from anything but a canonical service address.
  if (auto ok = context.validate(); !ok) co_return std::unexpected(err(CKind::InvalidContext, ok.error()));
  CResult r = co_await renew_context(std::move(context), std::move(rejected));
  co_return r;
}

gax_async::Task<CResult> MakerCredentialResolver::renew_context(gax_context::WorkContext context,
                                                                std::optional<std::string> rejected) {
  auto snapshot = [this]() -> gax_async::Task<std::expected<AuthStateV2, CErr>> {
    auto out =
        std::make_shared<std::expected<AuthStateV2, AuthStateError>>(std::unexpected(AuthStateError::invalid("")));
    auto op = [out](StateCoordinator& c) { *out = c.read_snapshot(); };
    std::expected<void, std::string> locked = co_await with_locked_state(std::move(op));
    if (!locked) co_return std::unexpected(err(CKind::State, locked.error()));
    if (!*out) co_return std::unexpected(err(CKind::State, out->error().display()));
    co_return std::move(**out);
  };
  // 1. The fast path.
  if (!rejected) {
    auto state = co_await snapshot();
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (auto hit = cached_from_state(*state, context, epoch_seconds(), std::nullopt)) co_return std::move(*hit);
  }
  // 2. The renewal guard, held to the end.
  std::shared_ptr<Locks> locks = locks_;
  std::optional<gax_async::Mutex::Guard> renewal =
      co_await gax_async::timeout(settings_.lock_wait, locks->refresh.lock());
  if (!renewal) {
    co_return std::unexpected(
        err(CKind::Renewal, "timed out waiting for the in-process Tindlow credential coordinator after " +
                                std::to_string(settings_.lock_wait.count()) + "ms"));
  }
  auto dir = settings_.lock_dir;
  auto wait = settings_.lock_wait;
  auto take_refresh_lock = [dir, wait](std::stop_token stop) {
    return ProcessAuthLock::acquire_at(
        dir / "tindlow-auth-state.refresh.lock", [stop] { return stop.stop_requested(); }, wait);
  };
  std::expected<ProcessAuthLock, AuthStateError> refresh_lock =
      co_await gax_async::spawn_blocking(std::move(take_refresh_lock));
  if (!refresh_lock) co_return std::unexpected(err(CKind::Renewal, refresh_lock.error().display()));
  // 3-6. Look again under the guard.
  auto state = co_await snapshot();
  if (!state) co_return std::unexpected(std::move(state.error()));
  const ActiveCredentials* account = nullptr;
  for (const auto& a : state->accounts) {
    if (a.account_id == context.account_id && gax_base::trim_trailing_slashes(a.api_base) == context.api_base) {
      account = &a;
      break;
    }
  }
  if (!account || state->tombstone) co_return std::unexpected(err(CKind::SignedOut));
  if (auto hit = cached_from_state(*state, context, epoch_seconds(), rejected)) co_return std::move(*hit);
  if (!account->refresh_token) co_return std::unexpected(err(CKind::SignInRequired));
  const RefreshCas cas{account->account_id, account->access_token, account->refresh_token};
  // 7. The renewal request.
  std::vector<std::pair<std::string, std::string>> pairs = {{"grant_type", "refresh_token"},
                                                            {"refresh_token", *account->refresh_token}};
  if (context.organization_id) pairs.emplace_back("organization_id", *context.organization_id);
  gax_http::Limits limits;
  limits.timeout = kRenewalLimit;
  limits.max_redirects = 0;
  auto client = settings_.make_client(limits);
  if (!client) co_return std::unexpected(err(CKind::Renewal, "build Tindlow token client: " + client.error().message));
  gax_http::Request request;
  request.method = "POST";
  request.url = context.api_base + "/connect/token";
  request.headers = {{"content-type", "application/x-www-form-urlencoded", false}};
  request.body = form_body(pairs);
  request.timeout = kRenewalLimit;
  request.max_redirects = 0;
  std::expected<gax_http::Response, gax_http::Error> reply = co_await (*client)->send(std::move(request));
  if (!reply) {
    if (reply.error().kind == gax_http::ErrorKind::timeout) {
      co_return std::unexpected(err(CKind::Renewal, "renew organization credential timed out after " +
                                                        std::to_string(kRenewalLimit.count()) + "ms"));
    }
    if (reply.error().after_headers) {
      co_return std::unexpected(err(CKind::Renewal, "read Tindlow token response: " + reply.error().message));
    }
    co_return std::unexpected(err(CKind::Renewal, "renew organization credential: " + reply.error().message));
  }
  // 8. The reply, as text by the charset it declares.
  const std::string body = gax_base::decode_body(reply->body, reply->header("content-type").value_or(""));
  if (reply->status < 200 || reply->status > 299) {
    bool denied = false;
    if (auto v = gax_json::parse_peer(body); v && v->is_object()) {
      const auto* e = v->as_object().if_contains("error");
      denied = e && e->is_string() && e->as_string() == "invalid_organization";
    }
    if (!denied) {
      if (refresh_token_was_rejected(reply->status, body)) co_return std::unexpected(err(CKind::SignInRequired));
      // The tokens this renewal holds: the account's, the context bearer a provider refused and the
      // one stored for the context.
      std::vector<std::string_view> secrets = {*account->refresh_token, account->access_token};
      if (rejected) secrets.push_back(*rejected);
      for (const auto& held : state->contexts)
        if (held.context == context) secrets.push_back(held.access_token);
      // The endpoint's code tells what the failure is; its description, marked, only why.
      const std::string lead =
          "organization credential renewal returned HTTP " + gax_http::status_text(reply->status) + " (";
      const auto said = gax_http::service_error(body, gax_http::ErrorShape::oauth, secrets);
      const std::string shown = said ? said->text() : gax_http::reply_size_text(body.size());
      CErr failed = err(CKind::Renewal, lead + shown + ")");
      if (said)
        if (const std::size_t at = gax_http::message_at(*said, shown); at != std::string::npos)
          failed.said_at = lead.size() + at;
      co_return std::unexpected(std::move(failed));
    }
    auto forgotten = std::make_shared<std::expected<void, AuthStateError>>();
    auto forget = [forgotten, context](StateCoordinator& c) { *forgotten = c.forget_context(context); };
    std::expected<void, std::string> locked = co_await with_locked_state(std::move(forget));
    if (!locked) co_return std::unexpected(err(CKind::State, locked.error()));
    if (!*forgotten) co_return std::unexpected(err(CKind::State, forgotten->error().display()));
    auto home = settings_.home;
    auto clear = [home, context](std::stop_token) {
      return forget_default_if(home, [&context](const gax_context::WorkContext& d) { return d == context; });
    };
    std::expected<std::optional<gax_context::WorkContext>, std::string> cleared =
        co_await gax_async::spawn_blocking(std::move(clear));
    if (!cleared) {
      std::fprintf(stderr, "gax: could not clear the default org (membership was denied): %s\n",
                   cleared.error().c_str());
    } else if (*cleared) {
      std::fprintf(stderr, "gax: cleared default org `%s` (membership was denied)\n",
                   (*cleared)->organization_id.value_or("personal").c_str());
    }
    co_return std::unexpected(err(CKind::MembershipDenied));
  }
  auto grant = gax_json::from_str<internal::TokenReply>(body);
  if (!grant)
    co_return std::unexpected(
        err(CKind::InvalidResponse, "invalid organization token response: " + grant.error().peer_message() + " (" +
                                        gax_http::reply_size_text(body.size()) + ")"));
  bool matches = false;
  std::optional<std::uint64_t> exp;
  if (auto claims = token_claims(grant->access_token); claims && claims->is_object()) {
    const auto& o = claims->as_object();
    const auto* sub = o.if_contains("sub");
    const auto* org = o.if_contains("active_org");
    matches = sub && sub->is_string() && sub->as_string() == context.account_id &&
              (!context.organization_id || (org && org->is_string() && org->as_string() == *context.organization_id));
    if (const auto* e = o.if_contains("exp")) {
      if (e->is_uint64()) exp = e->as_uint64();
      if (e->is_int64() && e->as_int64() >= 0) exp = static_cast<std::uint64_t>(e->as_int64());
    }
  }
  const std::uint64_t expires_at =
      grant->expires_in ? saturating_add(epoch_seconds(), *grant->expires_in) : exp.value_or(0);
  std::optional<ContextCredential> replacement;
  if (matches) replacement = ContextCredential{context, grant->access_token, expires_at};
  auto outcome = std::make_shared<std::expected<CasOutcome, AuthStateError>>(CasOutcome::Mismatch);
  auto commit_op = [outcome, cas, context, rotated = grant->refresh_token, replacement](StateCoordinator& c) {
    *outcome = c.commit_context_refresh(cas, context, rotated, replacement);
  };
  std::expected<void, std::string> locked = co_await with_locked_state(std::move(commit_op));
  if (!locked) co_return std::unexpected(err(CKind::State, locked.error()));
  if (!*outcome) co_return std::unexpected(err(CKind::State, outcome->error().display()));
  invalidate_access_token_cache();
  if (**outcome == CasOutcome::Mismatch) co_return std::unexpected(err(CKind::AccountChanged));
  if (!matches) {
    co_return std::unexpected(
        err(CKind::InvalidResponse, "issuer returned a bearer for a different credential context"));
  }
  co_return ResolvedTindlowCredential{grant->access_token, context.api_base, expires_at};
}

}  // namespace gax_auth
