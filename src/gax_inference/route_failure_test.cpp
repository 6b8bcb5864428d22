/*
 * Checks how the route code turns a failed inference into decisions: a fallback reason, a dead
 * lane, a credential note, a ledger entry and the final error text. The early tests feed
 * hand-built errors straight to the parsing, classifying and recording functions, then pass a
 * recorded note to apply_route_failure_context. The later ones build errors from reply bodies
 * through the helper functions and compare the whole set of decisions with verdicts_of. What ties
 * these together is a mark inside the text where the service's own message begins, which has to
 * survive each rewording so that the message is shown but never classified. The tests share no
 * state; each creates its own slots, tracker and builders.
 */
#include "gax_inference/internal/route_failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "gax_inference/internal/test_support.hpp"
#include "gax_inference/internal/verdicts_test_support.hpp"

#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/maker_inference.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/internal/circuit_breaker.hpp"
#include "gax_inference/internal/outcome.hpp"

namespace gax_inference {
namespace {

// The status is read from the text only behind the words "API returned", in either case, and a
// missing number gives no status rather than zero.
TEST(RouteFailure, ParsesTheApiReturnedStatus) {
  EXPECT_EQ(parse_api_returned_status("x API returned 503: busy"), 503);
  // The number is cut to three digits, so 5034 reads as 503 instead of being refused.
  EXPECT_EQ(parse_api_returned_status("api RETURNED 5034: busy"), 503);
  EXPECT_EQ(parse_api_returned_status("API returned : busy"), std::nullopt);
  // The word "returned" is not enough without "API" before it, so other texts holding a number are
  // not taken for a reply's status.
  EXPECT_EQ(parse_api_returned_status("returned 503"), std::nullopt);
  // The back-end's texts: the status with its reason, then the provider's own code and message.
  EXPECT_EQ(parse_api_returned_status("inference failed: API returned 400 Bad Request: invalid_request_error "
                                      "(context_length_exceeded): This model's maximum context length is 8192 tokens."),
            400);
  // The number right behind the phrase is the one taken; the 429 later in the text is a byte count
  // and must not replace 503.
  EXPECT_EQ(parse_api_returned_status("API returned 503 Service Unavailable: a reply of 429 bytes"), 503);
}

// A bare "HTTP 401" does not count, while the same number with "Unauthorized" does, and "Token
// Expired" shows that case is ignored. Loosening the match to a lone number would turn the
// 37th-style neutral texts into credential failures.
TEST(RouteFailure, AuthRejectionMessages) {
  EXPECT_TRUE(is_auth_rejection_message("org lookup failed"));
  EXPECT_TRUE(is_auth_rejection_message("HTTP 403 Forbidden"));
  EXPECT_FALSE(is_auth_rejection_message("HTTP 401"));
  EXPECT_TRUE(is_auth_rejection_message("401 Unauthorized"));
  EXPECT_TRUE(is_auth_rejection_message("Token Expired"));
}

// Three sources are tried against each other here: the status carried beside the text, the status
// written in it, and plain phrases. A text with "API returned 418: rate limit" gives Other because
// a written status silences the phrases, and "API returned 429: x" carrying 400 gives Other
// because the carried status outranks the written one.
TEST(RouteFailure, ClassifiesFallbackReasons) {
  // Entries differ in small ways on purpose. "org lookup failed" alone is Other, but with "(HTTP
  // 429)" or "(HTTP 401)" behind it the number picks the reason. The Device entry holds "API
  // returned 429" and still gives Other, so the text is not read for that error type.
  const std::vector<std::pair<InferenceError, FallbackReason>> cases = {
      {error::InferenceFailed{"API returned 429: Too Many Requests"}, FallbackReason::RateLimited},
      {error::InferenceFailed{"api returned 401: too many requests"}, FallbackReason::AuthRejected},
      {error::InferenceFailed{"API returned 418: rate limit"}, FallbackReason::Other},
      {error::InferenceFailed{"API returned 402: pay"}, FallbackReason::PaymentRequired},
      {error::InferenceFailed{"API returned 504: slow"}, FallbackReason::Timeout},
      // The status decides over whatever the provider's message after it says.
      {error::InferenceFailed{"API returned 401 Unauthorized: a reply of 12 bytes"}, FallbackReason::AuthRejected},
      {error::InferenceFailed{"API returned 400 Bad Request: invalid_request_error: rate limit settings: the "
                              "request timed out, no API key"},
       FallbackReason::Other},
      {error::InferenceFailed{"API returned 404 Not Found: NOT_FOUND (404): models/gemini-9 is not found"},
       FallbackReason::Other},
      {error::InferenceFailed{"org lookup failed (HTTP 429)"}, FallbackReason::RateLimited},
      {error::InferenceFailed{"org lookup failed (HTTP 401)"}, FallbackReason::AuthRejected},
      {error::InferenceFailed{"org lookup failed"}, FallbackReason::Other},
      {error::InferenceFailed{"No API key set"}, FallbackReason::MissingCredential},
      {error::InferenceFailed{"request timed out"}, FallbackReason::Timeout},
      {error::RemoteFailed{"p", "m", {}, "invalid_grant"}, FallbackReason::AuthRejected},
      {error::TransientRemote{"x", 429}, FallbackReason::RateLimited},
      // The status carried beside the text decides, whatever the protocol's text says around it.
      {error::InferenceFailed{"Bedrock returned 429 Too Many Requests: ", kNoServiceWords, 429},
       FallbackReason::RateLimited},
      {error::InferenceFailed{"Bedrock returned 408 Request Timeout: ", kNoServiceWords, 408}, FallbackReason::Timeout},
      {error::InferenceFailed{"OpenRouter request failed with HTTP 408 Request Timeout", kNoServiceWords, 408},
       FallbackReason::Timeout},
      {error::InferenceFailed{"openai-codex request failed: HTTP 403 Forbidden: ", kNoServiceWords, 403},
       FallbackReason::AuthRejected},
      {error::InferenceFailed{"API returned 429: x", kNoServiceWords, 400}, FallbackReason::Other},
      {error::InferenceFailed{"request timed out", kNoServiceWords, 500}, FallbackReason::Other},
      {error::TransientRemote{"OpenRouter upstream failed after 3 attempts", 504}, FallbackReason::Timeout},
      {error::TransientRemote{"OpenRouter upstream failed after 3 attempts", 503}, FallbackReason::Other},
      {error::TransientRemote{"x", std::nullopt}, FallbackReason::Other},
      {error::DeadlineExceeded{"m", 1, 2}, FallbackReason::Timeout},
      {error::AccountRejected{"p", "x", 402}, FallbackReason::PaymentRequired},
      {error::AccountRejected{"p", "x", 401}, FallbackReason::AuthRejected},
      {error::MissingProprietaryCredential{"p", "m", "d", ProprietaryCredentialReason::LoginExpired, ""},
       FallbackReason::AuthRejected},
      {error::MissingProprietaryCredential{"p", "m", "d", ProprietaryCredentialReason::EnvVarMissing, "K"},
       FallbackReason::MissingCredential},
      {error::MissingProprietaryCredential{"p", "m", "d", ProprietaryCredentialReason::Unclassified, ""},
       FallbackReason::Other},
      {error::Device{"API returned 429"}, FallbackReason::Other},
  };
  // The message is printed on a mismatch because the loop gives no other hint which entry failed.
  for (const auto& [e, reason] : cases) EXPECT_EQ(classify_fallback_reason(e), reason) << e.message();
}

// The two slots follow opposite rules: the dead lane is written once and then kept, while the
// credential failure is overwritten by each later one that qualifies.
TEST(RouteFailure, SlotsKeepTheFirstDeadLaneAndTheLatestCredentialFailure) {
  std::optional<std::string> lane;
  // A 500 is no credential problem, so the slot stays empty and the next lane can still claim it.
  record_auth_dead_lane(lane, "a", error::InferenceFailed{"API returned 500"});
  EXPECT_FALSE(lane);
  record_auth_dead_lane(lane, "b", error::InferenceFailed{"401 Unauthorized"});
  // Lane "c" fails in the same way as "b" but arrives second, so "b" must stay.
  record_auth_dead_lane(lane, "c", error::InferenceFailed{"401 Unauthorized"});
  EXPECT_EQ(lane, "b");

  std::optional<RouteCredentialFailure> slot;
  // Reused for both calls below, so the flag for an explicitly requested model is the one thing
  // that differs between them.
  const InferenceError env_missing = error::MissingProprietaryCredential{
      "elevenlabs", "elevenlabs/scribe-v1:latest", "set $ELEVENLABS_API_KEY for provider 'elevenlabs'",
      ProprietaryCredentialReason::EnvVarMissing, "ELEVENLABS_API_KEY"};
  record_route_credential_failure(slot, "elevenlabs/scribe-v1:latest", env_missing, false);
  EXPECT_FALSE(slot);  // a model the router picked: nothing to tell
  record_route_credential_failure(slot, "elevenlabs/scribe-v1:latest", env_missing, true);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->message,
            "elevenlabs credential environment variable missing: `ELEVENLABS_API_KEY` for explicitly requested "
            "`elevenlabs/scribe-v1:latest` \u2014 set $ELEVENLABS_API_KEY for provider 'elevenlabs'");
  // The flag is false here and the slot is still replaced: a rejected account is worth telling
  // even for a model the router picked, unlike a missing environment variable. The provider is
  // spelled "TINDLOW" but the message reads "Tindlow".
  record_route_credential_failure(slot, "tindlow/fast", error::AccountRejected{"TINDLOW", "no", 401}, false);
  EXPECT_EQ(slot->message, "Tindlow login expired or was rejected for `tindlow/fast` \u2014 run `gax auth login`");
  // For another provider the login command would be no help, so the message gives the provider and
  // the HTTP status instead.
  record_route_credential_failure(slot, "openai/x", error::AccountRejected{"openai", "no", 403}, false);
  EXPECT_EQ(slot->message, "openai credential was rejected for `openai/x` (HTTP 403)");
  // This error type carries no provider here, so the model reference "tindlow/advisor" is what
  // leads to the login advice.
  record_route_credential_failure(slot, "tindlow/advisor", error::InferenceFailed{"token expired"}, false);
  EXPECT_EQ(slot->message, "Tindlow login expired or was rejected for `tindlow/advisor` \u2014 run `gax auth login`");
  // An unreadable store is told apart from a rejected credential, since the remedy is to unlock it
  // and retry, not to log in again.
  record_route_credential_failure(slot, "x/y", error::InferenceFailed{"keychain lookup failed"}, true);
  EXPECT_EQ(slot->message, "credential store unreadable for `x/y` \u2014 unlock the credential store, then retry");
  // The stored text is the full message with its "inference failed: " prefix.
  // apply_route_failure_context needs that form to recognise the same error when it comes back as
  // the final one.
  EXPECT_EQ(slot->error_text, "inference failed: keychain lookup failed");
}

// A text that leads with advice or a routing note keeps the reply's status beside it.
TEST(RouteFailure, TheRepliesStatusGoesAlongWithTheTextsThatLeadItsError) {
  using S = std::optional<std::uint16_t>;
  // The arguments are the text, the place where the service's words begin, and the reply's status.
  // kNoServiceWords means that the text holds none of the service's words.
  const InferenceError throttled(
      error::InferenceFailed{"Bedrock returned 429 Too Many Requests: ", kNoServiceWords, 429});
  const RouteCredentialFailure f{"Tindlow login is absent", "inference failed: x"};
  EXPECT_EQ(apply_route_failure_context(throttled, f).status(), S(429));
  EXPECT_EQ(apply_route_failure_context(throttled, std::nullopt).status(), S(429));
  EXPECT_EQ(failed_with_lead("classify: ", throttled).status(), S(429));
  // The lead changes the text, but the reason still comes out as RateLimited because the 429
  // travels beside it.
  EXPECT_EQ(classify_fallback_reason(failed_with_lead("classify: ", throttled)), FallbackReason::RateLimited);
  // Here the text is replaced by the long hint about finding a backend, so the 404 would be lost
  // if it were not carried over separately.
  const auto hinted =
      apply_route_failure_context(error::InferenceFailed{"model not found", kNoServiceWords, 404}, std::nullopt);
  EXPECT_TRUE(hinted.message().starts_with("inference failed: no inference backend is available")) << hinted.message();
  EXPECT_EQ(hinted.status(), S(404));
  const auto advised = apply_route_failure_context(
      error::InferenceFailed{"Tindlow chat failed: HTTP 401 Unauthorized: ", kNoServiceWords, 401}, std::nullopt);
  EXPECT_TRUE(advised.message().starts_with("inference failed: your Tindlow session has expired")) << advised.message();
  EXPECT_EQ(advised.status(), S(401));
  // status() does not look into the text, so "API returned 429" in a device error gives nothing.
  EXPECT_EQ(InferenceError(error::Device{"API returned 429"}).status(), S());
  // The 401 held by AccountRejected is not reported through status() either;
  // classify_fallback_reason handles that type on its own.
  EXPECT_EQ(InferenceError(error::AccountRejected{"p", "m", 401}).status(), S());
}

TEST(RouteFailure, FinalErrorsCarryTheRecordedFailureOrAHint) {
  const RouteCredentialFailure f{"Tindlow login is absent", "inference failed: x"};
  // The final message "inference failed: x" equals the note's recorded text, so both tell of one
  // failure. The wording is then "provider detail", and the prefix is not repeated.
  auto same = apply_route_failure_context(error::InferenceFailed{"x"}, f);
  EXPECT_EQ(same.message(), "inference failed: Tindlow login is absent; provider detail: x");
  // The final error differs from the recorded one, so the text says that a fallback failed
  // afterwards. The type stays transient and keeps 503, which code that decides by type or status
  // still needs.
  auto other = apply_route_failure_context(error::TransientRemote{"busy", 503}, f);
  EXPECT_EQ(
      other.message(),
      "transient remote failure after retries (status=Some(503)): Tindlow login is absent; fallback then failed: busy");
  // A device error has no place for the note, so the result becomes an inference failure and the
  // whole device message, prefix included, moves into its text.
  auto device = apply_route_failure_context(error::Device{"gpu"}, f);
  EXPECT_EQ(device.message(), "inference failed: Tindlow login is absent; fallback then failed: device error: gpu");
  // A content refusal and a catalog precondition keep their type even with a note present, since a
  // login hint would hide the real cause.
  auto refused = apply_route_failure_context(error::ContentRefused{"p", "no", {}, {}}, f);
  EXPECT_TRUE(refused.is<error::ContentRefused>());
  EXPECT_TRUE(apply_route_failure_context(error::CatalogPrecondition{"r"}, f).is<error::CatalogPrecondition>());

  // Without a note, a missing model gets advice on how to obtain a backend, and the original
  // message is kept at the end in brackets.
  auto hinted = apply_route_failure_context(error::ModelNotFound{"m"}, std::nullopt);
  EXPECT_EQ(hinted.message(),
            "inference failed: no inference backend is available. To use Tindlow's hosted models, run:\n    gax auth "
            "login\nOr, for a model you name yourself with --model, install a local tool-capable one:\n    gax models "
            "pull qwen/qwen3-4b:q4_k_m\n(underlying error: model not found: m)");
  auto auth = apply_route_failure_context(error::InferenceFailed{"401 unauthorized"}, std::nullopt);
  EXPECT_TRUE(auth.message().starts_with("inference failed: your Tindlow session has expired or was rejected"));
  // With no note and no known remedy the error passes through unchanged.
  auto plain = apply_route_failure_context(error::Device{"gpu"}, std::nullopt);
  EXPECT_EQ(plain.message(), "device error: gpu");
  EXPECT_EQ(tindlow_signed_out_route_failure().message,
            "Tindlow login is absent \u2014 run `gax auth login` before retrying");
}

// An attribution means that the failure is blamed on something other than the model. Such a line
// has no success value and leaves the model's fail count alone.
TEST(RouteFailure, DispatchFailuresAreChargedOrAttributedByCase) {
  OutcomeTracker tracker(clock_at(5));
  // The transient 503 is the one entry without an attribution, so it alone is charged to the
  // model.
  const std::vector<std::pair<InferenceError, std::optional<std::string>>> cases = {
      {error::ModeNotImplemented{"m", "b", "d"}, "capability"},
      {error::AccountRejected{"p", "x", 401}, "account"},
      {from_admission(LocalAdmissionError{"m", LocalLoadVerdict::PendingTeardown, 0, std::nullopt, 0, 0}),
       "resource_blocked"},
      {error::ContentRefused{"p", "no", {}, {}}, "content_refused"},
      {error::ControlledTermination{}, "cancelled"},
      {error::TransientRemote{"x", 503}, std::nullopt},
  };
  for (const auto& [e, attribution] : cases) {
    auto id = tracker.record_start("m", InferenceTask::Generate, "r");
    record_dispatch_failure(tracker, id, e);
    // Draining in each round empties the ledger, so the single expected line belongs to the
    // failure just recorded.
    auto lines = tracker.drain_ledger();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attribution, attribution) << e.message();
    // The success field is filled exactly when there is no attribution, so a reader of the ledger
    // can tell a charged failure from an excused one.
    EXPECT_EQ(lines[0].success.has_value(), !attribution.has_value());
  }
  // All rounds use the same model "m", so the count of 1 also proves that the attributed failures
  // before it added nothing.
  EXPECT_EQ(tracker.profile("m")->fail_count, 1u);  // only the last one counted against the model
}

