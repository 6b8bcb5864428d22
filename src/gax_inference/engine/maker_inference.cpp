#include "gax_inference/engine/maker_inference.hpp"

#include <utility>
#include <variant>

#include "gax_async/coro.hpp"
#include "gax_auth/credential_service.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_auth/rejection_state.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_base/charset.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/engine/phased_send.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace gax_inference {
namespace {

using gax_json::Array;
using gax_json::Object;
using gax_json::Value;

InferenceError maker_failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

bool maker_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

InferenceError maker_signed_out(const std::string& model) {
  return InferenceError(error::MissingProprietaryCredential{
      "tindlow", model, "no account is signed in. Run `gax auth login`", ProprietaryCredentialReason::SignedOut, {}});
}

std::string maker_read_advice(gax_auth::CredentialReadErrorKind kind) {
  using K = gax_auth::CredentialReadErrorKind;
  switch (kind) {
    case K::Denied: return "Keychain access was denied. Explicitly retry Keychain access when you are ready";
    case K::Cancelled: return "the Keychain prompt was cancelled. Explicitly retry Keychain access when you are ready";
    case K::TimedOut:
      return "the bounded Keychain helper timed out. Unlock the login keychain, then explicitly retry Keychain access";
    case K::Unreadable:
      return "the credential store could not be read. Unlock the login keychain, then explicitly retry Keychain "
             "access";
    case K::CoolingDown:
      return "credential access is cooling down after a previous failure. Explicitly retry Keychain access; ordinary "
             "use will not prompt again";
  }
  return {};
}

InferenceError maker_read_error(const std::string& model, const gax_auth::CredentialReadError& e) {
  return InferenceError(error::MissingProprietaryCredential{"tindlow",
                                                            model,
                                                            maker_read_advice(e.kind) + " (" + e.message + ")",
                                                            ProprietaryCredentialReason::CredentialStoreUnreadable,
                                                            {}});
}

}  // namespace

SaidText context_failure_text(std::string_view lead, const gax_auth::ContextCredentialError& e) {
  return joined(lead, SaidText{e.display(), e.said_at});
}

InferenceError maker_context_error(const std::string& model, const gax_auth::ContextCredentialError& e) {
  using K = gax_auth::ContextCredentialError::Kind;
  SaidText detail = context_failure_text("Original work-context credentials unavailable: ", e);
  auto missing = [&](ProprietaryCredentialReason r) {
    return InferenceError(error::MissingProprietaryCredential{"tindlow", model, detail.text, r, {}, detail.said_at});
  };
  switch (e.kind) {
    case K::SignedOut: return missing(ProprietaryCredentialReason::SignedOut);
    case K::SignInRequired: return missing(ProprietaryCredentialReason::LoginExpired);
    case K::State: return missing(ProprietaryCredentialReason::CredentialStoreUnreadable);
    case K::AccountChanged: return missing(ProprietaryCredentialReason::Unclassified);
    default: break;
  }
  return error::InferenceFailed{std::move(detail.text), detail.said_at};
}

namespace {

// Whether the failure is the service refusing the bearer (401 or 403 of the lookup or the request).
bool maker_auth_rejection(const InferenceError& e) {
  if (const auto* m = e.get_if<error::MissingProprietaryCredential>())
    return m->detail.starts_with("Tindlow org lookup failed: HTTP 401");
  if (const auto* f = e.get_if<error::InferenceFailed>()) {
    for (std::string_view prefix : {"Tindlow chat failed: HTTP ", "Tindlow org lookup failed: HTTP "}) {
      if (f->text.starts_with(prefix)) {
        const std::string_view code = std::string_view(f->text).substr(prefix.size(), 3);
        return code == "401" || code == "403";
      }
    }
  }
  return false;
}

// A reply's body as text: decoded by the charset the reply declares (UTF-8 when it names none or an
// unknown one), undecodable bytes replaced by U+FFFD.
void maker_body_as_text(gax_http::Response& reply) {
  reply.body = gax_base::decode_body(reply.body, reply.header("content-type").value_or(""));
}

std::string maker_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// A failed reply of the managed service (its gateway answers in the OpenAI shape, with the
// Responses codes its stream tells too): its error code and message with the bearer and anything
// shaped like a credential taken out, or its size; and the status its verdicts read.
FailedReply maker_reply(int status, std::string_view body, std::string_view bearer) {
  const std::string_view secrets[] = {bearer};
  return read_failed_reply(status, body, ServiceCodes::responses, secrets);
}

}  // namespace

