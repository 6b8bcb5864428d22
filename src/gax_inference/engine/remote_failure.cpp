/*
 * Turns the ways a remote request can go wrong into InferenceError values and decides which of
 * them may be tried again. Transport errors and phases cut without a deadline become an
 * AttemptFailure with a retryable flag, while a cut under an armed deadline becomes a
 * DeadlineExceeded. The deadline is kept in a RemoteDeadlineCell under a shared mutex, and the
 * functions that judge it work on a copy. The code also words failed OpenRouter replies, names
 * providers and limits how often the token expiry warning is logged.
 */
#include "gax_inference/engine/remote_failure.hpp"

#include <mutex>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/openrouter.hpp"

namespace gax_inference {

std::chrono::milliseconds RemoteDeadline::remaining(const gax_base::Clock& clock) const {
  const auto now = clock.monotonic_now();
  // Returning here keeps the result from going negative, which deadline_permits_retry relies on
  // when it casts the count to unsigned.
  if (now >= expires_at) return std::chrono::milliseconds(0);
  // The cast drops fractions, so with 0.6 ms left the result is already 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(expires_at - now);
}

void RemoteDeadlineCell::arm(std::uint64_t deadline_ms, gax_base::Clock::MonotonicTime now) {
  std::unique_lock lock(mu_);
  // Budget and expiry are replaced together under the exclusive lock, so a reader never sees one
  // without the other. Arming again discards the earlier deadline.
  deadline_ = RemoteDeadline{deadline_ms, now + std::chrono::milliseconds(deadline_ms)};
}

void RemoteDeadlineCell::disarm() {
  std::unique_lock lock(mu_);
  deadline_.reset();
}

std::optional<RemoteDeadline> RemoteDeadlineCell::current() const {
  std::shared_lock lock(mu_);
  // Hands out a copy, so a later arm or disarm does not change what the caller holds; it has to
  // call again to notice.
  return deadline_;
}

InferenceError request_error(std::string_view label, const gax_http::Error& error,
                             const std::optional<std::string>& degradation) {
  std::string text = std::string(label) + ": " + error_chain(error.message);
  if (degradation && error.kind == gax_http::ErrorKind::connect) text += " [" + *degradation + "]";
  return InferenceError(error::InferenceFailed{std::move(text)});
}

AttemptFailure transport_attempt_error(std::string_view label, const gax_http::Error& error,
                                       const std::optional<std::string>& degradation) {
  // The switch has no default, so a kind outside the listed ones stays not retryable.
  bool retryable = false;
  switch (error.kind) {
    // Sending (connection, TLS, writing, a time-out) and reading or decoding the reply.
    case gax_http::ErrorKind::connect:
    case gax_http::ErrorKind::timeout:
    case gax_http::ErrorKind::transfer: retryable = true; break;
    // Building the request, a redirect, a reply the client refused to keep, a stop asked for.
    case gax_http::ErrorKind::setup:
    case gax_http::ErrorKind::bad_url:
    case gax_http::ErrorKind::blocked_address:
    case gax_http::ErrorKind::too_many_redirects:
    case gax_http::ErrorKind::redirect_refused:
    case gax_http::ErrorKind::body_too_large:
    case gax_http::ErrorKind::bad_header:
    case gax_http::ErrorKind::aborted: retryable = false; break;
  }
  return AttemptFailure{request_error(label, error, degradation), retryable};
}

AttemptCut phase_cut_error(const std::optional<RemoteDeadline>& deadline, std::chrono::milliseconds elapsed,
                           std::string_view phase) {
  // Only the presence of a deadline is tested here, not whether it has passed; the caller must
  // have established that the cut was due.
  if (!deadline)
    return AttemptFailure{InferenceError(error::InferenceFailed{std::string(phase) + " timed out after " +
                                                                std::to_string(kRemotePhaseBound.count()) +
                                                                "s (no caller deadline armed)"}),
                          true};
  return InferenceError(error::DeadlineExceeded{
      std::string(phase) + " was still in flight when the deadline elapsed", deadline->deadline_ms,
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()))});
}

std::optional<InferenceError> deadline_permits_retry(const std::optional<RemoteDeadline>& deadline,
                                                     std::chrono::milliseconds backoff, const gax_base::Clock& clock) {
  if (!deadline) return std::nullopt;
  const auto remaining = deadline->remaining(clock);
  // The comparison is strict: with a 3 s backoff, 8000 ms left is refused and 8001 ms is allowed.
  if (remaining > backoff + std::chrono::seconds(5)) return std::nullopt;
  const auto left = static_cast<std::uint64_t>(remaining.count());
  // The time spent is worked out from the budget: 60000 ms with 7000 ms left reports 53000. The
  // guard stops the unsigned subtraction from wrapping.
  return InferenceError(error::DeadlineExceeded{"remaining deadline cannot fit another retry attempt",
                                                deadline->deadline_ms,
                                                deadline->deadline_ms > left ? deadline->deadline_ms - left : 0});
}

