// How remote requests fail and when they may try again: the redacted, capped text of an HTTP
// client failure, the failure of one attempt (retryable or not), the caller's deadline of a remote
// request with the gate it puts on another attempt, and the cut of a request phase that outlived
// its bound. Shared by the protocol-handler, Codex and maker paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/internal/source.hpp"

namespace gax_http {
struct Error;
struct ServiceError;
enum class ErrorShape : std::uint8_t;
}  // namespace gax_http

namespace gax_inference::stream {
struct Error;
}  // namespace gax_inference::stream

namespace gax_inference {

// The bound of each request phase (waiting for the reply's head, reading its body) when the
// caller armed no deadline; the texts of a cut name it.
inline constexpr std::chrono::seconds kRemotePhaseBound{300};
// The HTTP client's own limit of one request of the protocol-handler and Codex paths; the phase
// bounds cut long before it unless a caller's deadline allows more.
inline constexpr std::chrono::seconds kRemoteRequestLimit{7200};
// How often a waiting request looks at its bounds again: a deadline set while the request is in
// flight is honoured within this much of its expiry.
inline constexpr std::chrono::milliseconds kRemotePhaseSlice{200};
// At most this many attempts; the wait before attempt n + 1 is n times the unit.
inline constexpr std::uint32_t kRemoteMaxAttempts = 3;
inline constexpr std::chrono::seconds kRemoteBackoffUnit{3};

// The two phases of one request: waiting for the reply's head, reading its body.
enum class RequestPhase { head, body };
// Told when a phase of a request starts.
using PhaseObserver = std::function<void(RequestPhase phase)>;

// The display text of an error followed by its sources (each ": "-joined, a source whose text the
// built text already ends with left out, at most 8, then ": ..."), with URL user information and
// query-style credentials replaced by "REDACTED", cut to 512 bytes at a character boundary (then
// "... (truncated)" follows).
std::string error_chain(std::string_view display, std::span<const std::string_view> sources = {});

// The caller's deadline of one remote request: its budget and the instant it expires.
struct RemoteDeadline {
  std::uint64_t deadline_ms = 0;
  gax_base::Clock::MonotonicTime expires_at{};
  // Zero once the instant has passed.
  std::chrono::milliseconds remaining(const gax_base::Clock& clock) const;
};

// Where a caller keeps the deadline of the remote request it runs; it may arm it before the
// request starts or while it is in flight, and the request reads it at every slice.
class RemoteDeadlineCell {
 public:
  void arm(std::uint64_t deadline_ms, gax_base::Clock::MonotonicTime now);
  void disarm();
  std::optional<RemoteDeadline> current() const;

