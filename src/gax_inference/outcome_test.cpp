#include "gax_inference/internal/outcome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "gax_inference/internal/test_support.hpp"

#include <string>

#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

struct TrackerFixture : ::testing::Test {
  std::shared_ptr<gax_testing::ManualClock> clock = clock_at(1'000'000);
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
  }
  OutcomeTracker tracker{clock};
};

TEST_F(TrackerFixture, TraceIdsAndRoutingReasons) {
  const std::string a = tracker.record_start("m", InferenceTask::Generate, "r");
  const std::string b = tracker.record_start("m", InferenceTask::Generate, "r");
  EXPECT_EQ(a, "t-1000000-1");
  EXPECT_EQ(b, "t-1000000-2");
  EXPECT_EQ(redact_error(std::string(256, 'x')), std::string(256, 'x'));
  EXPECT_EQ(redact_error(std::string(300, 'x')), std::string(256, 'x') + "\u2026");
  // Characters, not bytes.
  std::string accented;
  for (int i = 0; i < 257; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(redact_error(accented), accented.substr(0, 512) + "\u2026");
  EXPECT_TRUE(tracker.profiles().empty());  // starting books nothing
}

TEST_F(TrackerFixture, CompletionBooksCallsSuccessesAndMeanLatency) {
  auto t1 = tracker.record_start("m", InferenceTask::Code, "r");
  tracker.record_complete_cached(t1, 100, 10, 20, 3, 4);
  auto t2 = tracker.record_start("m", InferenceTask::Code, "r");
  tracker.record_complete(t2, 300, 10, 0);  // no output: a call but no success
  const ModelProfile* p = tracker.profile("m");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->total_calls, 2u);
  EXPECT_EQ(p->success_count, 1u);
  EXPECT_EQ(p->total_latency_ms, 400u);
  EXPECT_EQ(p->total_cache_read_input_tokens, 3u);
  const TaskStats* code = p->stats_for(InferenceTask::Code);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->calls, 2u);
  EXPECT_EQ(code->successes, 1u);
  EXPECT_DOUBLE_EQ(code->avg_latency_ms, 200.0);
  EXPECT_EQ(p->stats_for(InferenceTask::Generate), nullptr);
  EXPECT_TRUE(tracker.dirty());
  EXPECT_EQ(tracker.pending_count(), 2u);  // completed attempts stay pending until swept

  clock->advance(std::chrono::seconds(400));
  EXPECT_EQ(tracker.sweep_pending(300), 2u);
  const auto lines = tracker.drain_ledger();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      gax_json::to_string(lines[0]),
      R"({"trace_id":"t-1000000-1","model_id":"m","task":"code","routing_reason":"r","latency_ms":100,"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"success":true,"gax_version":"0.57.0-nightly.20261009","timestamp":1000400})");
  EXPECT_EQ(
      gax_json::to_string(lines[1]),
      R"({"trace_id":"t-1000000-2","model_id":"m","task":"code","routing_reason":"r","latency_ms":300,"input_tokens":10,"output_tokens":0,"gax_version":"0.57.0-nightly.20261009","timestamp":1000400})");
  EXPECT_TRUE(tracker.drain_ledger().empty());
}

// A success whose served model then fails the identity check books nothing.
TEST_F(TrackerFixture, StagedCompletionBooksNothingUntilConfirmed) {
  auto t = tracker.record_start("m", InferenceTask::Generate, "r");
  tracker.stage_complete(t, 50, 5, 5);
  EXPECT_EQ(tracker.profile("m"), nullptr);
  EXPECT_FALSE(tracker.dirty());
  tracker.record_not_model_fault(t, "served model identity mismatch", UnattributedReason::Capability);
  EXPECT_EQ(tracker.profile("m"), nullptr);
  const auto lines = tracker.drain_ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attribution, "capability");
  EXPECT_FALSE(lines[0].success);

  // Staged and never confirmed: swept like an attempt never completed.
  auto u = tracker.record_start("m", InferenceTask::Generate, "r");
  tracker.stage_complete(u, 50, 5, 5);
  clock->advance(std::chrono::seconds(1000));
  EXPECT_EQ(tracker.sweep_pending(300), 1u);
  EXPECT_TRUE(tracker.drain_ledger().empty());
  EXPECT_EQ(tracker.profile("m"), nullptr);

  auto v = tracker.record_start("m", InferenceTask::Generate, "r");
  tracker.stage_complete(v, 50, 5, 5);
  tracker.confirm_complete(v);
  EXPECT_EQ(tracker.profile("m")->success_count, 1u);
}