// ----- Bearers over the credential layer ---------------------------------------------------------

AuthMakerBearers::AuthMakerBearers(std::shared_ptr<gax_auth::CredentialReadCoordinator> reads,
                                   std::shared_ptr<gax_auth::MakerCredentialResolver> resolver)
    : reads_(std::move(reads)), resolver_(std::move(resolver)) {}

AuthMakerBearers::AuthMakerBearers(const gax_auth::CredentialService& service)
    : AuthMakerBearers(service.reads(), service.resolver()) {}

Task<std::expected<std::optional<gax_auth::ResolvedTindlowCredential>, gax_auth::CredentialReadError>>
AuthMakerBearers::current() {
  co_return co_await reads_->resolve_credential(false);
}

Task<gax_auth::CredentialReadResult> AuthMakerBearers::after_rejection(std::string bearer) {
  co_return co_await reads_->refresh_credential_after_rejection(std::move(bearer));
}

Task<std::expected<gax_auth::ResolvedTindlowCredential, gax_auth::ContextCredentialError>>
AuthMakerBearers::for_context(gax_context::WorkContext context, std::optional<std::string> rejected) {
  co_return co_await resolver_->resolve_context_credential(std::move(context), std::move(rejected));
}

// ----- Request pieces ----------------------------------------------------------------------------

std::string status_with_reason(int status) { return gax_http::status_text(status); }

bool is_auth_rejection(const InferenceError& e) {
  if (const auto* m = e.get_if<error::MissingProprietaryCredential>();
      m && m->reason == ProprietaryCredentialReason::LoginExpired)
    return true;
  // A transient failure's status is 429 or 5xx; its text quotes the service's message alone.
  if (const auto* t = e.get_if<error::TransientRemote>()) return t->status == 401 || t->status == 403;
  // The status a failure text names first, in this system's own words: the service's message may
  // speak of another.
  const std::string text = e.own_words();
  for (auto at = text.find("HTTP "); at != std::string::npos; at = text.find("HTTP ", at + 5))
    if (at + 5 < text.size() && text[at + 5] >= '0' && text[at + 5] <= '9')
      return text.compare(at, 8, "HTTP 401") == 0 || text.compare(at, 8, "HTTP 403") == 0;
  return false;
}

// ----- The maker path ----------------------------------------------------------------------------

MakerInference::MakerInference(std::shared_ptr<const gax_http::Client> client, std::shared_ptr<MakerBearers> bearers,
                               MakerInferenceSettings settings)
    : client_(std::move(client)), bearers_(std::move(bearers)), settings_(std::move(settings)) {}

Task<std::expected<MakerInference::Authority, InferenceError>> MakerInference::resolve(
    const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row) {
  using R = std::expected<Authority, InferenceError>;
  if (!bearers_) co_return R(std::unexpected(maker_failed("no maker credentials are configured for " + row.id)));
  std::optional<gax_auth::ResolvedTindlowCredential> credential;
  if (!binding) {
    auto read = co_await bearers_->current();
    if (!read) co_return R(std::unexpected(maker_read_error(row.id, read.error())));
    if (!*read) co_return R(std::unexpected(maker_signed_out(row.id)));
    credential = std::move(**read);
  } else {
    if (!binding->organization_id)
      co_return R(std::unexpected(maker_failed("Tindlow managed inference requires an explicit organization context")));
    auto got = co_await bearers_->for_context(*binding, std::nullopt);
    if (!got) co_return R(std::unexpected(maker_context_error(row.id, got.error())));
    credential = std::move(*got);
  }
  // A bearer about to expire is worth a word before a long run starts on it.
  if (settings_.expiry_warnings && settings_.clock)
    settings_.expiry_warnings->warn_if_token_expires_soon(credential->expires_at, *settings_.clock);
  // The bearer goes only where the authority rule allows.
  auto base = gax_auth::token_base(credential->api_base);
  if (!base) co_return R(std::unexpected(maker_failed("refusing to send the Tindlow bearer: " + base.error())));
  co_return Authority{std::move(*base), std::move(credential->access_token)};
}

