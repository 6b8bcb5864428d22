#include "gax_speech/local_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gax_async/coro.hpp"
#include "gax_home/env.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

// Requests name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_speech {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

TEST(LocalSpeech, LanguageCodesSpeedAndFallbackSetting) {
  EXPECT_EQ(kokoro_lang_code(std::nullopt), "a");
  EXPECT_EQ(kokoro_lang_code("zh-CN"), "z");
  EXPECT_EQ(kokoro_lang_code("British English"), "b");
  EXPECT_EQ(kokoro_lang_code("de"), "a");
  EXPECT_EQ(speed_text(1.0f), "1");
  EXPECT_EQ(speed_text(1.25f), "1.25");
  EXPECT_EQ(speed_text(0.1f), "0.1");
  EXPECT_EQ(speed_text(0.00001f), "0.00001");
  gax_home::MapEnv env;
  EXPECT_TRUE(kokoro_runtime_fallback_enabled(env));
  for (const char* off : {"Off", " FALSE ", "0"}) {
    env.set("GAX_SPEECH_KOKORO_FALLBACK", off);
    EXPECT_FALSE(kokoro_runtime_fallback_enabled(env)) << off;
  }
  env.set("GAX_SPEECH_KOKORO_FALLBACK", " ");
  EXPECT_TRUE(kokoro_runtime_fallback_enabled(env));
}

TEST(LocalSpeech, ChildCommandLines) {
  gax_home::MapEnv env;
  const LocalTtsRequest req{
      .text = "hi", .voice = "af_heart", .language = "zh-CN", .speed = 1.25f, .voice_instruction = "calm"};
  auto kokoro = synthesis_command(env, "mlx-community/Kokoro-82M-6bit", req, "/out");
  EXPECT_EQ(kokoro.args, (V{"--model", "mlx-community/Kokoro-82M-6bit", "--text", "hi", "--output_path", "/out",
                            "--voice", "af_heart", "--speed", "1.25", "--lang_code", "z"}));
  EXPECT_EQ(kokoro.env, (std::vector<std::pair<std::string, std::string>>{{"MLX_DEVICE", "cpu"},
                                                                          {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}}));
  env.set("GAX_SPEECH_MLX_DEVICE", "gpu");
  EXPECT_EQ(synthesis_command(env, "x/kokoro-y", {.text = "t"}, "/o").env[0].second, "gpu");
  env.set("GAX_SPEECH_KOKORO_DEVICE", "");
  EXPECT_EQ(synthesis_command(env, "x/kokoro-y", {.text = "t"}, "/o").args.back(), "a");
  EXPECT_EQ(synthesis_command(env, "x/kokoro-y", {.text = "t"}, "/o").env[0].second, "");
  auto qwen = synthesis_command(
      env, "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit",
      {.text = "t", .language = "Japanese", .reference_text = "ref", .voice_instruction = "calm"}, "/o");
  EXPECT_EQ(qwen.args, (V{"--model", "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit", "--text", "t", "--output_path",
                          "/o", "--lang_code", "ja", "--ref_text", "ref", "--instruct", "calm"}));
  EXPECT_TRUE(qwen.env.empty());
  EXPECT_EQ(
      transcription_arguments("mlx-community/parakeet",
                              {.audio_path = "/a.wav", .language = "English", .prompt = "names", .timestamps = true},
                              "/w/transcript"),
      (V{"--model", "mlx-community/parakeet", "--audio", "/a.wav", "--output-path", "/w/transcript", "--format", "json",
         "--language", "en", "--context", "names", "--verbose"}));
  // A language outside the table reaches mlx-audio as given, not as English.
  EXPECT_EQ(transcription_arguments("r", {.audio_path = "/a", .language = "de"}, "/p").back(), "de");
}

// A runtime of fake console scripts: synthesis writes "<dir>/audio_000.wav" unless its model is
// named in bin/fail_models; recognition answers as bin/result says.
struct Children : ::testing::Test {
  gax_testing::TempDir tmp;
  gax_services::Services s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, tmp / "home", {}});
  gax_home::MapEnv env;
  SpeechRuntime rt = SpeechRuntime::at(tmp / "rt");
  void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  void SetUp() override {
    fs::create_directories(tmp / "scratch");
    script(rt.tts_generate,
           R"SH(while [ $# -gt 0 ]; do case "$1" in --model) m="$2";; --output_path) o="$2";; esac; shift; done
echo "$m" >> "$(dirname "$0")/models.log"
case " $(cat "$(dirname "$0")/fail_models" 2>/dev/null) " in *" $m "*) echo "crashed on $m" >&2; exit 0;; esac
echo RIFF > "$o/audio_000.wav")SH");
    script(rt.stt_generate, R"SH(while [ $# -gt 0 ]; do case "$1" in --output-path) o="$2";; esac; shift; done
case "$(cat "$(dirname "$0")/result")" in
  file) echo '{"text": "from the file"}' > "$o.json"; echo '{"text": "from stdout"}';;
  stdout) echo '{"transcripts": [{"text": "a"}, {"text": "b"}]}';;
  *) echo "nothing recognised" >&2;;