TEST(OutcomeFailureClass, RateLimitsComeFromParsedStatusesAndMarkers) {
  const std::vector<std::pair<std::string, FailureClass>> cases = {
      {"API returned 429: Too Many Requests", FailureClass::RateLimit},
      {"transient remote failure after retries (status=Some(429)): slow down", FailureClass::RateLimit},
      {"quota RESOURCE_EXHAUSTED", FailureClass::RateLimit},
      {"quota resource_exhausted", FailureClass::ModelFault},  // the marker is case-sensitive
      {"reply had 1429 tokens of nonsense", FailureClass::ModelFault},
      {"request id 4291aa: bad JSON", FailureClass::ModelFault},
      {"Connection Reset By Peer", FailureClass::Infrastructure},
      {"unexpected EOF while reading", FailureClass::Infrastructure},
      {"stream ended (eof)", FailureClass::Infrastructure},
      {"geofence refused the whole thereof", FailureClass::ModelFault},
      {"API returned 503: down", FailureClass::Infrastructure},
      {"Bad Request: missing field", FailureClass::CallerError},
      {"model produced garbage", FailureClass::ModelFault},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(classify_failure(text), cls) << text;
}

// The status carried beside a failure's text decides, the same for every protocol's text; the
// status read out of the text counts only for a text that carries none.
TEST(OutcomeFailureClass, TheCarriedStatusDecidesOverTheText) {
  using S = std::optional<std::uint16_t>;
  const std::vector<std::tuple<S, std::string, FailureClass>> cases = {
      {429, "Bedrock returned 429 Too Many Requests: ThrottlingException", FailureClass::RateLimit},
      {429, "openai-codex failed after 3 attempts: HTTP 429 Too Many Requests: a reply of 9 bytes",
       FailureClass::RateLimit},
      {500, "OpenRouter upstream failed after 3 attempts", FailureClass::Infrastructure},
      {529, "OpenRouter upstream failed after 3 attempts", FailureClass::Infrastructure},
      {408, "OpenRouter request failed with HTTP 408 Request Timeout", FailureClass::Infrastructure},
      {401, "Bedrock returned 401 Unauthorized: ", FailureClass::Infrastructure},
      {403, "openai-codex request failed: HTTP 403 Forbidden: ", FailureClass::Infrastructure},
      {400, "OpenRouter request failed with HTTP 400 Bad Request (", FailureClass::CallerError},
      {400, "Tindlow chat failed: HTTP 400 Bad Request: request_timeout: ", FailureClass::CallerError},
      {404, "OpenRouter model 'a' is no longer available on OpenRouter", FailureClass::ModelFault},
      // The carried status is read, not the one in the text.
      {404, "API returned 429: x", FailureClass::ModelFault},
      {400, "API returned 503: x", FailureClass::CallerError},
      // The carried status is the one every verdict reads: a code its table knows has refined it
      // already (a quota's would carry 429), so a code the text names beside it is not read again.
      {400, "API returned 400 Bad Request: RESOURCE_EXHAUSTED (400): ", FailureClass::CallerError},
      {429, "API returned 400 Bad Request: RESOURCE_EXHAUSTED (400): ", FailureClass::RateLimit},
      {std::nullopt, "API returned 400 Bad Request: RESOURCE_EXHAUSTED (400): ", FailureClass::RateLimit},
      // A status of no class of its own is the model's, whatever the words beside it: the reply's
      // own status among them, where the codes refined it.
      {529, "API returned 529: overloaded_error: ", FailureClass::Infrastructure},
      {422, "API returned 422 Unprocessable Entity: ", FailureClass::ModelFault},
      {404,
       "API returned 500 Internal Server Error: invalid_request_error (model_not_found): ", FailureClass::ModelFault},
      {404, "OpenRouter request failed with HTTP 502 Bad Gateway (404: ", FailureClass::ModelFault},
      {413, "acme stream error: request_too_large: timeout", FailureClass::ModelFault},
      // No status carried: the text's.
      {std::nullopt, "API returned 429: Too Many Requests", FailureClass::RateLimit},
      {std::nullopt, "Bedrock returned 429 Too Many Requests: ", FailureClass::ModelFault},
      {std::nullopt, "transient remote failure after retries (status=Some(503)): busy", FailureClass::Infrastructure},
  };
  for (const auto& [status, text, cls] : cases)
    EXPECT_EQ(classify_failure(status, text), cls) << (status ? std::to_string(*status) : "none") << " " << text;
}

TEST_F(TrackerFixture, FailuresLowerQualityByClassAndAlwaysCount) {
  struct Case {
    std::string error;
    double quality;
    bool rate_limited;
    std::optional<double> ledger_quality;
  };
  const std::vector<Case> cases = {
      {"API returned 429: Too Many Requests", 0.05, true, std::nullopt},
      {"Connection Reset By Peer", 0.5, false, std::nullopt},
      {"model produced garbage", 0.4, false, 0.0},
      {"Bad Request", 0.5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    OutcomeTracker t(clock);
    auto id = t.record_start("m", InferenceTask::Reasoning, "r");
    t.record_failure(id, c.error);
    const ModelProfile* p = t.profile("m");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->total_calls, 1u) << c.error;
    EXPECT_EQ(p->fail_count, 1u) << c.error;
    EXPECT_DOUBLE_EQ(p->ema_quality, c.quality) << c.error;
    EXPECT_EQ(t.rate_limited_models().contains("m"), c.rate_limited) << c.error;
    EXPECT_EQ(p->stats_for(InferenceTask::Reasoning)->failures, 1u);
    auto lines = t.drain_ledger();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].success, false);
    EXPECT_EQ(lines[0].quality, c.ledger_quality) << c.error;
    EXPECT_EQ(lines[0].error, c.error);
    EXPECT_EQ(t.pending_count(), 0u);
  }
  // Unknown trace ids do nothing at all.
  tracker.record_failure("t-0-99", "x");
  tracker.record_complete("t-0-99", 1, 1, 1);
  EXPECT_TRUE(tracker.profiles().empty());
  EXPECT_EQ(tracker.ledger_size(), 0u);
}