Task<std::expected<MakerInference::Authority, InferenceError>> MakerInference::renew(
    const std::optional<gax_context::WorkContext>& binding, std::string rejected, std::string model,
    InferenceError rejection) {
  using R = std::expected<Authority, InferenceError>;
  using C = gax_auth::CredentialReadCompletion::Kind;
  std::optional<gax_auth::ResolvedTindlowCredential> renewed;
  if (!binding) {
    auto read = co_await bearers_->after_rejection(std::move(rejected));
    if (!read) {
      if (read.error().kind == gax_auth::CredentialReadErrorKind::CoolingDown) co_return R(std::unexpected(rejection));
      co_return R(std::unexpected(maker_read_error(model, read.error())));
    }
    switch (read->kind) {
      case C::Resolved: renewed = std::move(read->credential); break;
      case C::SignInRequired:
        co_return R(std::unexpected(InferenceError(
            error::MissingProprietaryCredential{"tindlow",
                                                model,
                                                "Your Tindlow sign-in has expired. Sign in again to continue.",
                                                ProprietaryCredentialReason::LoginExpired,
                                                {}})));
      case C::SignedOut:
      case C::SignedOutAfterRejection: co_return R(std::unexpected(maker_signed_out(model)));
      case C::RefreshUnavailable: co_return R(std::unexpected(rejection));
      case C::OverrideRejected:
        co_return R(std::unexpected(maker_failed(
            "the TINDLOW_ACCESS_TOKEN override was rejected; replace or remove the override before retrying")));
    }
    if (!renewed) co_return R(std::unexpected(rejection));
  } else {
    using K = gax_auth::ContextCredentialError::Kind;
    auto got = co_await bearers_->for_context(*binding, std::move(rejected));
    if (!got) {
      if (got.error().kind == K::SignedOut) co_return R(std::unexpected(maker_signed_out(model)));
      if (got.error().kind == K::SignInRequired)
        co_return R(std::unexpected(InferenceError(
            error::MissingProprietaryCredential{"tindlow",
                                                model,
                                                "Your Tindlow sign-in has expired. Sign in again to continue.",
                                                ProprietaryCredentialReason::LoginExpired,
                                                {}})));
      SaidText text = context_failure_text("Original work-context credential renewal failed: ", got.error());
      co_return R(std::unexpected(InferenceError(error::InferenceFailed{std::move(text.text), text.said_at})));
    }
    renewed = std::move(*got);
  }
  auto base = gax_auth::token_base(renewed->api_base);
  if (!base) co_return R(std::unexpected(maker_failed("refusing to send the Tindlow bearer: " + base.error())));
  co_return Authority{std::move(*base), std::move(renewed->access_token)};
}

Task<std::expected<MakerInference::Authority, InferenceError>> MakerInference::keyed_authority(
    const ModelSchema& row, const std::string& provider, const std::string& endpoint, const std::string& var) {
  using R = std::expected<Authority, InferenceError>;
  std::optional<std::string> value;
  if (settings_.keys) {
    auto look = [keys = settings_.keys, name = var](std::stop_token) { return keys(name); };
    value = co_await gax_async::spawn_blocking(std::move(look));
  }
  if (!value || gax_base::trim_ascii(*value).empty())
    co_return R(std::unexpected(InferenceError(
        error::MissingProprietaryCredential{provider, row.id, "set $" + var + " for provider '" + provider + "'",
                                            ProprietaryCredentialReason::EnvVarMissing, var})));
  auto base = gax_auth::token_base(endpoint);
  if (!base) co_return R(std::unexpected(maker_failed("refusing to send the " + var + " credential: " + base.error())));
  co_return Authority{std::move(*base), std::move(*value)};
}