esac)SH");
  }
  std::expected<Produced, InferenceError> synth(std::string repo, std::string name) {
    return gax_async::block_on(
        synthesize_with_fallback(*s.processes, env, rt, repo, name, {.text = "hello"}, nullptr, tmp / "scratch"));
  }
  void control(const char* file, const std::string& text) { std::ofstream(rt.root / "bin" / file) << text; }
  V models() {
    V out;
    std::ifstream in(rt.root / "bin" / "models.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Children, SynthesisFindsTheProducedFileAndCopiesIt) {
  auto r = synth("mlx-community/Kokoro-82M-6bit", "Kokoro-82M-6bit");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model_name, "Kokoro-82M-6bit");
  EXPECT_EQ(r->audio.filename(), "audio_000.wav");
  EXPECT_TRUE(r->audio.parent_path().filename().string().starts_with("gax-tts-"));
  auto copied = materialize_audio_output(tmp / "scratch", r->audio, std::nullopt, "WAV");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->filename(), "speech.WAV");
  EXPECT_TRUE(fs::exists(r->audio));  // copied, not moved
  auto to = materialize_audio_output(tmp / "scratch", r->audio, (tmp / "out" / "x.wav").string(), "wav");
  ASSERT_TRUE(to);
  EXPECT_EQ(*to, tmp / "out" / "x.wav");
}

TEST_F(Children, KokoroFallbackOnceAndOnlyForTheSixBitBuild) {
  control("fail_models", "mlx-community/Kokoro-82M-6bit");
  auto r = synth("mlx-community/Kokoro-82M-6bit", "Kokoro-82M-6bit");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model_name, "Kokoro-82M-bf16");
  EXPECT_EQ(models(), (V{"mlx-community/Kokoro-82M-6bit", "mlx-community/Kokoro-82M-bf16"}));
  env.set("GAX_SPEECH_KOKORO_FALLBACK", "Off");
  auto off = synth("mlx-community/Kokoro-82M-6bit", "Kokoro-82M-6bit");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(),
            "inference failed: mlx-audio synthesis produced no audio file: crashed on mlx-community/Kokoro-82M-6bit\n. "
            "Kokoro models may crash on GPU — try GAX_SPEECH_KOKORO_DEVICE=cpu or use the default Qwen3-TTS model");
  EXPECT_EQ(models().size(), 3u);
  env.unset("GAX_SPEECH_KOKORO_FALLBACK");
  control("fail_models", "mlx-community/Kokoro-82M-6bit mlx-community/Kokoro-82M-bf16 other/tts");
  auto both = synth("mlx-community/Kokoro-82M-6bit", "Kokoro-82M-6bit");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().message().find(
                  "; fallback Kokoro-82M-bf16 also failed: inference failed: mlx-audio "
                  "synthesis produced no audio file: crashed on mlx-community/Kokoro-82M-bf16") != std::string::npos)
      << both.error().message();
  const auto before = models().size();
  auto other = synth("other/tts", "Other");
  EXPECT_EQ(other.error().message(),
            "inference failed: mlx-audio synthesis produced no audio file: crashed on other/tts\n");
  EXPECT_EQ(models().size(), before + 1);  // no retry for any other repository
}

TEST_F(Children, RecognitionReadsTheFileThenTheOutput) {
  auto run = [&](const char* mode) {
    control("result", mode);
    return gax_async::block_on(transcribe_via_speech_runtime(*s.processes, env, rt, "mlx-community/parakeet",
                                                             {.audio_path = "/a.wav"}, nullptr, tmp / "scratch"));
  };
  EXPECT_EQ(*run("file"), "from the file");
  EXPECT_EQ(*run("stdout"), "a\nb");
  EXPECT_EQ(run("none").error().message(),
            "inference failed: mlx-audio transcription returned no text: nothing recognised\n");
}

}  // namespace
}  // namespace gax_speech