// Escapes double quotes and nothing else, so a message with a backslash or a line break would give
// invalid JSON. For example, say "hi" becomes say \"hi\".
std::string json_text(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out;
}

// The failures as the back-ends build them, from a reply's body in its service's documented shape.
using Build = std::function<InferenceError(const std::string& message)>;

// Runs the body through the provider's parser and the shared wording instead of writing the text
// by hand, so the mark for the service's message is set by the same functions the tests are about.
InferenceError api_returned_openai(int status, const std::string& body) {
  return reply_failed(status, api_returned(status, provider_error_reply(body, ApiProtocol::OpenAiCompat, {})));
}

// The last attempt's failure, as the back-end ends a retried status.
InferenceError after_retries(int status, const std::string& body) {
  // The single attempt is built first and then repackaged, so the retried error has the same text
  // and mark as the plain one.
  const InferenceError last = api_returned_openai(status, body);
  // Dereferenced without a check, so the status must be one for which reply_failed gives an
  // InferenceFailed, as it does for the 500 and 502 used below.
  const auto& f = *last.get_if<error::InferenceFailed>();
  // The mark has to be copied with the text; without it the service's message would count as the
  // engine's own words.
  return error::TransientRemote{f.text, static_cast<std::uint16_t>(status), f.said_at};
}