Task<std::expected<MakerInference::Authority, InferenceError>> MakerInference::resolve_authority(
    const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row) {
  using R = std::expected<Authority, InferenceError>;
  const auto* src = std::get_if<source::Proprietary>(&row.source);
  if (!src || std::holds_alternative<auth::ChatGptSubscription>(src->auth))
    co_return R(std::unexpected(maker_failed("model " + row.id + " is not served by Tindlow managed inference")));
  if (const auto* k = std::get_if<auth::ApiKeyEnv>(&src->auth))
    co_return co_await keyed_authority(row, src->provider, src->endpoint, k->env_var);
  if (const auto* b = std::get_if<auth::BearerTokenEnv>(&src->auth))
    co_return co_await keyed_authority(row, src->provider, src->endpoint, b->env_var);
  if (!maker_iequals(src->provider, "tindlow") || !maker_iequals(row.provider, "tindlow"))
    co_return R(
        std::unexpected(maker_failed("OAuth2 PKCE credentials are supported only for provider 'tindlow'; "
                                     "refusing model " +
                                     row.id + " from proprietary provider '" + src->provider + "'")));
  co_return co_await resolve(binding, row);
}

Task<std::expected<protocol::ApiResponse, InferenceError>> MakerInference::generate(
    const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row, protocol::ApiRequest request) {
  using R = std::expected<protocol::ApiResponse, InferenceError>;
  const auto* src = std::get_if<source::Proprietary>(&row.source);
  if (!src || std::holds_alternative<auth::ChatGptSubscription>(src->auth))
    co_return R(std::unexpected(maker_failed("model " + row.id + " is not served by Tindlow managed inference")));
  // A key or bearer named by an environment variable: sent as it is, never renewed here (it is
  // not the maker's sign-in).
  const bool keyed =
      std::holds_alternative<auth::ApiKeyEnv>(src->auth) || std::holds_alternative<auth::BearerTokenEnv>(src->auth);
  auto authority = co_await resolve_authority(binding, row);
  if (!authority) co_return R(std::unexpected(std::move(authority.error())));
  if (keyed) co_return co_await tindlow_assistant_request(binding, authority->api_base, authority->bearer, request);
  auto first = co_await tindlow_assistant_request(binding, authority->api_base, authority->bearer, request);
  if (first || !maker_auth_rejection(first.error())) co_return first;
  auto renewed = co_await renew(binding, authority->bearer, request.model, std::move(first.error()));
  if (!renewed) co_return R(std::unexpected(std::move(renewed.error())));
  co_return co_await tindlow_assistant_request(binding, renewed->api_base, renewed->bearer, request);
}