TEST_F(TrackerFixture, AFailureIsClassedByItsOwnWordsAndLedgeredWhole) {
  // A context overflow's count holds "503"; a message may say anything. The class is the 400's.
  const std::string own = "API returned 400 Bad Request: invalid_request_error (context_length_exceeded): ";
  for (const std::string said : {"your messages resulted in 130503 tokens", "connection reset, timed out",
                                 "model produced garbage", "API returned 429"}) {
    OutcomeTracker t(clock);
    auto id = t.record_start("m", InferenceTask::Generate, "r");
    t.record_failure(id, own + said, own);
    EXPECT_DOUBLE_EQ(t.profile("m")->ema_quality, 0.5) << said;
    EXPECT_FALSE(t.rate_limited_models().contains("m")) << said;
    auto lines = t.drain_ledger();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].error, own + said);
    EXPECT_EQ(lines[0].quality, std::nullopt) << said;  // not the model's fault
  }
}

TEST_F(TrackerFixture, LedgerKeepsTheNewestFiveThousand) {
  for (std::size_t i = 0; i < kLedgerCapacity + 1; ++i) {
    auto id = tracker.record_start("m" + std::to_string(i), InferenceTask::Generate, "r");
    tracker.record_not_model_fault(id, "x", UnattributedReason::Account);
  }
  auto lines = tracker.drain_ledger();
  ASSERT_EQ(lines.size(), kLedgerCapacity);
  EXPECT_EQ(lines.front().model_id, "m1");
  EXPECT_EQ(lines.back().model_id, "m5000");
}