// Only the message is escaped; the type goes in as it is and must hold no quotes. openai_body("x",
// "no") gives {"error":{"type":"x","message":"no"}}.
std::string openai_body(std::string_view type, std::string_view message) {
  return R"({"error":{"type":")" + std::string(type) + R"(","message":")" + json_text(message) + R"("}})";
}

// `status`: the reply's, as the back-end carries it beside the text; none for a text of no reply.
InferenceError in_service_shape(std::optional<std::uint16_t> status, std::string lead, std::string code,
                                std::string message) {
  // Skips JSON parsing and fills in the parsed error directly, for protocols whose body format
  // does not matter to these tests.
  gax_http::ServiceError e;
  e.code = std::move(code);
  e.message = std::move(message);
  SaidText text = joined(lead, shown_reply(e));
  // Moving the string out leaves text.said_at untouched, so it can still be read afterwards in the
  // same list.
  return error::InferenceFailed{std::move(text.text), text.said_at, status};
}

// A work context's renewal the token endpoint refused, as gax_auth tells it (the endpoint's
// description marked) and the maker path reports it.
gax_auth::ContextCredentialError renewal_refused(int status, std::string code, std::string message) {
  gax_http::ServiceError e;
  e.code = std::move(code);
  e.message = std::move(message);
  // The lead ends with an opening bracket that is closed after the service's text. The closing
  // bracket therefore lies behind the mark and is not part of the own words.
  const std::string lead = "organization credential renewal returned HTTP " + gax_http::status_text(status) + " (";
  const SaidText shown = shown_reply(e);
  // The mark counts from the start of the whole text, so the lead's length is added. With a lead
  // of 60 characters, a mark at 17 in the shown reply becomes 77.
  return gax_auth::ContextCredentialError{gax_auth::ContextCredentialError::Kind::Renewal, lead + shown.text + ")",
                                          lead.size() + shown.said_at};
}