Task<std::expected<OrgIdentity, InferenceError>> MakerInference::tindlow_identity(
    const std::optional<gax_context::WorkContext>& binding, std::string api_base, std::string bearer) {
  using R = std::expected<OrgIdentity, InferenceError>;
  const std::string base(gax_base::trim_trailing_slashes(api_base));
  auto verify_org = [&binding](const std::string& org) -> std::optional<InferenceError> {
    if (binding && (!binding->organization_id || *binding->organization_id != org))
      return maker_failed("Tindlow organization lookup differs from the immutable work context");
    return std::nullopt;
  };
  if (binding && base != binding->api_base)
    co_return R(std::unexpected(maker_failed("Tindlow authority differs from the immutable work context")));
  // The bearer goes only where the authority rule allows, whoever handed in the base.
  if (auto allowed = gax_auth::token_base(base); !allowed)
    co_return R(std::unexpected(maker_failed("refusing to send the Tindlow bearer: " + allowed.error())));
  {
    std::optional<OrgIdentity> hit;
    std::optional<InferenceError> refused;
    try {
      std::lock_guard lock(mu_);
      if (auto it = identities_.find({base, bearer}); it != identities_.end()) hit = it->second;
    } catch (const gax_base::HeldAcrossFork& e) {
      refused = held_across_fork(e);
    }
    if (refused) co_return R(std::unexpected(std::move(*refused)));
    if (hit) {
      if (auto bad = verify_org(hit->organization_id)) co_return R(std::unexpected(std::move(*bad)));
      co_return *hit;
    }
  }
  gax_http::Request get;
  get.method = "GET";
  get.url = base + "/api/v1/organizations/me";
  get.headers.push_back({"Authorization", "Bearer " + bearer, true});
  get.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::refuse; };
  auto reply = co_await client_->send(get);
  if (!reply) co_return R(std::unexpected(maker_failed("Tindlow org lookup: " + reply.error().message)));
  maker_body_as_text(*reply);
  // The rejection mark speaks of the signed-in account's bearer only; the file write runs on the
  // blocking pool.
  const bool refused = reply->status == 401 || reply->status == 403;
  const bool accepted = reply->status >= 200 && reply->status <= 299;
  if (!binding && settings_.rejection && (refused || accepted)) {
    auto write = [state = settings_.rejection, refused](std::stop_token) {
      if (refused)
        state->note_credential_rejected();
      else
        state->clear_credential_rejected();
    };
    co_await gax_async::spawn_blocking(std::move(write));
  }
  if (reply->status < 200 || reply->status > 299) {
    if (reply->status == 401) {
      // The service's error fields close the advice; a body of another shape adds nothing.
      const std::string_view secrets[] = {bearer};
      const auto said = gax_http::service_error(reply->body, gax_http::ErrorShape::openai, secrets);
      SaidText detail = joined("Tindlow org lookup failed: HTTP " + std::to_string(reply->status) +
                                   ". Your Tindlow sign-in is no longer accepted \u2014 run `gax auth login` to "
                                   "sign in again. ",
                               said ? shown_reply(*said) : SaidText{});
      detail.text.resize(gax_base::trim_white_space_end(detail.text).size());
      co_return R(std::unexpected(InferenceError(error::MissingProprietaryCredential{
          "tindlow", "", std::move(detail.text), ProprietaryCredentialReason::LoginExpired, {}, detail.said_at})));
    }
    const FailedReply failed = maker_reply(reply->status, reply->body, bearer);
    co_return R(std::unexpected(reply_failed(
        failed.status,
        joined("Tindlow org lookup failed: HTTP " + status_with_reason(reply->status) + ": ", failed.shown))));
  }
  auto doc = gax_json::parse(reply->body);
  if (!doc)
    co_return R(std::unexpected(maker_failed("parse Tindlow org: " + doc.error().peer_message() + " (" +
                                             gax_http::reply_size_text(reply->body.size()) + ")")));
  const Value* org = gax_json::member(*doc, "organizationId");
  if (!org) org = gax_json::member(*doc, "OrganizationId");
  if (!org || !org->is_string())
    co_return R(std::unexpected(InferenceError(
        error::AccountNoWorkspace{"Tindlow", "finish setting up at " + settings_.web_site + ", then try again"})));
  OrgIdentity identity{std::string(org->as_string()), "gax"};
  if (auto bad = verify_org(identity.organization_id)) co_return R(std::unexpected(std::move(*bad)));
  get.url = base + "/connect/session";
  auto session = co_await client_->send(std::move(get));
  if (session && session->status >= 200 && session->status <= 299) {
    maker_body_as_text(*session);
    if (auto s = gax_json::parse(session->body)) {
      const Value* account = gax_json::member(*s, "account");
      const Value* email = account ? gax_json::member(*account, "email") : nullptr;
      if (email && email->is_string()) identity.account_label = std::string(email->as_string());
    }
  }
  {
    std::lock_guard lock(mu_);
    identities_[{base, bearer}] = identity;
  }
  co_return identity;
}