 private:
  // A cell made before a fork may be read in the child: held there across the fork, it fails at
  // once.
  mutable gax_base::ForkAwareSharedMutex mu_;
  std::optional<RemoteDeadline> deadline_;
};

// The failure of one attempt of a request.
struct AttemptFailure {
  InferenceError error;
  bool retryable = false;
};
// What ends an attempt early: a failure of that attempt, or the caller's elapsed deadline (an
// `InferenceError`), which ends the whole request at once.
using AttemptCut = std::variant<AttemptFailure, InferenceError>;

// "{label}: {error chain}", followed by " [{degradation}]" when a degradation of the client's
// trust is known and the error is a connection failure (not a time-out).
InferenceError request_error(std::string_view label, const gax_http::Error& error,
                             const std::optional<std::string>& degradation = std::nullopt);
// The same text, retryable when the request was sent or its reply was being read.
AttemptFailure transport_attempt_error(std::string_view label, const gax_http::Error& error,
                                       const std::optional<std::string>& degradation = std::nullopt);

// A phase that outlived its bound: without a deadline a retryable "{phase} timed out after 300s
// (no caller deadline armed)"; with an elapsed deadline `DeadlineExceeded` naming the phase that
// was still in flight, `elapsed` being the time since the request's first attempt began.
AttemptCut phase_cut_error(const std::optional<RemoteDeadline>& deadline, std::chrono::milliseconds elapsed,
                           std::string_view phase);

// Whether the caller's deadline leaves room for a backoff and another attempt (the backoff plus
// 5 s must be less than what remains); `DeadlineExceeded` when it does not.
std::optional<InferenceError> deadline_permits_retry(const std::optional<RemoteDeadline>& deadline,
                                                     std::chrono::milliseconds backoff, const gax_base::Clock& clock);

// The failure of an OpenRouter row's request answered with a final status: "OpenRouter model
// '{model}' is no longer available on OpenRouter" for a 404, or a 400 whose error code names a
// gone model (`openrouter::model_gone_reply`); otherwise "OpenRouter request failed with HTTP
// {code reason}", followed by " ({code}: {message})" when the body is OpenRouter's error object
// (its fields cut short, `secrets` and anything shaped like a credential taken out; a code that
// only repeats the status left out). Nothing else of the body is quoted.
InferenceError openrouter_http_error(int status, std::string_view body, std::string_view model,
                                     std::span<const std::string_view> secrets);

// A failed reply's fields as an error shows them ("code: message", each part only when present),
// the service's message marked: the status and the code before it are what verdicts read, the
// message never.
SaidText shown_reply(const gax_http::ServiceError& e);
// gax_http::service_error's fields so marked, or the body's size when the body is no such object.
SaidText shown_reply(std::string_view body, gax_http::ErrorShape shape, std::span<const std::string_view> secrets);
// The failure whose text that is, `status` carried beside it for the verdicts.
InferenceError reply_failed(int status, SaidText text);
// A failed reply read once: what its text shows of the body (shown_reply of the error object of
// `table`'s shape, or the body's size; a Bedrock exception the body does not name taken from the
// reply's x-amzn-ErrorType header) and the status every verdict of the failure reads:
// verdict_status of the reply's status and the codes of that error object. The reply's own
// status stays in its text ("API returned 400 …"); the verdicts read this one.
struct FailedReply {
  SaidText shown;
  std::uint16_t status = 0;
};
FailedReply read_failed_reply(int status, std::string_view body, ServiceCodes table,
                              std::span<const std::string_view> secrets,
                              std::optional<std::string_view> amzn_error_type = std::nullopt);
// The failure a stream's error event ends its reply in, read as a failed reply is: "{lead}" then
// the service's error as shown_reply shows it (its code, finer codes in parentheses, then its
// message, marked, so that every verdict reads the lead and the codes alone), this system's own
// words for an error it tells of the stream itself (shown as a field is), or those words with the
// service's fields after them in parentheses ("{lead}{words} ({code}: {message})"). A content refusal of
// `provider` when one of the service's codes names one (content_policy, content_filter,
// moderation or safety, in any letter case): its type the first code when finer ones follow, its
// code the last. The failure carries the status a whole reply of it would have: verdict_status of
// its codes in `table` and the status the event gives itself, so that the verdicts read it as they
// read the whole reply's.
InferenceError stream_event_failure(std::string_view provider, std::string_view lead, const stream::Error& e,
                                    std::span<const std::string_view> secrets, ServiceCodes table);

// The provider name a remote call records for its wire protocol ("openai", "gcp.gemini", ...).
std::string_view remote_provider_name(ApiProtocol protocol);

// The warning that the maker's bearer is about to expire, so that a long run is started on a fresh
// sign-in rather than failing partway. The process holds one (`process()`), shared by every
// back-end, so the warning is given once per bearer and looked for at most every 300 s; a test makes
// its own. Times come from the clock handed in.
class TokenExpiryWarnings {
 public:
  // `expiry_unix`: the bearer's expiry in whole seconds since the Unix epoch, 0 when unknown (then
  // nothing happens). Unless a look was taken less than 300 s ago, warns (target
  // "gax_inference::auth") when the bearer expires within 900 s and no warning was given for an
  // expiry within 300 s of this one.
  void warn_if_token_expires_soon(std::uint64_t expiry_unix, const gax_base::Clock& clock);

  static const std::shared_ptr<TokenExpiryWarnings>& process();

 private:
  // Taken one after the other, never together, and neither while the warning is written. The
  // process's one may be used by a forked child: held there across the fork, they fail at once.
  gax_base::ForkAwareMutex probe_mu_;
  std::optional<gax_base::Clock::MonotonicTime> last_probe_;
  gax_base::ForkAwareMutex warned_mu_;
  std::optional<std::uint64_t> warned_for_;
};

}  // namespace gax_inference
