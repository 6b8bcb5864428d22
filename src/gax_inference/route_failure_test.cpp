#include "gax_inference/internal/route_failure.hpp"

#include <gtest/gtest.h>

#include "gax_inference/internal/test_support.hpp"

#include "gax_inference/internal/outcome.hpp"

namespace gax_inference {
namespace {

TEST(RouteFailure, ParsesTheApiReturnedStatus) {
  EXPECT_EQ(parse_api_returned_status("x API returned 503: busy"), 503);
  EXPECT_EQ(parse_api_returned_status("api RETURNED 5034: busy"), 503);
  EXPECT_EQ(parse_api_returned_status("API returned : busy"), std::nullopt);
  EXPECT_EQ(parse_api_returned_status("returned 503"), std::nullopt);
  // The back-end's texts: the status with its reason, then the provider's own code and message.
  EXPECT_EQ(parse_api_returned_status("inference failed: API returned 400 Bad Request: invalid_request_error "
                                      "(context_length_exceeded): This model's maximum context length is 8192 tokens."),
            400);
  EXPECT_EQ(parse_api_returned_status("API returned 503 Service Unavailable: a reply of 429 bytes"), 503);
}

TEST(RouteFailure, AuthRejectionMessages) {
  EXPECT_TRUE(is_auth_rejection_message("org lookup failed"));
  EXPECT_TRUE(is_auth_rejection_message("HTTP 403 Forbidden"));
  EXPECT_FALSE(is_auth_rejection_message("HTTP 401"));
  EXPECT_TRUE(is_auth_rejection_message("401 Unauthorized"));
  EXPECT_TRUE(is_auth_rejection_message("Token Expired"));
}

TEST(RouteFailure, ClassifiesFallbackReasons) {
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
  for (const auto& [e, reason] : cases) EXPECT_EQ(classify_fallback_reason(e), reason) << e.message();
}

TEST(RouteFailure, SlotsKeepTheFirstDeadLaneAndTheLatestCredentialFailure) {
  std::optional<std::string> lane;
  record_auth_dead_lane(lane, "a", error::InferenceFailed{"API returned 500"});
  EXPECT_FALSE(lane);
  record_auth_dead_lane(lane, "b", error::InferenceFailed{"401 Unauthorized"});
  record_auth_dead_lane(lane, "c", error::InferenceFailed{"401 Unauthorized"});
  EXPECT_EQ(lane, "b");

  std::optional<RouteCredentialFailure> slot;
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
  record_route_credential_failure(slot, "tindlow/fast", error::AccountRejected{"TINDLOW", "no", 401}, false);
  EXPECT_EQ(slot->message, "Tindlow login expired or was rejected for `tindlow/fast` \u2014 run `gax auth login`");
  record_route_credential_failure(slot, "openai/x", error::AccountRejected{"openai", "no", 403}, false);
  EXPECT_EQ(slot->message, "openai credential was rejected for `openai/x` (HTTP 403)");
  record_route_credential_failure(slot, "tindlow/advisor", error::InferenceFailed{"token expired"}, false);
  EXPECT_EQ(slot->message, "Tindlow login expired or was rejected for `tindlow/advisor` \u2014 run `gax auth login`");
  record_route_credential_failure(slot, "x/y", error::InferenceFailed{"keychain lookup failed"}, true);
  EXPECT_EQ(slot->message, "credential store unreadable for `x/y` \u2014 unlock the credential store, then retry");
  EXPECT_EQ(slot->error_text, "inference failed: keychain lookup failed");
}

TEST(RouteFailure, FinalErrorsCarryTheRecordedFailureOrAHint) {
  const RouteCredentialFailure f{"Tindlow login is absent", "inference failed: x"};
  auto same = apply_route_failure_context(error::InferenceFailed{"x"}, f);
  EXPECT_EQ(same.message(), "inference failed: Tindlow login is absent; provider detail: x");
  auto other = apply_route_failure_context(error::TransientRemote{"busy", 503}, f);
  EXPECT_EQ(
      other.message(),
      "transient remote failure after retries (status=Some(503)): Tindlow login is absent; fallback then failed: busy");
  auto device = apply_route_failure_context(error::Device{"gpu"}, f);
  EXPECT_EQ(device.message(), "inference failed: Tindlow login is absent; fallback then failed: device error: gpu");
  auto refused = apply_route_failure_context(error::ContentRefused{"p", "no", {}, {}}, f);
  EXPECT_TRUE(refused.is<error::ContentRefused>());
  EXPECT_TRUE(apply_route_failure_context(error::CatalogPrecondition{"r"}, f).is<error::CatalogPrecondition>());

  auto hinted = apply_route_failure_context(error::ModelNotFound{"m"}, std::nullopt);
  EXPECT_EQ(hinted.message(),
            "inference failed: no inference backend is available. To use Tindlow's hosted models, run:\n    gax auth "
            "login\nOr, for a model you name yourself with --model, install a local tool-capable one:\n    gax models "
            "pull qwen/qwen3-4b:q4_k_m\n(underlying error: model not found: m)");
  auto auth = apply_route_failure_context(error::InferenceFailed{"401 unauthorized"}, std::nullopt);
  EXPECT_TRUE(auth.message().starts_with("inference failed: your Tindlow session has expired or was rejected"));
  auto plain = apply_route_failure_context(error::Device{"gpu"}, std::nullopt);
  EXPECT_EQ(plain.message(), "device error: gpu");
  EXPECT_EQ(tindlow_signed_out_route_failure().message,
            "Tindlow login is absent \u2014 run `gax auth login` before retrying");
}

TEST(RouteFailure, DispatchFailuresAreChargedOrAttributedByCase) {
  OutcomeTracker tracker(clock_at(5));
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
    auto lines = tracker.drain_ledger();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attribution, attribution) << e.message();
    EXPECT_EQ(lines[0].success.has_value(), !attribution.has_value());
  }
  EXPECT_EQ(tracker.profile("m")->fail_count, 1u);  // only the last one counted against the model
}

TEST(RouteFailure, LastResortReport) {
  EXPECT_FALSE(report_local_last_resort_served(std::nullopt, "m", "m"));
  EXPECT_FALSE(report_local_last_resort_served(std::string("a"), "b", "a"));
  EXPECT_TRUE(report_local_last_resort_served(std::string("a"), "a", "a"));
}

}  // namespace
}  // namespace gax_inference