// The note the engine records for a work context whose credential could not be had.
RouteCredentialFailure context_note(const gax_auth::ContextCredentialError& e) {
  // The note gets its own mark, because it will stand in front of another error's text and may
  // itself quote the token endpoint.
  SaidText said = joined("Work-context credentials unavailable: ", SaidText{e.display(), e.said_at});
  // The second field is the bare display text, which is compared with the final error to see
  // whether both are the same failure.
  return RouteCredentialFailure{std::move(said.text), e.display(), said.said_at};
}

// Each builder makes one kind of error around a message given to it. A neutral message sets the
// expected verdicts, and misleading messages must then give the same ones.
TEST(RouteFailure, VerdictsReadTheStatusAndCodeNeverTheServicesMessage) {
  // The names serve as lookup keys further down as well as labels in failure output.
  std::vector<std::pair<std::string, Build>> builders = {
      {"chat completions 400",
       [](const std::string& m) { return api_returned_openai(400, openai_body("invalid_request_error", m)); }},
      {"502 after its retries",
       [](const std::string& m) { return after_retries(502, openai_body("server_error", m)); }},
      {"OpenRouter 400",
       [](const std::string& m) {
         return openrouter_http_error(400, R"({"error":{"code":400,"message":")" + json_text(m) + R"("}})",
                                      "openrouter/x", {});
       }},
      {"no code, message alone",
       [](const std::string& m) { return api_returned_openai(400, R"({"error":")" + json_text(m) + R"("})"); }},
  };
  // The other back-ends' texts: their own words, then the service's code and message.
  for (const auto& [status, lead, code] : std::vector<std::tuple<std::uint16_t, std::string, std::string>>{
           {400, "Bedrock returned 400 Bad Request: ", "ValidationException"},
           {403, "Bedrock returned 403 Forbidden: ", "AccessDeniedException"},
           {400, "Tindlow chat failed: HTTP 400 Bad Request: ", "invalid_request_error"},
           {400, "openai-codex request failed: HTTP 400 Bad Request: ", "invalid_request_error"},
           {429, "Tindlow org lookup failed: HTTP 429 Too Many Requests: ", "rate_limited"},
       })
    builders.emplace_back(
        lead, [status, lead, code](const std::string& m) { return in_service_shape(status, lead, code, m); });
  // A work context's refused renewal, as the maker path reports it and as the final error leads
  // with the engine's note of it.
  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{
           {400, "invalid_request"}, {401, "invalid_client"}, {503, "temporarily_unavailable"}}) {
    const std::string name = "work-context renewal " + std::to_string(status) + " " + code;
    // Status and code are captured by value because the builder runs after the loop, when the list
    // they come from is gone.
    builders.emplace_back(name, [status, code](const std::string& m) {
      return maker_context_error("tindlow/m", renewal_refused(status, code, m));
    });
    // The service's words now sit in the leading note, with the engine's text of a different
    // failure behind them. That is harder than a message at the end, since cutting off a tail is
    // not enough if the tail has words of its own.
    builders.emplace_back(name + ", the final error's note", [status, code](const std::string& m) {
      return apply_route_failure_context(api_returned_openai(500, openai_body("server_error", "down")),
                                         context_note(renewal_refused(status, code, m)));
    });
  }
  // There is no check for an unknown name, so the key must match exactly, including the colon and
  // trailing space of those made from a lead.
  const auto build = [&](std::string_view name) {
    return std::find_if(builders.begin(), builders.end(), [&](const auto& b) { return b.first == name; })->second;
  };
  // Holds none of the phrases or numbers the classifiers look for, so its verdicts come from the
  // status and the code.
  const std::string neutral = "The request is invalid.";
  // Each of these would change a verdict if it were read. Some hide the trap inside something
  // harmless, such as 130503, which ends in 503.
  const std::vector<std::string> messages = {
      "upstream answered 401 Unauthorized",
      "503",
      "your messages resulted in 130503 tokens",
      "unauthorized",
      "403 forbidden",
      "token expired",
      "The upload token expired",
      "rate limit",
      "too many requests",
      "timed out",
      "deadline exceeded",
      "invalid_grant",
      "authentication required; no api key; org lookup failed HTTP 401; connection reset; no credential",
      "API returned 429: RESOURCE_EXHAUSTED status=Some(429)",
  };
  // The name build here hides the lookup function of the same name until the loop ends.
  for (const auto& [name, build] : builders) {
    const Verdicts expected = verdicts_of(build(neutral));
    for (const auto& m : messages) {
      const InferenceError e = build(m);
      // Guards against a hollow success: if the message were dropped from the text, the verdicts
      // would match without proving anything.
      EXPECT_NE(e.message().find(m), std::string::npos) << name << ": " << e.message();  // still shown
      EXPECT_EQ(verdicts_of(e), expected) << name << ": " << e.message();
    }
  }

  // The status and the code keep their verdicts.
  Verdicts caller;
  // Fields not set here keep their defaults, so the comparison also checks that no lane is marked
  // dead and no advice is given.
  caller.outcome = FailureClass::CallerError;
  caller.quality = 0.5;
  caller.breaker = 2;
  EXPECT_EQ(verdicts_of(build("chat completions 400")(neutral)), caller);
  Verdicts transient;
  transient.outcome = FailureClass::Infrastructure;
  transient.quality = 0.5;
  transient.breaker = 1;
  // The plain 400 above is not promoted while the retried 502 is, which separates a request at
  // fault from a service at fault.
  transient.promoted = true;
  EXPECT_EQ(verdicts_of(build("502 after its retries")(neutral)), transient);
  Verdicts refused;
  refused.dead_lane = true;
  // The text names `a`, the model verdicts_of uses, and not the provider in the error.
  refused.credential_failure = "credential expired or was rejected for `a` \u2014 repair its provider login";
  refused.session_advice = true;
  refused.outcome = FailureClass::Infrastructure;
  refused.quality = 0.5;
  // Its status: a refused credential, and a client error on the breaker, as any protocol's 403.
  refused.reason = FallbackReason::AuthRejected;
  refused.breaker = 2;
  EXPECT_EQ(verdicts_of(build("Bedrock returned 403 Forbidden: ")(neutral)), refused);
  EXPECT_EQ(classify_fallback_reason(build("Tindlow org lookup failed: HTTP 429 Too Many Requests: ")(neutral)),
            FallbackReason::RateLimited);
  EXPECT_EQ(verdicts_of(api_returned_openai(429, openai_body("rate_limit_error", neutral))).reason,
            FallbackReason::RateLimited);
  EXPECT_EQ(verdicts_of(api_returned_openai(504, openai_body("timeout", neutral))).reason, FallbackReason::Timeout);
  // A Google quota's status names the rate limit, whatever the message says.
  EXPECT_EQ(
      classify_failure(in_service_shape(400, "API returned 400 Bad Request: ", "RESOURCE_EXHAUSTED", "x").own_words()),
      FailureClass::RateLimit);
  // No status at all is given, so the code "invalid_grant" decides alone. The same words in the
  // message list above have no effect, because there they stand behind the mark.
  const Verdicts grant = verdicts_of(in_service_shape(std::nullopt, "refresh failed: ", "invalid_grant", neutral));
  EXPECT_TRUE(grant.dead_lane);
  EXPECT_EQ(grant.reason, FallbackReason::AuthRejected);
  // A renewal's status still counts: a 401 of the token endpoint is a refused credential.
  EXPECT_FALSE(verdicts_of(build("work-context renewal 400 invalid_request")(neutral)).dead_lane);
  // Compare the 400 just above: same path and same message, and only the status and code make this
  // one a dead lane.
  const Verdicts renewal_401 = verdicts_of(build("work-context renewal 401 invalid_client")(neutral));
  EXPECT_TRUE(renewal_401.dead_lane);
  EXPECT_EQ(renewal_401.credential_failure,
            "credential expired or was rejected for `a` \u2014 repair its provider login");
}

