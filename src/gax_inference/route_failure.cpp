#include "gax_inference/internal/route_failure.hpp"

#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/internal/service_codes.hpp"

namespace gax_inference {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr std::string_view kPullModel = "qwen/qwen3-4b:q4_k_m";

}  // namespace

std::optional<std::uint16_t> parse_api_returned_status(std::string_view text) {
  const std::string lower = gax_base::ascii_lower(text);
  static constexpr std::string_view kMarker = "api returned ";
  const std::size_t at = lower.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kMarker.size();
  unsigned v = 0, digits = 0;
  while (i < lower.size() && digits < 3 && lower[i] >= '0' && lower[i] <= '9') {
    v = v * 10 + static_cast<unsigned>(lower[i++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool is_auth_rejection_message(std::string_view text) {
  const std::string t = gax_base::ascii_lower(text);
  return has(t, "org lookup failed") || has(t, "authentication required") ||
         (has(t, "401") && has(t, "unauthorized")) || (has(t, "403") && has(t, "forbidden")) ||
         has(t, "invalid_grant") || has(t, "token expired");
}

std::optional<std::uint16_t> failure_status(const InferenceError& e) {
  if (auto carried = e.status()) return carried;
  return parse_api_returned_status(e.own_words());
}

namespace {
std::optional<FallbackReason> reason_for_status(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403: return FallbackReason::AuthRejected;
    case 402: return FallbackReason::PaymentRequired;
    case 408:
    case 504: return FallbackReason::Timeout;
    case 429: return FallbackReason::RateLimited;
    default: return std::nullopt;
  }
}

FallbackReason reason_from_text(std::string_view text) {
  if (auto status = parse_api_returned_status(text)) return reason_for_status(*status).value_or(FallbackReason::Other);
  const std::string t = gax_base::ascii_lower(text);
  if (has(t, "org lookup failed")) {
    if (has(t, "http 401") || has(t, "http 403")) return FallbackReason::AuthRejected;
    if (has(t, "http 429")) return FallbackReason::RateLimited;
    return FallbackReason::Other;
  }
  if (has(t, "authentication required") || has(t, "invalid_grant") || has(t, "token expired"))
    return FallbackReason::AuthRejected;
  if (has(t, "no credential for proprietary") || has(t, "no api key")) return FallbackReason::MissingCredential;
  // The services' documented codes (the protocols' tables) count as their statuses would.
  if (has(t, "too many requests") || has(t, "rate limit") || names_code_of(text, rate_limit_status))
    return FallbackReason::RateLimited;
  if (has(t, "timed out") || has(t, "deadline exceeded") || names_code_of(text, timeout_status))
    return FallbackReason::Timeout;
  return FallbackReason::Other;
}
}  // namespace

FallbackReason classify_fallback_reason(const InferenceError& e) {
  if (const auto* f = e.get_if<error::InferenceFailed>()) {
    // The reply's status decides, whatever words the protocol's text puts around it.
    if (f->status) return reason_for_status(*f->status).value_or(FallbackReason::Other);
    return reason_from_text(std::string_view(f->text).substr(0, f->said_at));
  }
  if (const auto* f = e.get_if<error::RemoteFailed>()) return reason_from_text(f->message);
  if (const auto* t = e.get_if<error::TransientRemote>())
    return t->status ? reason_for_status(*t->status).value_or(FallbackReason::Other) : FallbackReason::Other;
  if (e.is<error::DeadlineExceeded>()) return FallbackReason::Timeout;
  if (const auto* a = e.get_if<error::AccountRejected>())
    return a->status == 402 ? FallbackReason::PaymentRequired : FallbackReason::AuthRejected;
  if (const auto* m = e.get_if<error::MissingProprietaryCredential>()) {
    switch (m->reason) {
      case ProprietaryCredentialReason::LoginExpired: return FallbackReason::AuthRejected;
      case ProprietaryCredentialReason::SignedOut:
      case ProprietaryCredentialReason::EnvVarMissing: return FallbackReason::MissingCredential;
      case ProprietaryCredentialReason::CredentialStoreUnreadable:
      case ProprietaryCredentialReason::Unclassified: return FallbackReason::Other;
    }
  }
  return FallbackReason::Other;
}

void record_fallback_from(std::vector<FallbackFrom>& list, std::string_view model, const InferenceError& e) {
  list.push_back(FallbackFrom{std::string(model), classify_fallback_reason(e)});
}

void record_auth_dead_lane(std::optional<std::string>& slot, std::string_view model, const InferenceError& e) {
  if (!slot && is_auth_rejection_message(e.own_words())) slot = std::string(model);
}

void record_route_credential_failure(std::optional<RouteCredentialFailure>& slot, std::string_view model,
                                     const InferenceError& e, bool explicitly_requested) {
  const std::string own = e.own_words();
  std::optional<std::string> message;
  const auto shown = [](std::string_view provider) {
    return gax_base::ascii_iequals(provider, "tindlow") ? std::string("Tindlow") : std::string(provider);
  };
  const auto* rejected = e.get_if<error::AccountRejected>();
  const auto* missing = e.get_if<error::MissingProprietaryCredential>();
  if (rejected && (rejected->status == 401 || rejected->status == 403)) {
    if (gax_base::ascii_iequals(rejected->provider, "tindlow"))
      message = "Tindlow login expired or was rejected for `" + std::string(model) + "` \u2014 run `gax auth login`";
    else
      message = rejected->provider + " credential was rejected for `" + std::string(model) + "` (HTTP " +
                std::to_string(rejected->status) + ")";
  } else if (missing) {
    const std::string p = shown(missing->provider);
    switch (missing->reason) {
      case ProprietaryCredentialReason::LoginExpired:
        message = p + " login expired for `" + std::string(model) + "` \u2014 run `gax auth login`";
        break;
      case ProprietaryCredentialReason::SignedOut:
        message = p + " login is absent for `" + std::string(model) + "` \u2014 run `gax auth login`";
        break;
      case ProprietaryCredentialReason::CredentialStoreUnreadable:
        message = p + " credential store unreadable for `" + std::string(model) +
                  "` \u2014 unlock the credential store, then retry";
        break;
      case ProprietaryCredentialReason::EnvVarMissing:
        if (explicitly_requested)
          message = p + " credential environment variable missing: `" + missing->env_var +
                    "` for explicitly requested `" + std::string(model) + "` \u2014 " + missing->detail;
        break;
      case ProprietaryCredentialReason::Unclassified: break;
    }
  } else if (is_auth_rejection_message(own)) {
    const std::size_t slash = model.find('/');
    if (slash == 7 && gax_base::ascii_iequals(model.substr(0, 7), "tindlow"))
      message = "Tindlow login expired or was rejected for `" + std::string(model) + "` \u2014 run `gax auth login`";
    else
      message = "credential expired or was rejected for `" + std::string(model) + "` \u2014 repair its provider login";
  } else {
    const std::string lower = gax_base::ascii_lower(own);
    if (has(lower, "credential store unreadable") || (explicitly_requested && has(lower, "keychain lookup failed")))
      message =
          "credential store unreadable for `" + std::string(model) + "` \u2014 unlock the credential store, then retry";
  }
  if (message) slot = RouteCredentialFailure{std::move(*message), e.message()};
}

RouteCredentialFailure tindlow_signed_out_route_failure() {
  const std::string text = "Tindlow login is absent \u2014 run `gax auth login` before retrying";
  return RouteCredentialFailure{text, text};
}

std::optional<SaidText> no_backend_recovery_hint(const InferenceError& e) {
  const std::string own = e.own_words();
  if (!has(own, "no credential") && !has(own, "model not found") && !has(own, "no models available") &&
      !has(own, "no inference runner"))
    return std::nullopt;
  return joined(
      "no inference backend is available. To use Tindlow's hosted models, run:\n    gax auth login\nOr, "
      "for a model you name yourself with --model, install a local tool-capable one:\n    gax models pull " +
          std::string(kPullModel) + "\n(underlying error: ",
      e.said(), ")");
}

namespace {
// The reply's status goes along with the text that now leads with advice.
InferenceError failed_with(SaidText text, std::optional<std::uint16_t> status) {
  return error::InferenceFailed{std::move(text.text), text.said_at, status};
}
}  // namespace

InferenceError apply_route_failure_context(InferenceError e, const std::optional<RouteCredentialFailure>& failure) {
  if (e.is<error::CatalogPrecondition>() || e.is<error::ControlledTermination>() || e.is<error::AccountNoWorkspace>() ||
      e.is<error::ContentRefused>())
    return e;
  const std::string t = e.message();
  const std::optional<SaidText> hint = no_backend_recovery_hint(e);
  if (failure) {
    const std::string label = t == failure->error_text ? "provider detail" : "fallback then failed";
    // The recorded failure leads the case's text (or the hint); the service's message stays marked.
    const auto compose = [&](const SaidText& m) {
      SaidText c = hint ? joined(failure->message + "; ", *hint) : joined(failure->message + "; " + label + ": ", m);
      // A service's message the recorded failure quotes (a token endpoint's) comes first.
      if (failure->said_at < failure->message.size()) c.said_at = failure->said_at;
      return c;
    };
    const auto recompose = [&](std::string& text, std::size_t& said_at) {
      SaidText c = compose(SaidText{std::move(text), said_at});
      text = std::move(c.text);
      said_at = c.said_at;
    };
    const auto lead_only = [&](std::string& text) { text = compose(SaidText{std::move(text)}).text; };
    if (auto* f = e.get_if<error::InferenceFailed>()) {
      recompose(f->text, f->said_at);
      return e;
    }
    if (auto* a = e.get_if<error::LocalAdmission>()) {
      lead_only(a->message);
      return e;
    }
    if (auto* r = e.get_if<error::TransientRemote>()) {
      recompose(r->message, r->said_at);
      return e;
    }
    if (auto* r = e.get_if<error::AccountRejected>()) {
      lead_only(r->message);
      return e;
    }
    if (auto* r = e.get_if<error::RemoteFailed>()) {
      lead_only(r->message);
      return e;
    }
    if (auto* r = e.get_if<error::GatewayUnconfigured>()) {
      lead_only(r->message);
      return e;
    }
    if (auto* m = e.get_if<error::MissingProprietaryCredential>()) {
      recompose(m->detail, m->said_at);
      return e;
    }
    return failed_with(compose(e.said()), e.status());
  }
  if (hint) return failed_with(*hint, e.status());
  if (is_auth_rejection_message(e.own_words()))
    return failed_with(
        joined(
            "your Tindlow session has expired or was rejected \u2014 re-authenticate:\n    gax auth login\nOr, for a "
            "model you name yourself with --model, install a local tool-capable one:\n    gax models pull " +
                std::string(kPullModel) + "\n(underlying error: ",
            e.said(), ")"),
        e.status());
  return e;
}

void record_dispatch_failure(OutcomeTracker& tracker, std::string_view trace_id, const InferenceError& e) {
  const std::string text = e.message();
  if (e.is<error::InvalidLabels>() || e.is<error::CatalogPrecondition>() || e.is<error::ModeNotImplemented>())
    return tracker.record_not_model_fault(trace_id, text, UnattributedReason::Capability);
  if (e.is<error::AccountRejected>() || e.is<error::RemoteFailed>() || e.is<error::MissingProprietaryCredential>() ||
      e.is<error::AccountNoWorkspace>() || e.is<error::GatewayUnconfigured>())
    return tracker.record_not_model_fault(trace_id, text, UnattributedReason::Account);
  if (e.is<error::LocalAdmission>())
    return tracker.record_not_model_fault(trace_id, text, UnattributedReason::ResourceBlocked);
  if (e.is<error::ContentRefused>())
    return tracker.record_not_model_fault(trace_id, text, UnattributedReason::ContentRefused);
  if (e.is<error::ControlledTermination>())
    return tracker.record_not_model_fault(trace_id, text, UnattributedReason::Cancelled);
  tracker.record_failure(trace_id, text, e.own_words(), e.status());
}

bool report_local_last_resort_served(const std::optional<std::string>& last_resort, std::string_view served,
                                     std::string_view local_model) {
  if (!last_resort || *last_resort != served) return false;
  gax_base::logger(gax_base::log_target::inference)
      ->warn("on-device last-resort model served inference turn local_model={}", local_model);
  return true;
}

}  // namespace gax_inference