InferenceError reply_failed(int status, SaidText text) {
  // The status is narrowed to 16 bits, so callers must pass one that fits.
  return InferenceError(error::InferenceFailed{std::move(text.text), text.said_at, static_cast<std::uint16_t>(status)});
}

InferenceError openrouter_http_error(int status, std::string_view body, std::string_view model,
                                     std::span<const std::string_view> secrets) {
  if (openrouter::model_gone_reply(status, body))
    return InferenceError(
        error::InferenceFailed{"OpenRouter model '" + std::string(model) + "' is no longer available on OpenRouter",
                               kNoServiceWords, static_cast<std::uint16_t>(status)});
  const std::string lead = "OpenRouter request failed with HTTP " + gax_http::status_text(status);
  // Starts as the lead alone, which is what remains when the body holds no error object or its
  // detail comes out empty.
  SaidText text{lead};
  if (auto e = gax_http::service_error(body, gax_http::ErrorShape::openai, secrets)) {
    // OpenRouter's code is the status again.
    if (e->code == std::to_string(status)) e->code.clear();
    if (const SaidText detail = shown_reply(*e); !detail.text.empty()) text = joined(lead + " (", detail, ")");
  }
  return reply_failed(status, std::move(text));
}

std::string_view remote_provider_name(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::OpenAiCompat: return "openai";
    case ApiProtocol::OpenRouter: return "openrouter";
    case ApiProtocol::OpenAiResponses: return "openai";
    case ApiProtocol::Anthropic: return "anthropic";
    case ApiProtocol::Google: return "gcp.gemini";
    case ApiProtocol::AzureOpenAi: return "azure.ai.openai";
    case ApiProtocol::VertexAi: return "gcp.vertex_ai";
    case ApiProtocol::Bedrock: return "aws.bedrock";
  }
  // Reached only by a value outside the enumerators above.
  return "openai";
}

void TokenExpiryWarnings::warn_if_token_expires_soon(std::uint64_t expiry_unix, const gax_base::Clock& clock) {
  if (expiry_unix == 0) return;
  {
    std::lock_guard lock(probe_mu_);
    // Looks are spaced by the monotonic clock, so changes to the wall clock cannot shorten or
    // stretch the 300 s. The expiry is a Unix time and needs the system clock below.
    const auto now = clock.monotonic_now();
    if (last_probe_ && now - *last_probe_ < std::chrono::seconds(300)) return;
    // Recorded before the outcome is known, so a look that ends without a warning also holds off
    // the next one.
    last_probe_ = now;
  }
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  // Stands as the remaining time if the system clock reads before 1970; otherwise it is replaced,
  // with 0 for a token already expired, which still gets the warning.
  std::uint64_t remaining = expiry_unix;
  if (since_epoch >= 0) {
    const auto now_unix = static_cast<std::uint64_t>(since_epoch);
    remaining = expiry_unix > now_unix ? expiry_unix - now_unix : 0;
  }
  if (remaining > 900) return;
  {
    std::lock_guard lock(warned_mu_);
    if (warned_for_) {
      // The larger value comes first because both are unsigned. After a warning for 10000, an
      // expiry of 10200 stays quiet and 10400 warns again.
      const std::uint64_t apart = *warned_for_ > expiry_unix ? *warned_for_ - expiry_unix : expiry_unix - *warned_for_;
      if (apart <= 300) return;
    }
    // Set under the same lock as the check, so two threads cannot both warn for one expiry.
    warned_for_ = expiry_unix;
  }
  gax_base::logger(gax_base::log_target::inference_auth)
      ->warn(
          "Tindlow token expires in {}m \u2014 an operation longer than that will fail partway unless it can "
          "resume. Re-authenticate with `gax auth login` first if you are starting a long run. remaining_secs={} "
          "expires_at_unix={}",
          remaining / 60, remaining, expiry_unix);
}

const std::shared_ptr<TokenExpiryWarnings>& TokenExpiryWarnings::process() {
  // The pointer is allocated once and never freed, so it stays usable by code that runs during
  // static destruction.
  static const std::shared_ptr<TokenExpiryWarnings>& warnings =
      *new std::shared_ptr<TokenExpiryWarnings>(std::make_shared<TokenExpiryWarnings>());
  return warnings;
}

}  // namespace gax_inference