// Request and item ids are arbitrary, so digits or words inside them must not be read as a status.
TEST(RouteFailure, IdBearingErrorsClassifyAsBefore) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // The id lies in the service's message, and the verdicts must equal those of any other retried
  // server error.
  const InferenceError server =
      after_retries(500, openai_body("api_error", "Internal server error (Please include the request ID req_" + hex +
                                                      " in your message.)"));
  Verdicts infrastructure;
  infrastructure.outcome = FailureClass::Infrastructure;
  infrastructure.quality = 0.5;
  infrastructure.breaker = 1;
  infrastructure.promoted = true;
  EXPECT_EQ(verdicts_of(server), infrastructure) << server.message();

  Verdicts caller;
  caller.outcome = FailureClass::CallerError;
  caller.quality = 0.5;
  caller.breaker = 2;
  // The ids hold "0503" and "401unauthorized", and the token count 130503 ends in 503. All of them
  // must still come out as a caller's mistake. The last body also has a code beside its type and
  // is written out because openai_body has no place for one.
  for (const std::string& body :
       {openai_body("invalid_request_error", "Item with id 'rs_0503" + hex + "' not found."),
        openai_body("invalid_request_error", "Previous response with id 'resp_401unauthorized" + hex + "' not found."),
        std::string(R"({"error":{"type":"invalid_request_error","code":"context_length_exceeded","message":"This )"
                    R"(model's maximum context length is 128000 tokens. However, your messages resulted in 130503 )"
                    R"(tokens. Please reduce the length of the messages."}})")}) {
    const InferenceError e = api_returned_openai(400, body);
    EXPECT_EQ(verdicts_of(e), caller) << e.message();
  }
}

