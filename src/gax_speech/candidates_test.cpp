#include "gax_speech/candidates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gax_async/cancel.hpp"
#include "gax_testing/eventually.hpp"

// Policies and fixtures name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_speech {
namespace {

namespace ie = gax_inference_types::error;
using Cap = SpeechCapability;

SpeechRow row(std::string id, SourceKind k, Cap cap = Cap::speech_to_text, bool available = true,
              std::optional<std::uint64_t> latency = 100) {
  return SpeechRow{id, id, k, k == SourceKind::proprietary ? "elevenlabs" : "", {cap}, available, latency, 500};
}

std::vector<std::string> ids(const std::vector<SpeechRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

std::vector<std::string> order(std::vector<SpeechRow> registry, SpeechPolicy policy, Cap cap = Cap::speech_to_text) {
  return ids(*speech_candidates(registry, policy, cap, std::nullopt));
}

TEST(SpeechCandidates, PlacementAvailabilityAndFallback) {
  const std::vector<SpeechRow> reg = {row("eleven", SourceKind::proprietary), row("whisper", SourceKind::whisper_cpp)};
  EXPECT_EQ(order(reg, {.local_first = true, .allow_remote_fallback = false}), std::vector<std::string>{"whisper"});
  EXPECT_EQ(order(reg, {.local_first = true, .allow_remote_fallback = true}),
            (std::vector<std::string>{"whisper", "eleven"}));
  // With local_first off the proprietary row leads and ollama ranks with the local kinds.
  const std::vector<SpeechRow> mixed = {row("mlx", SourceKind::mlx, Cap::speech_to_text, true, 10),
                                        row("ollama", SourceKind::ollama, Cap::speech_to_text, true, 20),
                                        row("eleven", SourceKind::proprietary, Cap::speech_to_text, true, 30)};
  EXPECT_EQ(order(mixed, {.local_first = false}), (std::vector<std::string>{"eleven", "mlx", "ollama"}));
  // Unavailable local rows after available ones, ahead of unavailable remote ones.
  const std::vector<SpeechRow> avail = {row("remote-off", SourceKind::remote_api, Cap::speech_to_text, false),
                                        row("local-off", SourceKind::mlx, Cap::speech_to_text, false),
                                        row("local-on", SourceKind::whisper_cpp)};
  EXPECT_EQ(order(avail, {.local_first = false}), (std::vector<std::string>{"remote-off", "local-on", "local-off"}));
  EXPECT_EQ(order(avail, {}), (std::vector<std::string>{"local-on", "local-off", "remote-off"}));
}

TEST(SpeechCandidates, PreferenceFamilyLatencyAndSize) {
  auto a = row("a-id", SourceKind::mlx), b = row("b-id", SourceKind::mlx);
  a.name = "Alpha";
  b.name = "Beta";
  b.latency_p50_ms = 200;
  EXPECT_EQ(order({b, a}, {}), (std::vector<std::string>{"a-id", "b-id"}));
  EXPECT_EQ(order({a, b}, {.local_stt_model = "Beta"}), (std::vector<std::string>{"b-id", "a-id"}));
  EXPECT_EQ(order({a, b}, {.local_stt_model = "b-id"}),
            (std::vector<std::string>{"a-id", "b-id"}));  // ids do not count
  auto parakeet = row("p", SourceKind::mlx, Cap::speech_to_text, true, 999);
  parakeet.name = "Parakeet-TDT-0.6B-v3-MLX";
  EXPECT_EQ(order({a, parakeet}, {}), (std::vector<std::string>{"p", "a-id"}));
  std::vector<SpeechRow> tts;
  for (const char* n : {"Qwen3-TTS-12Hz-1.7B-Base-5bit", "Other", "Kokoro-82M-6bit", "Kokoro-82M-bf16"}) {
    tts.push_back(row(n, SourceKind::mlx, Cap::text_to_speech));
  }
  EXPECT_EQ(order(tts, {}, Cap::text_to_speech),
            (std::vector<std::string>{"Kokoro-82M-bf16", "Kokoro-82M-6bit", "Other", "Qwen3-TTS-12Hz-1.7B-Base-5bit"}));
  auto no_latency = row("z", SourceKind::mlx, Cap::speech_to_text, true, std::nullopt);
  auto slow_small = row("y", SourceKind::mlx, Cap::speech_to_text, true, 100);
  slow_small.size_mb = 100;
  EXPECT_EQ(order({no_latency, a, slow_small}, {}), (std::vector<std::string>{"y", "a-id", "z"}));
}

TEST(SpeechCandidates, ExplicitModelAndEmptyCatalogue) {
  const std::vector<SpeechRow> reg = {row("tts-row", SourceKind::mlx, Cap::text_to_speech),
                                      row("stt-row", SourceKind::whisper_cpp)};
  EXPECT_EQ(ids(*speech_candidates(reg, {}, Cap::speech_to_text, "stt-row")), std::vector<std::string>{"stt-row"});
  EXPECT_EQ(speech_candidates(reg, {}, Cap::speech_to_text, "tts-row").error().message(),
            "inference failed: model tts-row does not support SpeechToText");
  EXPECT_EQ(speech_candidates(reg, {}, Cap::speech_to_text, "nope").error().message(), "model not found: nope");
  EXPECT_EQ(speech_candidates({reg[0]}, {}, Cap::speech_to_text, std::nullopt).error().message(),
            "inference failed: no models registered for capability SpeechToText");
}

struct Result {
  std::string served_by;
  std::optional<std::string> routing_explanation;
};

// Admission refuses the rows named in `refuse`; serving fails for the rows in `fail`.
struct Walk {
  std::vector<std::string> refuse, fail, admitted, served;
  std::shared_ptr<int> charge = std::make_shared<int>(0);

  std::expected<Result, InferenceError> run(std::vector<SpeechRow> rows, bool explicit_model) {
    Admit<> admit = [this](const SpeechRow& r) -> gax_async::Task<std::expected<ChargeShare, InferenceError>> {
      admitted.push_back(r.id);
      if (std::ranges::find(refuse, r.id) != refuse.end())
        co_return std::unexpected(InferenceError(ie::InferenceFailed{"not enough memory for " + r.id}));
      co_return ChargeShare(charge);
    };
    Serve<Result> serve = [this](const SpeechRow& r,
                                 ChargeShare) -> gax_async::Task<std::expected<Result, InferenceError>> {
      served.push_back(r.id);
      if (std::ranges::find(fail, r.id) != fail.end())
        co_return std::unexpected(InferenceError(ie::InferenceFailed{r.id + " failed"}));
      co_return Result{r.id, std::nullopt};
    };
    return gax_async::block_on(
        walk_speech_candidates<Result>(std::move(rows), explicit_model, WalkTexts::transcription(), admit, serve));
  }
};

TEST(SpeechWalk, BlockedLocalThenRemoteExplainsTheRoute) {
  const std::vector<SpeechRow> rows = {row("local", SourceKind::whisper_cpp), row("eleven", SourceKind::proprietary)};
  Walk w{.refuse = {"local"}};
  auto r = w.run(rows, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served_by, "eleven");
  EXPECT_EQ(r->routing_explanation,
            "Local speech recognition was blocked (inference failed: not enough memory for local); GAX routed to a "
            "remote provider, which may affect privacy and cost.");
  // A local row that serves after a refusal leaves no explanation.
  Walk w2{.refuse = {"local"}};
  auto r2 = w2.run({row("local", SourceKind::whisper_cpp), row("mlx", SourceKind::mlx)}, false);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->served_by, "mlx");
  EXPECT_FALSE(r2->routing_explanation);
  EXPECT_EQ(w2.charge.use_count(), 1);  // every reservation was released
}

TEST(SpeechWalk, FailuresFallThroughUnlessTheModelWasNamed) {
  Walk both{.refuse = {"a", "b"}};
  EXPECT_EQ(both.run({row("a", SourceKind::mlx), row("b", SourceKind::mlx)}, false).error().message(),
            "inference failed: not enough memory for b");
  Walk failing{.fail = {"a"}};
  auto r = failing.run({row("a", SourceKind::mlx), row("b", SourceKind::mlx)}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served_by, "b");
  Walk named{.fail = {"a"}};
  EXPECT_EQ(named.run({row("a", SourceKind::mlx), row("b", SourceKind::mlx)}, true).error().message(),
            "inference failed: a failed");
  EXPECT_EQ(named.served, std::vector<std::string>{"a"});
  Walk refused{.refuse = {"a"}};
  EXPECT_EQ(refused.run({row("a", SourceKind::mlx)}, true).error().message(),
            "inference failed: not enough memory for a");
  Walk none;
  EXPECT_EQ(none.run({}, false).error().message(), "inference failed: no speech-to-text models available");
  // Rows that are local for ordering but not loaded here are never admitted against memory.
  Walk os;
  ASSERT_TRUE(
      os.run({row("win", SourceKind::windows_speech), row("apple", SourceKind::apple_foundation_models)}, false));
  EXPECT_TRUE(os.admitted.empty());
}

TEST(SpeechWalk, BlockingJobHoldsItsShareUntilItEnds) {
  auto charge = std::make_shared<int>(0);
  std::weak_ptr<int> weak = charge;
  std::atomic<bool> started{false}, asked_to_stop{false}, charged_meanwhile{false};
  gax_async::CancellationToken stop;
  std::thread dropper([&] {
    gax_testing::eventually([&] { return started.load(); });
    stop.cancel();  // the request goes away while the job runs
  });
  auto job = [&](std::stop_token job_stop) {
    started = true;
    asked_to_stop = gax_testing::eventually([&] { return job_stop.stop_requested(); }, std::chrono::seconds(30));
    charged_meanwhile = !weak.expired();  // the job still runs and keeps the memory charged
    return std::string("transcript");
  };
  auto r = gax_async::block_on(gax_async::until(stop.wait_cancelled(), run_admitted_blocking(std::move(charge), job)));
  dropper.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(asked_to_stop.load());
  EXPECT_TRUE(charged_meanwhile.load());
  // The dropped request's wait ended with the job, which gave the share back.
  EXPECT_TRUE(weak.expired());
  // Left alone, the value comes back and the share is gone.
  auto share = std::make_shared<int>(0);
  std::weak_ptr<int> w2 = share;
  EXPECT_EQ(gax_async::block_on(run_admitted_blocking(std::move(share), [](std::stop_token) { return 7; })), 7);
  EXPECT_TRUE(w2.expired());
}

}  // namespace
}  // namespace gax_speech