Task<std::expected<protocol::ApiResponse, InferenceError>> MakerInference::tindlow_assistant_request(
    const std::optional<gax_context::WorkContext>& binding, std::string api_base, std::string bearer,
    const protocol::ApiRequest& request) {
  using R = std::expected<protocol::ApiResponse, InferenceError>;
  auto identity = co_await tindlow_identity(binding, api_base, bearer);
  if (!identity) co_return R(std::unexpected(std::move(identity.error())));
  auto items = tindlow_input_items(request.system, request.messages);
  if (!items) co_return R(std::unexpected(std::move(items.error())));
  if (items->empty()) co_return R(std::unexpected(maker_failed("Tindlow inference: empty prompt")));
  {
    std::size_t calls = 0, outputs = 0;
    for (const auto& i : *items) {
      const Value* type = i.is_object() ? i.as_object().if_contains("type") : nullptr;
      calls += type && type->is_string() && type->as_string() == "function_call";
      outputs += type && type->is_string() && type->as_string() == "function_call_output";
    }
    gax_base::logger(gax_base::log_target::inference)
        ->debug(
            "built tindlow Responses input: messages_in={} items_out={} function_calls={} "
            "function_call_outputs={}",
            request.messages.size(), items->size(), calls, outputs);
  }
  gax_http::Request post;
  post.method = "POST";
  post.url = std::string(gax_base::trim_trailing_slashes(api_base)) + "/api/v1/orgs/" + identity->organization_id +
             "/inference/responses";
  post.body = gax_json::write(tindlow_request_body(identity->account_label, std::move(*items), request.max_tokens,
                                                   request.tools, request.tool_choice, request.model));
  post.headers.push_back({"Authorization", "Bearer " + bearer, true});
  post.headers.push_back({"content-type", "application/json", false});
  post.headers.push_back({"accept", "text/event-stream", false});
  // The client's own limit: the two phase bounds decide first.
  post.timeout = settings_.request_timeout + settings_.body_timeout;
  post.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::refuse; };
  if (!settings_.clock) co_return R(std::unexpected(maker_failed("Tindlow managed inference has no clock configured")));
  const auto request_timeout = settings_.request_timeout;
  const auto body_timeout = settings_.body_timeout;
  const PhaseKeep keep = [request_timeout, body_timeout](RequestPhase phase, gax_base::Clock::Duration lasted) {
    return lasted < (phase == RequestPhase::head ? request_timeout : body_timeout);
  };
  auto phased = co_await send_in_phases(client_, std::move(post), settings_.clock, keep, settings_.phase_observer);
  if (!phased.reply) {
    if (phased.phase == RequestPhase::head)
      co_return R(
          std::unexpected(maker_failed("Tindlow chat request timed out (" + maker_limit_text(request_timeout) + ")")));
    co_return R(
        std::unexpected(maker_failed("Tindlow chat body read timed out (" + maker_limit_text(body_timeout) + ")")));
  }
  auto& reply = *phased.reply;
  if (!reply) {
    if (reply.error().after_headers)
      co_return R(std::unexpected(maker_failed("Tindlow chat read body: " + error_chain(reply.error().message))));
    co_return R(std::unexpected(request_error("Tindlow chat HTTP error", reply.error())));
  }
  maker_body_as_text(*reply);
  if (reply->status < 200 || reply->status > 299) {
    const std::string_view secrets[] = {bearer};
    if (auto detail = openrouter::gateway_unconfigured_detail(reply->status, reply->body, secrets))
      co_return R(std::unexpected(openrouter::gateway_unconfigured_error(
          reply->status, std::move(*detail), request.model, binding ? nullptr : settings_.gateway.get())));
    const FailedReply failed = maker_reply(reply->status, reply->body, bearer);
    co_return R(std::unexpected(reply_failed(
        failed.status, joined("Tindlow chat failed: HTTP " + status_with_reason(reply->status) + ": ", failed.shown))));
  }
  auto parsed = parse_tindlow_responses_sse(reply->body);
  stream::StreamAccumulator acc;
  std::optional<stream::Error> last_error;
  for (auto& e : parsed.events) {
    if (auto* err = std::get_if<stream::Error>(&e)) last_error = *err;
    acc.push(std::move(e));
  }
  auto folded = std::move(acc).finish_with_provider_output_items();
  if (last_error) {
    const std::string_view secrets[] = {bearer};
    co_return R(std::unexpected(
        stream_event_failure("tindlow", "Tindlow chat stream error: ", *last_error, secrets, ServiceCodes::responses)));
  }
  if (!parsed.completed)
    co_return R(std::unexpected(maker_failed("managed inference stream ended without response.completed")));
  if (folded.text.empty() && folded.tool_calls.empty()) {
    // The body may carry the token: its size is told, never its text.
    co_return R(
        std::unexpected(maker_failed("Tindlow inference returned no content (HTTP " + std::to_string(reply->status) +
                                     ", " + gax_http::reply_size_text(reply->body.size()) + ")")));
  }
  protocol::ApiResponse r;
  r.usage = std::move(folded.usage);
  r.text = std::move(folded.text);
  r.tool_calls = std::move(folded.tool_calls);
  r.output_items = std::move(folded.output_items);
  r.finish_reason = std::move(folded.finish_reason);
  r.thinking = std::move(folded.thinking);
  co_return r;
}

