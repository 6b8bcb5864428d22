#include "gax_inference_types/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gax_inference_types {
namespace {

TEST(InferenceError, DisplayTexts) {
  const std::vector<std::pair<InferenceError, std::string>> cases = {
      {error::ModelNotFound{"m"}, "model not found: m"},
      {error::NoEligibleModel{"x"}, "no eligible model remains after required exclusions: x"},
      {error::DownloadFailed{"d"}, "model download failed: d"},
      {error::InferenceFailed{"bad params: y"}, "inference failed: bad params: y"},
      {error::ClassifyReply{"say \"a\"\nor\tb\x01\\", "names none of the labels"},
       "classify: the model's reply \"say \\\"a\\\"\\nor\\tb\\u{1}\\\\\" names none of the labels"},
      {error::InvalidLabels{"empty"}, "classify: invalid labels: empty"},
      {error::CatalogPrecondition{"rev"}, "catalog precondition mismatch: rev"},
      {error::ControlledTermination{}, "controlled inference termination confirmed"},
      {error::ModelManagement{{"model busy"}}, "model busy"},
      {error::TransientRemote{"boom", std::nullopt}, "transient remote failure after retries (status=None): boom"},
      {error::TransientRemote{"boom", 429}, "transient remote failure after retries (status=Some(429)): boom"},
      {error::DeadlineExceeded{"m1", 5000, 5012},
       "deadline exceeded: the caller's 5000 ms infer deadline elapsed after 5012 ms; last attempt: m1"},
      {error::ModeNotImplemented{"video-content-block", "anthropic", "no video"},
       "mode video-content-block not implemented on backend anthropic: no video"},
      {error::AccountRejected{"openai", "denied", 403}, "openai account rejected the request (HTTP 403): denied"},
      {error::RemoteFailed{"openai", "openai/x", {"OPENAI_API_KEY"}, "no keys"}, "inference failed: no keys"},
      {error::MissingProprietaryCredential{"tindlow", "tindlow/fast", "no account is signed in",
                                           ProprietaryCredentialReason::SignedOut, ""},
       "no credential for proprietary provider 'tindlow' (model tindlow/fast): no account is signed in"},
      {error::AccountNoWorkspace{"tindlow", "create one"}, "tindlow account has no workspace yet: create one"},
      {error::ContentRefused{"anthropic", "no", std::nullopt, std::nullopt},
       "anthropic refused this request on content grounds: no"},
      {error::ContentRefused{"anthropic", "no", "policy", "c1"},
       "anthropic refused this request on content grounds (type=policy, code=c1): no"},
      {error::ContentRefused{"anthropic", "no", "policy", std::nullopt},
       "anthropic refused this request on content grounds (type=policy): no"},
      {error::ContentRefused{"anthropic", "no", std::nullopt, "c1"},
       "anthropic refused this request on content grounds (code=c1): no"},
      {error::GatewayUnconfigured{"tindlow", "openrouter/", "none", 404},
       "tindlow gateway has no upstream configured for 'openrouter/' (HTTP 404): none"},
      {error::Tokenization{"t"}, "tokenization error: t"},
      {error::Device{"cuda"}, "device error: cuda"},
      {error::Io{"No space left on device (os error 28)"}, "io error: No space left on device (os error 28)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(InferenceError, AdmissionRefusalsGetTheirPreparedMessages) {
  LocalAdmissionError refusal{
      "qwen/qwen3-8b:q4_k_m", LocalLoadVerdict::ExceedsConfiguredCeiling, 5200, 3000, 4096, 2048};
  const InferenceError e = from_admission(refusal);
  EXPECT_EQ(e.message(),
            "This model needs about 5200 MB for this request, beyond the configured 4096 MB local-model allocation. "
            "Increase the allocation or choose a smaller model.");
  ASSERT_TRUE(e.is<error::LocalAdmission>());
  EXPECT_EQ(e.get_if<error::LocalAdmission>()->error, refusal);  // the refusal is kept whole

  refusal.verdict = LocalLoadVerdict::InsufficientLiveMemory;
  EXPECT_EQ(from_admission(refusal).message(),
            "Not enough memory is free to start this model while preserving GAX's 2048 MB emergency reserve. Close "
            "memory-heavy apps or choose a smaller model.");
  refusal.verdict = LocalLoadVerdict::Allowed;
  EXPECT_EQ(from_admission(refusal).message(),
            "local model 'qwen/qwen3-8b:q4_k_m' blocked by Allowed: needs 5200 MB incremental, 3000 MB live available");
  refusal.live_available_mb.reset();
  EXPECT_EQ(
      from_admission(refusal).message(),
      "local model 'qwen/qwen3-8b:q4_k_m' blocked by Allowed: needs 5200 MB incremental, unknown MB live available");
  for (auto v : {LocalLoadVerdict::LiveMemoryUnknown, LocalLoadVerdict::DisabledByPolicy,
                 LocalLoadVerdict::ModelMaintenance, LocalLoadVerdict::PendingTeardown}) {
    refusal.verdict = v;
    EXPECT_FALSE(from_admission(refusal).message().empty());
  }
  refusal.verdict = LocalLoadVerdict::PendingTeardown;
  EXPECT_EQ(from_admission(refusal).message(),
            "GAX is still confirming that the previous local model process exited. Wait for teardown to finish, then "
            "retry.");
}

// The part of a display text before the service's message: the case's own words, its status and
// the service's code; the whole text when the case holds no service's message.
TEST(InferenceError, OwnWordsEndWhereTheServicesMessageBegins) {
  const std::string said = "API returned 400 Bad Request: invalid_request_error: upstream answered 401 Unauthorized";
  const std::size_t at = said.find("upstream");
  const std::vector<std::pair<InferenceError, std::string>> cases = {
      {error::InferenceFailed{said, at}, "inference failed: API returned 400 Bad Request: invalid_request_error: "},
      {error::InferenceFailed{said}, "inference failed: " + said},
      {error::InferenceFailed{"short", 99}, "inference failed: short"},
      {error::TransientRemote{said, 502, at},
       "transient remote failure after retries (status=Some(502)): API returned 400 Bad Request: "
       "invalid_request_error: "},
      {error::MissingProprietaryCredential{"tindlow", "", "HTTP 401. Sign in again. token expired",
                                           ProprietaryCredentialReason::LoginExpired, "", 25},
       "no credential for proprietary provider 'tindlow' (model ): HTTP 401. Sign in again. "},
      {error::ContentRefused{"anthropic", "timed out", "policy", std::nullopt},
       "anthropic refused this request on content grounds (type=policy): "},
      {error::GatewayUnconfigured{"tindlow", "tindlow/", "401 Unauthorized", 503},
       "tindlow gateway has no upstream configured for 'tindlow/' (HTTP 503): "},
      {error::GatewayUnconfigured{"tindlow", "tindlow/", "", 503},
       "tindlow gateway has no upstream configured for 'tindlow/' (HTTP 503): "},
      {error::AccountRejected{"openai", "denied", 403}, "openai account rejected the request (HTTP 403): denied"},
      {error::Device{"timed out"}, "device error: timed out"},
  };
  for (const auto& [e, own] : cases) {
    EXPECT_EQ(e.own_words(), own) << e.message();
    EXPECT_TRUE(e.message().starts_with(e.own_words()));
    EXPECT_EQ(std::min(e.said_at(), e.message().size()), own.size()) << e.message();
  }
}

TEST(InferenceError, ALeadKeepsTheMark) {
  const InferenceError inner = error::InferenceFailed{"API returned 400 Bad Request: x: rate limit", 33};
  const InferenceError led = failed_with_lead("classify: ", inner);
  EXPECT_EQ(led.message(), "inference failed: classify: inference failed: API returned 400 Bad Request: x: rate limit");
  EXPECT_EQ(led.own_words(), "inference failed: classify: inference failed: API returned 400 Bad Request: x: ");
  EXPECT_EQ(failed_with_lead("c: ", error::Device{"timed out"}).own_words(),
            "inference failed: c: device error: timed out");

  const SaidText t = joined("a ", SaidText{"b: said", 3}, ")");
  EXPECT_EQ(t.text, "a b: said)");
  EXPECT_EQ(t.said_at, 5u);
  EXPECT_EQ(joined("a ", SaidText{"b"}).said_at, kNoServiceWords);
}

}  // namespace
}  // namespace gax_inference_types
