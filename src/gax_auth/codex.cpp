#include "gax_auth/codex.hpp"

#include <algorithm>
#include <array>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_auth/coordinator.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_base/charset.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_secrets/lookup.hpp"

GAX_JSON_RECORD(gax_auth::CodexCredential, "CodexCredential",
                gax_json::field("access_token", &gax_auth::CodexCredential::access_token),
                gax_json::field("refresh_token", &gax_auth::CodexCredential::refresh_token),
                gax_json::field("expires_at", &gax_auth::CodexCredential::expires_at),
                gax_json::field("account_id", &gax_auth::CodexCredential::account_id),
                gax_json::field("email", &gax_auth::CodexCredential::email).write_null(),
                gax_json::field("needs_sign_in", &gax_auth::CodexCredential::needs_sign_in).defaulted(),
                gax_json::count_extra_elements)

namespace gax_auth {
namespace {

using Use = std::optional<std::pair<std::string, std::string>>;
using UseResult = std::expected<Use, std::string>;

constexpr std::array<std::string_view, 4> kRevocationCodes = {"invalid_grant", "refresh_token_reused",
                                                              "refresh_token_expired", "refresh_token_invalidated"};

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::optional<std::string> decode_b64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

using gax_json::member;

// Either exchange outcome: the new tokens, a revocation, or a failure text.
struct Exchange {
  enum class Kind { Tokens, Revoked, Failed } kind = Kind::Failed;
  CodexTokens tokens;
  std::string text;
};

}  // namespace

struct CodexCredentials::State {
  gax_async::Mutex refresh_lock;
};

std::optional<gax_json::Value> jwt_claims(std::string_view token) {
  std::size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(a + 1, b - a - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = decode_b64url(payload);
  if (!bytes) return std::nullopt;
  auto v = gax_json::parse(*bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> codex_account_id_from_access_token(std::string_view token, std::string_view api_origin) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  const auto* auth = member(*claims, std::string(api_origin) + "/auth");
  const auto* id = auth ? member(*auth, "chatgpt_account_id") : nullptr;
  if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return std::string(id->as_string());
}

std::optional<std::string> codex_email_from_access_token(std::string_view token, std::string_view api_origin) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  const auto* profile = member(*claims, std::string(api_origin) + "/profile");
  const auto* email = profile ? member(*profile, "email") : nullptr;
  if (!email || !email->is_string()) email = member(*claims, "email");
  if (!email || !email->is_string() || email->as_string().empty()) return std::nullopt;
  return std::string(email->as_string());
}

std::expected<CodexTokens, std::string> parse_codex_tokens(std::string_view body, std::string_view label) {
  // The reply carries the tokens: an error tells its size and the reader's error, never its text.
  const std::string sized = " (" + gax_http::reply_size_text(body.size()) + ")";
  const std::string missing = "OpenAI Codex " + std::string(label) + " response missing fields" + sized;
  auto v = gax_json::parse_peer(body);
  if (!v)
    return std::unexpected("OpenAI Codex " + std::string(label) +
                           " response could not be read: " + v.error().peer_message() + sized);
  const auto* access = member(*v, "access_token");
  const auto* refresh = member(*v, "refresh_token");
  const auto* expires = member(*v, "expires_in");
  if (!access || !access->is_string() || access->as_string().empty() || !refresh || !refresh->is_string() ||
      refresh->as_string().empty() || !expires) {
    return std::unexpected(missing);
  }
  const auto lifetime = gax_json::whole_at(expires);
  if (!lifetime) return std::unexpected(missing);
  return CodexTokens{std::string(access->as_string()), std::string(refresh->as_string()), *lifetime};
}

std::expected<CodexCredential, std::string> codex_credential_from_tokens_with_identity(
    const CodexTokens& tokens, std::uint64_t now,
    const std::optional<std::pair<std::string, std::optional<std::string>>>& identity, std::string_view api_origin) {
  CodexCredential c;
  if (auto id = codex_account_id_from_access_token(tokens.access_token, api_origin)) {
    c.account_id = std::move(*id);
    c.email = codex_email_from_access_token(tokens.access_token, api_origin);
  } else if (identity) {
    c.account_id = identity->first;
    c.email = identity->second;
  } else {
    return std::unexpected(std::string("OpenAI Codex sign-in returned no ChatGPT account id"));
  }
  c.access_token = tokens.access_token;
  c.refresh_token = tokens.refresh_token;
  c.expires_at = now > UINT64_MAX - tokens.expires_in ? UINT64_MAX : now + tokens.expires_in;
  return c;
}

bool refresh_error_is_revocation(std::string_view body) {
  auto v = gax_json::parse_peer(body);
  if (!v) return false;
  const auto* e = member(*v, "error");
  if (!e) return false;
  const gax_json::Value* code = e->is_string() ? e : member(*e, "code");
  if (!code || !code->is_string()) return false;
  return std::find(kRevocationCodes.begin(), kRevocationCodes.end(), std::string_view(code->as_string())) !=
         kRevocationCodes.end();
}

std::string codex_refresh_failed_text(int status, std::string_view body, std::span<const std::string_view> secrets) {
  // The endpoint answers in the OAuth form; its refusals of a used or expired refresh token come
  // as an error object ({"error": {"code"}}), which the back-end's own reader knows.
  auto shown = gax_http::service_error(body, gax_http::ErrorShape::oauth, secrets);
  if (!shown) shown = gax_http::service_error(body, gax_http::ErrorShape::codex, secrets);
  return "OpenAI Codex token refresh failed (" + gax_http::status_text(status) + ", " +
         (shown ? shown->text() : gax_http::reply_size_text(body.size())) + ")";
}

std::string codex_secret_error_message(const gax_secrets::SecretError& error) {
  if (error.kind == gax_secrets::SecretError::Kind::Unavailable &&
      gax_base::ascii_lower(error.detail).find("locked") != std::string::npos) {
    return "The login keychain is locked. Unlock the login keychain, then retry.";
  }
  return error.display();
}

std::string write_codex_credential(const CodexCredential& c) { return gax_json::to_string(c); }

CodexCredentials::CodexCredentials(CodexSettings settings)
    : settings_(std::move(settings)), state_(std::make_shared<State>()) {}

std::expected<std::optional<CodexCredential>, std::string> CodexCredentials::load() const {
  using Result = std::expected<std::optional<CodexCredential>, std::string>;
  auto text = settings_.lookup->read_via_operator_broker_or_keychain(
      gax_secrets::SecretRef::with_default_service(std::string(kCodexKey)));
  if (!text) {
    if (text.error().kind == gax_secrets::SecretError::Kind::NotFound) return Result(std::nullopt);
    return std::unexpected(codex_secret_error_message(text.error()));
  }
  auto parsed = gax_json::from_str<CodexCredential>(*text);
  if (!parsed) {
    return std::unexpected(gax_secrets::SecretError::invalid_json("secret item " + std::string(kCodexKey)).display());
  }
  return Result(std::move(*parsed));
}

std::expected<void, std::string> CodexCredentials::save(const CodexCredential& c) const {
  auto r = settings_.lookup->store().put_json(gax_secrets::SecretRef::with_default_service(std::string(kCodexKey)),
                                              write_codex_credential(c));
  if (!r) return std::unexpected(codex_secret_error_message(r.error()));
  return {};
}

std::expected<bool, std::string> CodexCredentials::exists() const {
  auto st = settings_.lookup->status_via_operator_broker_or_keychain(
      gax_secrets::SecretRef::with_default_service(std::string(kCodexKey)));
  if (!st) return std::unexpected(codex_secret_error_message(st.error()));
  return st->exists;
}

bool CodexCredentials::present_without_reading_it() const { return exists().value_or(false); }

gax_async::Task<UseResult> CodexCredentials::refresh(CodexCredential stored, std::uint64_t now, bool allow_stale) {
  std::shared_ptr<State> state = state_;
  std::optional<gax_async::Mutex::Guard> guard =
      co_await gax_async::timeout(settings_.lock_wait, state->refresh_lock.lock());
  if (!guard) co_return std::unexpected(std::string("timed out waiting for the OpenAI Codex credential lock"));
  // The cross-process lock, then the record as it is now: another process may have renewed it.
  auto dir = settings_.lock_dir;
  auto wait = settings_.lock_wait;
  // A cancelled wait ends the lock wait at its next try.
  auto take = [dir, wait](std::stop_token stop) {
    return ProcessAuthLock::acquire_at(
        dir / "openai-codex-oauth.refresh.lock", [stop] { return stop.stop_requested(); }, wait);
  };
  std::expected<ProcessAuthLock, AuthStateError> file_lock = co_await gax_async::spawn_blocking(std::move(take));
  if (!file_lock) co_return std::unexpected(file_lock.error().display());
  auto current = load();
  if (!current) co_return std::unexpected(current.error());
  if (!*current || (*current)->needs_sign_in) co_return Use(std::nullopt);
  if ((*current)->refresh_token != stored.refresh_token) {
    // Renewed meanwhile: its token is the one to use.
    co_return Use(std::pair((*current)->access_token, (*current)->account_id));
  }
  stored = std::move(**current);

  Exchange exchange;
  auto base = token_base(settings_.auth_base);
  if (settings_.client_id.empty()) {
    exchange.text = "OpenAI Codex client id is not configured";
  } else if (!base) {
    // The refresh token goes nowhere but a canonical service address.
    exchange.text = "refresh OpenAI Codex token: " + base.error();
  } else {
    gax_http::Limits limits;
    limits.timeout = settings_.timeout;
    limits.max_redirects = 0;
    auto client = settings_.make_client(limits);
    if (!client) {
      exchange.text = "build OpenAI Codex token client: " + client.error().message;
    } else {
      gax_http::Request request;
      request.method = "POST";
      request.url = *base + "/oauth/token";
      request.headers = {{"content-type", "application/x-www-form-urlencoded", false}};
      request.body = form_body({{"grant_type", "refresh_token"},
                                {"refresh_token", stored.refresh_token},
                                {"client_id", settings_.client_id}});
      request.timeout = settings_.timeout;
      request.max_redirects = 0;
      std::expected<gax_http::Response, gax_http::Error> reply = co_await (*client)->send(std::move(request));
      if (!reply) {
        exchange.text =
            reply.error().kind == gax_http::ErrorKind::timeout
                ? "refresh OpenAI Codex token timed out after " + std::to_string(settings_.timeout.count()) + "ms"
                : "refresh OpenAI Codex token: " + reply.error().message;
      } else {
        // The reply as text, by the charset it declares.
        const std::string body = gax_base::decode_body(reply->body, reply->header("content-type").value_or(""));
        if ((reply->status == 400 || reply->status == 401) && refresh_error_is_revocation(body)) {
          exchange.kind = Exchange::Kind::Revoked;
        } else if (reply->status >= 200 && reply->status <= 299) {
          auto tokens = parse_codex_tokens(body, "token refresh");
          if (tokens) {
            exchange.kind = Exchange::Kind::Tokens;
            exchange.tokens = std::move(*tokens);
          } else {
            exchange.text = tokens.error();
          }
        } else {
          const std::string_view secrets[] = {stored.refresh_token, stored.access_token};
          exchange.text = codex_refresh_failed_text(reply->status, body, secrets);
        }
      }
    }
  }
  switch (exchange.kind) {
    case Exchange::Kind::Tokens: {
      auto fresh = codex_credential_from_tokens_with_identity(
          exchange.tokens, now, std::pair(stored.account_id, stored.email), settings_.api_origin);
      if (!fresh) co_return std::unexpected(fresh.error());
      if (auto s = save(*fresh); !s) co_return std::unexpected(s.error());
      co_return Use(std::pair(fresh->access_token, fresh->account_id));
    }
    case Exchange::Kind::Revoked: {
      // Under the lock the stored refresh token is the one refused: only now is it revoked.
      stored.needs_sign_in = true;
      if (auto s = save(stored); !s) co_return std::unexpected(s.error());
      co_return Use(std::nullopt);
    }
    case Exchange::Kind::Failed: break;
  }
  if (allow_stale && now < stored.expires_at) co_return Use(std::pair(stored.access_token, stored.account_id));
  co_return Use(std::nullopt);
}

gax_async::Task<UseResult> CodexCredentials::force_refresh(std::uint64_t now) {
  auto record = load();
  if (!record || !*record || (*record)->needs_sign_in) co_return Use(std::nullopt);
  UseResult r = co_await refresh(std::move(**record), now, false);
  co_return r;
}

}  // namespace gax_auth
