/*
 * Checks how a failed remote call becomes an error text, a retry decision or a log warning, mostly
 * by running tables of inputs against exact expected values. Texts go through error_chain, which
 * joins, redacts and shortens; transport_attempt_error adds a label and a retryable flag.
 * Deadlines start in a RemoteDeadlineCell, armed with a length and a start time, whose current
 * value the retry gate reads. Time comes from a ManualClock that the tests move by hand, so limits
 * are met to the millisecond without sleeping. Tests share no state, and stateful objects are
 * built anew for each table row.
 */
#include "gax_inference/engine/remote_failure.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_http/client.hpp"
#include "gax_testing/log_capture.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_inference {
namespace remote_failure_test {

TEST(ErrorChain, SourcesAreJoinedOnceAndCappedAtEight) {
  // Ten sources are two more than the limit. The leading text does not count towards the eight, so
  // "top" and s1 to s8 are shown and a single "..." stands for s9 and s10. The strings live in
  // owned because sources holds only views into them.
  const std::vector<std::string> owned = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"};
  std::vector<std::string_view> sources(owned.begin(), owned.end());
  EXPECT_EQ(error_chain("top", sources), "top: s1: s2: s3: s4: s5: s6: s7: s8: ...");
  // A wrapper that already ends with its source's text does not repeat it.
  const std::vector<std::string_view> wrapped = {"connection reset", "os error 104"};
  // The first source is skipped because the text already ends with it; the second is new and is
  // appended.
  EXPECT_EQ(error_chain("send failed: connection reset", wrapped), "send failed: connection reset: os error 104");
  EXPECT_EQ(error_chain("plain"), "plain");
}

TEST(ErrorChain, CredentialsAreRedacted) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The rows fix where a secret starts and ends. User info runs to the last "@" before the host,
  // so "u:p@q@host" loses "u:p@q" whole. A parameter name matches in either letter case but must
  // match completely, so "keyring" is left alone. Its value stops at "&", a blank or ")". A name
  // also counts at the very start of the text, and a bare "key" without "=" is unchanged.
  const std::vector<Case> cases = {
      {"proxy http://ada:pw@proxy.example:8080/x failed", "proxy http://REDACTED@proxy.example:8080/x failed"},
      {"to https://u:p@q@host/path?x=1", "to https://REDACTED@host/path?x=1"},
      {"https://host/path?key=abc&other=1 failed", "https://host/path?key=REDACTED&other=1 failed"},
      {"https://host/?a=1&API_KEY=zz)", "https://host/?a=1&API_KEY=REDACTED)"},
      {"Token=abc rest", "Token=REDACTED rest"},
      {"sent token=abc", "sent token=abc"},  // after a blank: not a query position
      {"https://h/?signature=s1&sig=s2", "https://h/?signature=REDACTED&sig=REDACTED"},
      {"https://h/?access_token=t&password=p&secret=q",
       "https://h/?access_token=REDACTED&password=REDACTED&secret=REDACTED"},
      {"https://h/?keyring=1", "https://h/?keyring=1"},
      {"key", "key"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_chain(c.in), c.want) << c.in;
}

TEST(ErrorChain, LongTextsAreCutAtACharacterBoundary) {
  // The text is 511 + 2 + 87 = 600 bytes and the limit is 512. A plain cut would keep the first
  // byte of the two-byte character and leave invalid UTF-8, so the cut moves back to 511. The mark
  // is added on top of the limit.
  std::string text(511, 'a');
  text += "\xC3\xA9";  // bytes 511 and 512: the cut falls inside it
  text += std::string(87, 'b');
  const auto out = error_chain(text);
  EXPECT_EQ(out, std::string(511, 'a') + "... (truncated)");
  // Exactly 512 bytes is still within the limit, so no mark is added.
  EXPECT_EQ(error_chain(std::string(512, 'c')), std::string(512, 'c'));
}

TEST(RequestError, LabelsChainAndDegradation) {
  // The note is passed in for every row, so the suffix column shows that the error kind decides
  // whether it appears: of these kinds only connect carries it.
  const std::optional<std::string> degraded = "the OS certificate store failed to load (x)";
  struct Case {
    gax_http::ErrorKind kind;
    bool after_headers;
    bool retryable;
    bool suffix;
  };
  // Having received headers does not settle the matter of a retry: transfer and body_too_large
  // both have after_headers set, yet only transfer is retryable.
  const std::vector<Case> cases = {
      {gax_http::ErrorKind::connect, false, true, true},
      {gax_http::ErrorKind::timeout, false, true, false},
      {gax_http::ErrorKind::transfer, true, true, false},
      {gax_http::ErrorKind::bad_url, false, false, false},
      {gax_http::ErrorKind::redirect_refused, false, false, false},
      {gax_http::ErrorKind::body_too_large, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The URL carries a password and a token, so both redaction rules are checked on this path
    // too.
    const gax_http::Error e{c.kind, c.after_headers, "failed at https://u:p@host/x?token=t"};
    const auto f = transport_attempt_error("HTTP error", e, degraded);
    EXPECT_EQ(f.retryable, c.retryable);
    const auto* failed = f.error.get_if<error::InferenceFailed>();
    ASSERT_NE(failed, nullptr);
    const std::string base = "HTTP error: failed at https://REDACTED@host/x?token=REDACTED";
    EXPECT_EQ(failed->text, c.suffix ? base + " [" + *degraded + "]" : base);
  }
  // request_error gives the InferenceError directly, with no retryable flag. message() puts
  // "inference failed: " before the stored text, which is why the prefix shows here but not in
  // failed->text above.
  const gax_http::Error refused{gax_http::ErrorKind::connect, false, "refused"};
  EXPECT_EQ(request_error("openai-codex HTTP error", refused).message(),
            "inference failed: openai-codex HTTP error: refused");
}

TEST(PhaseCut, WithoutADeadlineRetryableWithOneTerminal) {
  // The alternative held by the result carries the decision: an AttemptFailure may be retried. The
  // text says 300s although 301'000 ms are passed in, so that figure is not the elapsed time.
  auto cut = phase_cut_error(std::nullopt, std::chrono::milliseconds(301'000), "provider request");
  const auto* failure = std::get_if<AttemptFailure>(&cut);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->retryable);
  EXPECT_EQ(failure->error.message(),
            "inference failed: provider request timed out after 300s (no caller deadline armed)");

  // With a deadline the result is an InferenceError, which ends the call. The elapsed time is
  // reported as given, 9'150 ms, and is not capped at the deadline's 9'000 ms.
  const RemoteDeadline d{9'000, {}};
  // Assigning to cut destroys the AttemptFailure that failure points to, so failure must not be
  // used from here on.
  cut = phase_cut_error(d, std::chrono::milliseconds(9'150), "response body read");
  const auto* terminal = std::get_if<InferenceError>(&cut);
  ASSERT_NE(terminal, nullptr);
  const auto* exceeded = terminal->get_if<error::DeadlineExceeded>();
  ASSERT_NE(exceeded, nullptr);
  EXPECT_EQ(exceeded->last_attempt, "response body read was still in flight when the deadline elapsed");
  EXPECT_EQ(exceeded->deadline_ms, 9'000u);
  EXPECT_EQ(exceeded->elapsed_ms, 9'150u);
}

TEST(DeadlineGate, ARetryNeedsItsBackoffAndFiveSecondsToSpare) {
  gax_testing::ManualClock clock;
  struct Case {
    std::uint64_t left_ms;
    std::uint64_t backoff_ms;
    bool allowed;
  };
  // The comparison is strict: the time left must exceed the backoff plus 5'000 ms. For a backoff
  // of 3'000 the sum is 8'000, so 8'001 passes and 8'000 does not; for 6'000 the sum is 11'000 and
  // 11'001 passes.
  const std::vector<Case> cases = {
      {8'001, 3'000, true}, {8'000, 3'000, false}, {7'000, 3'000, false}, {11'001, 6'000, true}, {0, 3'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_ms);
    RemoteDeadlineCell cell;
    // Arming in the past leaves the wanted remainder: for 7'000 ms left, the start lies 13'000 ms
    // back. A left_ms above 20'000 would wrap the unsigned subtraction.
    cell.arm(20'000, clock.monotonic_now() - std::chrono::milliseconds(20'000 - c.left_ms));
    auto refused = deadline_permits_retry(cell.current(), std::chrono::milliseconds(c.backoff_ms), clock);
    EXPECT_EQ(!refused.has_value(), c.allowed);
    if (refused) {
      const auto* exceeded = refused->get_if<error::DeadlineExceeded>();
      ASSERT_NE(exceeded, nullptr);
      EXPECT_EQ(exceeded->last_attempt, "remaining deadline cannot fit another retry attempt");
      EXPECT_EQ(exceeded->deadline_ms, 20'000u);
      EXPECT_EQ(exceeded->elapsed_ms, 20'000u - c.left_ms);
    }
  }
  // Without a deadline there is nothing to run out of, so the retry is permitted whatever its
  // backoff.
  EXPECT_FALSE(deadline_permits_retry(std::nullopt, std::chrono::seconds(6), clock).has_value());
}

TEST(RemoteDeadlineCell, ArmedDisarmedAndRemaining) {
  gax_testing::ManualClock clock;
  // current() is empty both before the first arm and after disarm, so one check covers both.
  RemoteDeadlineCell cell;
  EXPECT_FALSE(cell.current().has_value());
  cell.arm(1'500, clock.monotonic_now());
  ASSERT_TRUE(cell.current().has_value());
  EXPECT_EQ(cell.current()->remaining(clock), std::chrono::milliseconds(1'500));
  clock.advance(std::chrono::milliseconds(1'000));
  EXPECT_EQ(cell.current()->remaining(clock), std::chrono::milliseconds(500));
  // Now 3'000 ms have passed against a deadline of 1'500. The remainder stops at zero instead of
  // going to -1'500.
  clock.advance(std::chrono::milliseconds(2'000));
  EXPECT_EQ(cell.current()->remaining(clock), std::chrono::milliseconds(0));
  cell.disarm();
  EXPECT_FALSE(cell.current().has_value());
}

TEST(RemoteProviderName, OneNamePerWireProtocol) {
  // The mapping cannot be reversed, since OpenAiCompat and OpenAiResponses both give "openai". The
  // loop checks only the protocols listed, so a new one needs its own row.
  const std::pair<ApiProtocol, std::string_view> table[] = {
      {ApiProtocol::OpenAiCompat, "openai"},    {ApiProtocol::OpenRouter, "openrouter"},
      {ApiProtocol::OpenAiResponses, "openai"}, {ApiProtocol::Anthropic, "anthropic"},
      {ApiProtocol::Google, "gcp.gemini"},      {ApiProtocol::AzureOpenAi, "azure.ai.openai"},
      {ApiProtocol::VertexAi, "gcp.vertex_ai"}, {ApiProtocol::Bedrock, "aws.bedrock"},
  };
  for (const auto& [protocol, name] : table) EXPECT_EQ(remote_provider_name(protocol), name);
}

// Builds the whole expected log line with its trailing fields, so a change of wording or field
// order fails the tests. Minutes are rounded down: 301 s reads "5m", while remaining_secs keeps
// the exact figure.
std::string expiry_warning(std::uint64_t remaining, std::uint64_t expiry) {
  return "warning Tindlow token expires in " + std::to_string(remaining / 60) +
         "m \u2014 an operation longer than that will fail partway unless it can resume. Re-authenticate with `gax "
         "auth login` first if you are starting a long run. remaining_secs=" +
         std::to_string(remaining) + " expires_at_unix=" + std::to_string(expiry);
}

TEST(TokenExpiryWarning, OncePerBearerAndAtMostOneLookPerFiveMinutes) {
  constexpr std::uint64_t kStart = 1704067200;  // the manual clock's wall time
  struct Step {
    std::int64_t advance_secs;  // before the call
    std::uint64_t expiry;       // absolute; 0: unknown
    // Unset means the call must log nothing; 0 is a real warning, the one for an expired bearer.
    std::optional<std::uint64_t> warned_remaining;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first row the last call comes at 300 s with an expiry of kStart + 1140: 840 s remain,
  // and it lies 540 s from the warned one, so it counts as new. In the fifth, an expiry 300 s
  // after the warned one is the same bearer and 301 s is not. The comparison is with the expiry
  // last warned about, not last seen, from which the final one differs by only 1 s.
  const Case cases[] = {
      {"two calls within a minute warn once; a renewed bearer 14 minutes out is warned again",
       {{0, kStart + 600, 600}, {50, kStart + 600, std::nullopt}, {250, kStart + 300 + 840, 840}}},
      {"unknown expiry says nothing and takes no look", {{0, 0, std::nullopt}, {1, kStart + 601, 600}}},
      {"beyond fifteen minutes nothing, and the look it took holds for 300 s",
       {{0, kStart + 901, std::nullopt}, {299, kStart + 299 + 600, std::nullopt}, {1, kStart + 300 + 600, 600}}},
      {"exactly fifteen minutes warns", {{0, kStart + 900, 900}}},
      {"an expiry within 300 s of the warned one is the same bearer",
       {{0, kStart + 600, 600}, {300, kStart + 900, std::nullopt}, {300, kStart + 600 + 301, 301}}},
      {"an expired bearer has no time left", {{0, kStart - 5, 0}}},
  };
  for (const auto& c : cases) {
    gax_testing::ManualClock clock;
    // The tracker remembers its last look and the expiry it warned about, so sharing it between
    // rows would silence later ones.
    TokenExpiryWarnings warnings;
    gax_testing::LogCapture log(gax_base::log_target::inference_auth);
    std::uint64_t wall = kStart;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      clock.advance(std::chrono::seconds(step.advance_secs));
      wall += static_cast<std::uint64_t>(step.advance_secs);
      warnings.warn_if_token_expires_soon(step.expiry, clock);
      // A step may see only the lines logged since the previous take(), or a silent step would
      // find an earlier warning.
      const auto lines = log.take();
      if (step.warned_remaining) {
        ASSERT_EQ(lines.size(), 1u) << c.name << ", call " << i;
        EXPECT_EQ(lines[0], expiry_warning(*step.warned_remaining, step.expiry)) << c.name << ", call " << i;
      } else {
        EXPECT_TRUE(lines.empty()) << c.name << ", call " << i << ": " << lines.front();
      }
    }
  }
}

TEST(TokenExpiryWarning, AClockBeforeTheEpochCountsTheWholeExpiry) {
  gax_testing::ManualClock clock;
  // The wall time is ten seconds before the epoch and is counted as 0, so 720 s remain, not 730.
  // That is below the 900 s limit, so the warning appears.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  TokenExpiryWarnings warnings;
  gax_testing::LogCapture log(gax_base::log_target::inference_auth);
  warnings.warn_if_token_expires_soon(720, clock);
  EXPECT_EQ(log.take(), std::vector<std::string>{expiry_warning(720, 720)});
}

TEST(OpenRouterHttpError, GoneModelsAreNamedOtherStatusesByCodeReasonAndOpenRoutersMessage) {
  const std::string gone = "OpenRouter model 'openai/gpt-5.4' is no longer available on OpenRouter";
  const std::string key = "sk-or-v1-0123456789abcdef0123456789abcdef";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A 404 names the model whatever its body holds. In other cases the detail comes from
  // error.message, or from error itself when that is a string. A top-level message, a message that
  // is an array and a body that is not JSON add nothing. 599 has no reason phrase and is shown by
  // number alone.
  const std::vector<Case> cases = {
      {404, "", gone},
      {404, "not json at all", gone},
      // On a 400 only the code "model_not_found" names a gone model; OpenRouter's own code is the
      // status again, so a message that says a model, a tool or a field "does not exist" is the
      // caller's error, shown in the service's words.
      {400, R"({"error":{"code":"model_not_found","message":"gone"}})", gone},
      {400, R"({"error":{"type":"invalid_request_error","code":"model_not_found","message":"gone"}})", gone},
      {400,
       R"({"error":{"code":400,"message":"The tool 'get_weather' named in tool_choice does not exist in tools."}})",
       "OpenRouter request failed with HTTP 400 Bad Request (The tool 'get_weather' named in tool_choice does not "
       "exist in tools.)"},
      {400, R"({"error":{"message":"No endpoints found for openai/gpt-5.4."}})",
       "OpenRouter request failed with HTTP 400 Bad Request (No endpoints found for openai/gpt-5.4.)"},
      {400, R"({"error":{"message":"MODEL NOT FOUND"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (MODEL NOT FOUND)"},
      {400, R"({"error":{"message":"invalid model id"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (invalid model id)"},
      {400, R"({"error":{"message":"deprecated since May"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (deprecated since May)"},
      {400, R"({"error":{"message":"use model_not_found"},"code":"model_not_found"})",
       "OpenRouter request failed with HTTP 400 Bad Request (use model_not_found)"},
      {400, R"({"error":{"message":"context too long"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (context too long)"},
      {400, R"({"message":"model not found"})", "OpenRouter request failed with HTTP 400 Bad Request"},
      {400, R"({"error":"model not found"})", "OpenRouter request failed with HTTP 400 Bad Request (model not found)"},
      {400, R"({"error":{"message":["model not found"]}})", "OpenRouter request failed with HTTP 400 Bad Request"},
      {400, "model not found", "OpenRouter request failed with HTTP 400 Bad Request"},
      // Its code repeats the status and is left out; another code is kept.
      {400,
       R"({"error":{"code":400,"message":"This endpoint's maximum context length is 8192 tokens.",)"
       R"("metadata":{"provider_name":"Acme"}}})",
       "OpenRouter request failed with HTTP 400 Bad Request (This endpoint's maximum context length is 8192 tokens.)"},
      {400, R"({"error":{"code":"invalid_prompt","message":"empty"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (invalid_prompt: empty)"},
      // The call's key inside the message is taken out.
      {400, R"({"error":{"code":400,"message":"key )" + key + R"( is malformed"}})",
       "OpenRouter request failed with HTTP 400 Bad Request (key [redacted] is malformed)"},
      // The code means a gone model on a 400 alone.
      {422, R"({"error":{"code":"model_not_found","message":"model not found"}})",
       "OpenRouter request failed with HTTP 422 Unprocessable Entity (model_not_found: model not found)"},
      {409, "", "OpenRouter request failed with HTTP 409 Conflict"},
      {599, "", "OpenRouter request failed with HTTP 599"},
      {400, "<html><body>Bad Request " + key + "</body></html>", "OpenRouter request failed with HTTP 400 Bad Request"},
  };
  const std::string_view secrets[] = {key};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const InferenceError e = openrouter_http_error(c.status, c.body, "openai/gpt-5.4", secrets);
    const auto* failed = e.get_if<error::InferenceFailed>();
    ASSERT_NE(failed, nullptr) << e.message();
    EXPECT_EQ(failed->text, c.want);
    // The status is kept as a number beside the text, also for a gone model, so a caller need not
    // parse the text to learn it.
    EXPECT_EQ(failed->status, std::optional<std::uint16_t>(c.status));
    // Two rows put the key in the body: in one it is replaced inside the message, in the other the
    // whole HTML body is left out.
    EXPECT_EQ(e.message().find(key), std::string::npos);
  }
}

}  // namespace remote_failure_test
}  // namespace gax_inference