Task<std::expected<gax_json::Value, InferenceError>> MakerInference::vorrel_request(
    const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row, std::string api_base,
    std::string bearer, std::string body, std::string idempotency_key) {
  using R = std::expected<gax_json::Value, InferenceError>;
  auto identity = co_await tindlow_identity(binding, api_base, bearer);
  if (!identity) co_return R(std::unexpected(std::move(identity.error())));
  const auto* src = std::get_if<source::Proprietary>(&row.source);
  constexpr std::string_view kPlaceholder = "{orgId}";
  if (!src || src->protocol.chat_path.find(kPlaceholder) == std::string::npos)
    co_return R(std::unexpected(maker_failed(row.id + ": a Vorrel row needs a protocol path containing {orgId}")));
  std::string path;
  {
    std::string_view rest = src->protocol.chat_path;
    for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
      path.append(rest.substr(0, at));
      path += identity->organization_id;
      rest.remove_prefix(at + kPlaceholder.size());
    }
    path.append(rest);
  }
  gax_http::Request post;
  post.method = "POST";
  post.url = std::string(gax_base::trim_trailing_slashes(api_base)) + path;
  post.body = std::move(body);
  post.headers.push_back({"Authorization", "Bearer " + bearer, true});
  post.headers.push_back({"content-type", "application/json", false});
  post.headers.push_back({"Idempotency-Key", std::move(idempotency_key), false});
  post.timeout = settings_.vorrel_timeout;
  post.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::refuse; };
  auto reply = co_await client_->send(std::move(post));
  if (!reply) {
    if (reply.error().after_headers)
      co_return R(std::unexpected(maker_failed("Tindlow Vorrel read body: " + reply.error().message)));
    if (reply.error().kind == gax_http::ErrorKind::timeout)
      co_return R(std::unexpected(
          maker_failed("Tindlow Vorrel request timed out (" + maker_limit_text(settings_.vorrel_timeout) + ")")));
    co_return R(std::unexpected(maker_failed("Tindlow Vorrel HTTP error: " + reply.error().message)));
  }
  maker_body_as_text(*reply);
  if (reply->status >= 200 && reply->status <= 299) {
    auto doc = gax_json::parse(reply->body);
    if (!doc)
      co_return R(std::unexpected(maker_failed("Tindlow Vorrel returned invalid JSON: " + doc.error().peer_message() +
                                               " (" + gax_http::reply_size_text(reply->body.size()) + ")")));
    co_return std::move(*doc);
  }
  const std::string_view secrets[] = {bearer};
  if (auto detail = openrouter::gateway_unconfigured_detail(reply->status, reply->body, secrets))
    co_return R(std::unexpected(openrouter::gateway_unconfigured_error(reply->status, std::move(*detail), row.name,
                                                                       binding ? nullptr : settings_.gateway.get())));
  const FailedReply failed = maker_reply(reply->status, reply->body, bearer);
  const int status = reply->status;
  if (failed.status == 429 || failed.status == 502 || failed.status == 503 || failed.status == 504) {
    SaidText text = joined("Tindlow Vorrel: ", failed.shown);
    co_return R(
        std::unexpected(InferenceError(error::TransientRemote{std::move(text.text), failed.status, text.said_at})));
  }
  co_return R(std::unexpected(reply_failed(
      failed.status, joined("Tindlow Vorrel failed: HTTP " + status_with_reason(status) + ": ", failed.shown))));
}

}  // namespace gax_inference