TEST_F(TrackerFixture, NeverCompletedAttemptsVanishOnSweep) {
  tracker.record_start("m", InferenceTask::Generate, "r");
  clock->advance(std::chrono::seconds(100));
  EXPECT_EQ(tracker.sweep_pending(300), 0u);  // not old enough
  clock->advance(std::chrono::seconds(300));
  EXPECT_EQ(tracker.sweep_pending(300), 1u);
  EXPECT_EQ(tracker.ledger_size(), 0u);
  EXPECT_EQ(tracker.pending_count(), 0u);
}

TEST_F(TrackerFixture, ProfilesAreSavedWholeInAPrivateDirectoryAndOnlyWhenDirty) {
  gax_testing::TempDir dir;
  auto env = gax_base::FileEnv::real();
  const auto path = dir / "state/models/outcome_profiles.json";
  auto clean = tracker.save_if_dirty(*env, path);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(*clean);
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));  // no I/O at all

  auto id = tracker.record_start("m", InferenceTask::Generate, "r");
  tracker.record_complete(id, 10, 1, 1);
  auto saved = tracker.save_if_dirty(*env, path);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(*saved);
  EXPECT_FALSE(tracker.dirty());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state/models").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = env->read_private_file(path);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, tracker.profiles_document());
  EXPECT_TRUE((*text)->starts_with("[\n  {\n    \"model_id\": \"m\",\n    \"total_calls\": 1,"));
  auto back = gax_json::from_str<std::vector<ModelProfile>>(**text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front(), *tracker.profile("m"));
}

TEST_F(TrackerFixture, AFailedSaveKeepsTheOldDocumentAndTheDirtyFlag) {
  gax_testing::TempDir dir;
  auto faults = std::make_shared<gax_testing::FaultFileEnv>();
  const auto path = dir / "outcome_profiles.json";
  auto id = tracker.record_start("m", InferenceTask::Generate, "r");
  tracker.record_complete(id, 10, 1, 1);
  ASSERT_TRUE(tracker.save_if_dirty(*faults, path));
  const std::string before = tracker.profiles_document();
  auto id2 = tracker.record_start("m", InferenceTask::Generate, "r");
  tracker.record_complete(id2, 10, 1, 1);
  faults->fail_syncs(1);
  EXPECT_FALSE(tracker.save_if_dirty(*faults, path));
  EXPECT_TRUE(tracker.dirty());
  EXPECT_EQ(**faults->read_private_file(path), before);  // never truncated in place
}

TEST(OutcomeLedgerFile, AppendsLinesPrivatelyAndSkipsEmptyLists) {
  gax_testing::TempDir dir;
  auto env = gax_base::FileEnv::real();
  const auto path = dir / "state/models/outcome_ledger.jsonl";
  ASSERT_TRUE(append_ledger_entries(*env, path, {}));
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
  OutcomeLedgerEntry e;
  e.trace_id = "t-1-1";
  e.model_id = "m";
  e.task = "generate";
  e.timestamp = 7;
  ASSERT_TRUE(append_ledger_entries(*env, path, {e, e}));
  ASSERT_TRUE(append_ledger_entries(*env, path, {e}));
  const std::string line =
      R"({"trace_id":"t-1-1","model_id":"m","task":"generate","routing_reason":"","latency_ms":0,"input_tokens":0,"output_tokens":0,"timestamp":7})";
  EXPECT_EQ(**env->read_private_file(path), line + "\n" + line + "\n" + line + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace gax_inference