// The opposite case to the marked errors: without a mark the whole text is the engine's own, so
// phrases are still allowed to decide. Ignoring phrases altogether would break these.
TEST(RouteFailure, TextsWithoutAServicesMessageKeepTheirPhraseVerdicts) {
  const Verdicts timed_out =
      verdicts_of(error::InferenceFailed{"provider request timed out after 300s (no caller "
                                         "deadline armed)"});
  EXPECT_EQ(timed_out.reason, FallbackReason::Timeout);
  EXPECT_EQ(timed_out.outcome, FailureClass::Infrastructure);
  EXPECT_TRUE(timed_out.promoted);
  const Verdicts no_key = verdicts_of(error::InferenceFailed{"no api key configured for openai/x"});
  EXPECT_EQ(no_key.reason, FallbackReason::MissingCredential);
  const Verdicts auth = verdicts_of(error::InferenceFailed{"authentication required"});
  EXPECT_TRUE(auth.dead_lane);
  EXPECT_TRUE(auth.session_advice);
  EXPECT_EQ(auth.reason, FallbackReason::AuthRejected);
  EXPECT_EQ(auth.credential_failure, "credential expired or was rejected for `a` \u2014 repair its provider login");
  // The number matters: the table above gives Other for "org lookup failed" with no status behind
  // it.
  const Verdicts lookup = verdicts_of(error::InferenceFailed{"Tindlow org lookup failed: HTTP 401 Unauthorized"});
  EXPECT_TRUE(lookup.dead_lane);
  EXPECT_EQ(lookup.reason, FallbackReason::AuthRejected);
  // The hint follows from the engine's own error type, not from the words "model not found", which
  // the service's 404 below also uses.
  EXPECT_TRUE(verdicts_of(error::ModelNotFound{"m"}).no_backend_hint);
  // A service that says so is not the engine finding no model.
  EXPECT_FALSE(verdicts_of(api_returned_openai(404, openai_body("not_found", "model not found"))).no_backend_hint);
}

