#include "gax_speech/whisper_path.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gax_async/coro.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_voice/wav.hpp"
#include "gax_whisper/testing.hpp"
#include "gax_whisper/whisper.hpp"
#include "gax_whisper/whisper_cpp.hpp"

namespace gax_speech {
namespace {

namespace fs = std::filesystem;

// whisper.cpp's stand-in: fails to load a model file holding "broken", else hears the language.
struct Backend : gax_whisper::WhisperBackend {
  struct State : gax_whisper::WhisperState {
    std::string said;
    std::expected<void, std::string> full(const gax_whisper::FullParams& p, std::span<const float>) override {
      said = " heard in " + p.language;
      return {};
    }
    int n_segments() const override { return 1; }
    std::expected<std::string, std::string> segment_text(int) const override { return said; }
  };
  struct Context : gax_whisper::WhisperContext {
    std::expected<std::unique_ptr<gax_whisper::WhisperState>, std::string> create_state() override {
      return std::make_unique<State>();
    }
  };
  std::expected<std::shared_ptr<gax_whisper::WhisperContext>, std::string> load(
      const fs::path& model, const gax_whisper::ContextParams&) override {
    std::ifstream in(model);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes == "broken") return std::unexpected(std::string("bad magic"));
    if (bytes == "throw") throw std::runtime_error("backend crashed");
    return std::make_shared<Context>();
  }
};

TEST(WhisperPath, DownloadLoadTranscribeAndRelease) {
  gax_testing::TempDir tmp;
  auto s = gax_services::test_services(
      {gax_testing::ManualClock::make(), nullptr, tmp / "gaxhome", {{"HOME", (tmp / "user").string()}}});
  gax_testing::LoopbackHttpServer server([](const gax_testing::HttpRequest& r) {
    if (r.path == "/m/ggml-base.bin") return gax_testing::HttpReply::text(200, "model");
    if (r.path == "/m/ggml-broken.bin") return gax_testing::HttpReply::text(200, "broken");
    if (r.path == "/m/ggml-throw.bin") return gax_testing::HttpReply::text(200, "throw");
    return gax_testing::HttpReply::text(404, "");
  });
  const gax_whisper::ModelSource source{server.url("/m")};
  std::ofstream(tmp / "a.wav", std::ios::binary)
      << gax_voice::write_wav_i16(std::vector<std::int16_t>(160, 1), 16000, 1);
  auto backend = std::make_shared<Backend>();
  auto charge = std::make_shared<int>(0);
  std::weak_ptr<int> weak = charge;
  std::vector<fs::path> measured;
  auto share = [&](ChargeShare c) -> MeasuredAdmission {
    return [&measured, c](const fs::path& file) -> std::expected<ChargeShare, InferenceError> {
      measured.push_back(file);
      return c;
    };
  };
  auto run = [&](std::string model, std::optional<std::string> lang, ChargeShare c = nullptr) {
    return gax_async::block_on(
        transcribe_whisper(s, backend, source, model, (tmp / "a.wav").string(), lang, share(std::move(c))));
  };
  auto text = run("base", std::nullopt, std::move(charge));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "heard in auto");
  EXPECT_TRUE(weak.expired());
  // The admission was corrected against the downloaded file before the model was loaded.
  EXPECT_EQ(measured, std::vector<fs::path>{tmp / "user" / ".gax" / "whisper" / "ggml-base.bin"});
  // A refusal of the measured size ends the path before anything is loaded.
  auto refused = gax_async::block_on(transcribe_whisper(
      s, backend, source, "broken", (tmp / "a.wav").string(), std::nullopt,
      [](const fs::path&) -> std::expected<ChargeShare, InferenceError> {
        return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"too big"}));
      }));
  EXPECT_EQ(refused.error().message(), "inference failed: too big");
  EXPECT_EQ(*run("base", "English"), "heard in English");  // the request's language, unchanged
  EXPECT_EQ(run("missing", std::nullopt).error().message(),
            "inference failed: whisper download: whisper model download " + server.url("/m/ggml-missing.bin") +
                " returned 404 Not Found");
  EXPECT_EQ(run("broken", std::nullopt).error().message(),
            "inference failed: whisper load: whisper: ctx init: bad magic");
  // A job that throws fails this row with a join failure; the request itself goes on.
  EXPECT_EQ(run("throw", std::nullopt).error().message(), "inference failed: whisper join: backend crashed");
  EXPECT_EQ(gax_async::block_on(transcribe_whisper(s, backend, source, "base", (tmp / "none.wav").string(),
                                                   std::nullopt, share(nullptr)))
                .error()
                .message(),
            "inference failed: whisper transcribe: whisper: open wav " + (tmp / "none.wav").string() +
                ": No such file or directory");
}

// The path over whisper.cpp itself: the model fetched from the loopback hub into the cache, a
// stereo 44.1 kHz WAV decoded and resampled, and the steered test model's sentence back.
TEST(WhisperPath, TranscribesThroughWhisperCpp) {
  gax_testing::TempDir tmp;
  auto s = gax_services::test_services(
      {gax_testing::ManualClock::make(), nullptr, tmp / "gaxhome", {{"HOME", (tmp / "user").string()}}});
  const std::string model = gax_whisper::testing::hello_world_model();
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest& r) {
    if (r.path == "/m/ggml-steered.bin") return gax_testing::HttpReply::text(200, model, "application/octet-stream");
    return gax_testing::HttpReply::text(404, "");
  });
  std::ofstream(tmp / "a.wav", std::ios::binary)
      << gax_voice::write_wav_i16(std::vector<std::int16_t>(2 * 44100, 0), 44100, 2);
  auto text = gax_async::block_on(
      transcribe_whisper(s, gax_whisper::whisper_cpp_backend(), gax_whisper::ModelSource{server.url("/m")}, "steered",
                         (tmp / "a.wav").string(), "en", [](const fs::path&) { return ChargeShare(); }));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "hello world");
  EXPECT_TRUE(fs::exists(tmp / "user" / ".gax" / "whisper" / "ggml-steered.bin"));
}

TEST(ElevenLabsAuthTest, RowsAndKeys) {
  auto lookup = [](const std::string& name) -> std::expected<std::string, std::string> {
    if (name == "ELEVENLABS_API_KEY") return std::string("sk-1");
    return std::unexpected(std::string("keychain says no"));
  };
  auto ok = elevenlabs_auth("scribe", {true, "ELEVENLABS_API_KEY", "https://api.example"}, lookup);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->base, "https://api.example");
  EXPECT_EQ(ok->api_key, "sk-1");
  EXPECT_EQ(elevenlabs_auth("scribe", {true, "OTHER_KEY", "b"}, lookup).error().message(),
            "inference failed: missing API key OTHER_KEY; set the environment variable or store it with `gax secrets "
            "put OTHER_KEY`");
  EXPECT_EQ(elevenlabs_auth("w", {false, std::nullopt, ""}, lookup).error().message(),
            "inference failed: model w is not an ElevenLabs proprietary model");
  EXPECT_EQ(elevenlabs_auth("w", {true, std::nullopt, ""}, lookup).error().message(),
            "inference failed: model w is not an ElevenLabs proprietary model");
}

}  // namespace
}  // namespace gax_speech