TEST(RouteFailure, TheFinalErrorKeepsTheMarkBehindItsAdvice) {
  // The message is chosen to look like a credential failure, so a lost mark would change how the
  // error is classified.
  const InferenceError e =
      api_returned_openai(400, openai_body("invalid_request_error", "upstream answered 401 Unauthorized"));
  // The recorded text "other" does not match the error's message, which selects the "fallback then
  // failed" wording.
  const RouteCredentialFailure f{"Tindlow login is absent", "other"};
  const InferenceError composed = apply_route_failure_context(e, f);
  EXPECT_EQ(composed.message(),
            "inference failed: Tindlow login is absent; fallback then failed: API returned 400 Bad Request: "
            "invalid_request_error: upstream answered 401 Unauthorized");
  // Equal to the full message up to the service's sentence. The advice in front moved the mark by
  // its own length; an unmoved mark would cut the text in the middle of the advice.
  EXPECT_EQ(composed.own_words(),
            "inference failed: Tindlow login is absent; fallback then failed: API returned 400 Bad Request: "
            "invalid_request_error: ");
  // The transient type is rebuilt on another path than the plain failure, so its mark is checked
  // separately.
  const InferenceError transient = apply_route_failure_context(after_retries(502, openai_body("x", "timed out")), f);
  EXPECT_FALSE(transient.own_words().ends_with("timed out"));
  // The engine's own error has no service message, so the own words run to the very end, original
  // error included.
  const InferenceError missing =
      apply_route_failure_context(error::ModelNotFound{"m"}, RouteCredentialFailure{"Tindlow login is absent", "x"});
  EXPECT_TRUE(missing.own_words().ends_with("(underlying error: model not found: m)"));
}

// True comes only when the first value is set and both names equal it. With none set, two equal
// names are not enough, and in the second case the differing "b" alone makes it false.
TEST(RouteFailure, LastResortReport) {
  EXPECT_FALSE(report_local_last_resort_served(std::nullopt, "m", "m"));
  EXPECT_FALSE(report_local_last_resort_served(std::string("a"), "b", "a"));
  EXPECT_TRUE(report_local_last_resort_served(std::string("a"), "a", "a"));
}

}  // namespace
}  // namespace gax_inference
