#include "gax_voice/enrollment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stop_token>

#include "gax_testing/temp_dir.hpp"
#include "gax_voice/wav.hpp"

namespace gax_voice {
namespace {

std::vector<std::int16_t> tone(std::size_t n, double hz, double rate = 16000, double amp = 8000) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

float norm(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

TEST(Embedder, FrameCountsAndSilence) {
  const FilterbankEmbedder e;
  EXPECT_TRUE(e.embed(std::vector<std::int16_t>(399, 100)).empty());
  // One frame: deviations are all zero.
  auto one = e.embed(tone(400, 440));
  ASSERT_EQ(one.size(), 80u);
  for (std::size_t i = 40; i < 80; ++i) EXPECT_EQ(one[i], 0.0f);
  // Silence: every band is ln(1e-6), so the normalised means are -1/sqrt(40).
  auto silent = e.embed(std::vector<std::int16_t>(400, 0));
  ASSERT_EQ(silent.size(), 80u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(silent[i], -0.1581139f, 1e-6);
  for (std::size_t i = 40; i < 80; ++i) EXPECT_EQ(silent[i], 0.0f);
}

TEST(Embedder, UnitLengthAndTellsTonesApart) {
  const FilterbankEmbedder e;
  auto low = e.embed(tone(16000, 200));
  auto low2 = e.embed(tone(16000, 200, 16000, 4000));
  auto high = e.embed(tone(16000, 3000));
  ASSERT_EQ(low.size(), 80u);
  EXPECT_NEAR(norm(low), 1.0f, 1e-5);
  auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
  };
  // The same tone at another loudness stays closer than a tone of another pitch.
  EXPECT_GT(dot(low, low2), dot(low, high));
  // The band holding 3 kHz carries more energy for the high tone than for the low one.
  const float mel3k = 2595.0f * std::log10(1.0f + 3000.0f / 700.0f);
  const auto band = static_cast<std::size_t>((mel3k - 121.95607f) / (2718.0671f / 41.0f)) - 1;
  EXPECT_GT(high[band] - high[0], low[band] - low[0]);
}

TEST(Pcm, DownmixAndResample) {
  const std::vector<std::int16_t> stereo{-3, 2, 10, 20, 7};
  EXPECT_EQ(downmix_to_mono(stereo, 2), (std::vector<std::int16_t>{0, 15}));
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(200, 5), 8000)->size(), 400u);
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(1199, 5), 48000)->size(), 399u);
  auto up = resample_to_16k(std::vector<std::int16_t>{0, 100}, 8000);
  EXPECT_EQ(*up, (std::vector<std::int16_t>{0, 50, 100, 100}));
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>{1}, 0).error().message(),
            "configuration error: sample rate must be ≥ 1 Hz");
  // A rate of 1 Hz would turn a minute of samples into 960 000 000 at 16 kHz.
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(60000, 1), 1).error().message(),
            "configuration error: audio too long to enrol: 960000000 samples at 16000 Hz, more than 28800000");
}

TEST(Pcm, EnrolFromPcmChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
    std::uint16_t channels;
    const char* error;  // null: enrols
  };
  const Case cases[] = {
      {"empty", {}, 16000, 0, "configuration error: empty PCM buffer"},
      {"no channels", {1, 2}, 16000, 0, "configuration error: channels must be ≥ 1"},
      {"399 mono", tone(399, 300), 16000, 1,
       "STT provider error: embedder returned empty vector — sample too short or too quiet"},
      {"400 mono", tone(400, 300), 16000, 1, nullptr},
      {"801 stereo", tone(801, 300), 16000, 2, nullptr},
      {"200 at 8 kHz", tone(200, 300, 8000), 8000, 1, nullptr},
      {"1199 at 48 kHz", tone(1199, 300, 48000), 48000, 1,
       "STT provider error: embedder returned empty vector — sample too short or too quiet"},
      {"zero rate", tone(400, 300), 0, 1, "configuration error: sample rate must be ≥ 1 Hz"},
      {"huge rate", tone(4000, 300), 4000000000u, 1,
       "STT provider error: embedder returned empty vector — sample too short or too quiet"},
  };
  for (const auto& c : cases) {
    auto e = enroll_from_pcm("bob", c.samples, c.rate, c.channels);
    if (c.error) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name << ": " << e.error().message();
      EXPECT_EQ(e->label, "bob");
      EXPECT_EQ(e->embedding.model, "fbank-stats-v1");
      EXPECT_EQ(e->embedding.values.size(), 80u);
    }
  }
}

std::string float_wav(const std::vector<float>& v) {
  std::string o = write_wav_i16(std::vector<std::int16_t>(v.size() * 2, 0), 16000, 1);
  o[20] = 3;   // IEEE float
  o[32] = 4;   // block align
  o[34] = 32;  // bits
  std::memcpy(o.data() + 44, v.data(), v.size() * 4);
  return o;
}

TEST(Wav, EnrolFromWavFiles) {
  gax_testing::TempDir dir;
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const auto pcm = tone(1600, 250);
  auto from_wav = enroll_from_wav("a", write("a.wav", write_wav_i16(pcm, 16000, 1)));
  ASSERT_TRUE(from_wav) << from_wav.error().message();
  EXPECT_EQ(from_wav->embedding, enroll_from_pcm("a", pcm, 16000, 1)->embedding);

  // Float samples are clamped to -1..1 and scaled by 32767: 1.5 and 1.0 give the same sample.
  std::vector<float> f(800, 1.5f), g(800, 1.0f);
  for (std::size_t i = 0; i < f.size(); i += 2) f[i] = g[i] = -1.0f;
  auto ef = enroll_from_wav("f", write("f.wav", float_wav(f)));
  auto eg = enroll_from_wav("g", write("g.wav", float_wav(g)));
  ASSERT_TRUE(ef) << ef.error().message();
  EXPECT_EQ(ef->embedding, eg->embedding);
  std::vector<std::int16_t> alternating(800, 32767);
  for (std::size_t i = 0; i < alternating.size(); i += 2) alternating[i] = -32767;
  EXPECT_EQ(ef->embedding, enroll_from_pcm("x", alternating, 16000, 1)->embedding);

  std::string w24 = write_wav_i16(std::vector<std::int16_t>(300, 0), 16000, 1);
  w24[32] = 3;
  w24[34] = 24;
  EXPECT_EQ(enroll_from_wav("x", write("24.wav", w24)).error().message(),
            "configuration error: unsupported WAV bit depth 24 (only 16-bit signed and 32-bit float)");
  const auto missing = dir / "missing.wav";
  EXPECT_EQ(enroll_from_wav("x", missing).error().message(),
            "configuration error: open WAV " + missing.string() + ": No such file or directory");
  // A header's impossible rate is named as such, not resampled into an empty voiceprint.
  const auto fast = write("fast.wav", write_wav_i16(pcm, 0xFFFFFFFF, 1));
  EXPECT_EQ(enroll_from_wav("x", fast).error().message(),
            "configuration error: open WAV " + fast.string() +
                ": sample rate 4294967295 Hz is outside the accepted 1 to 1000000 Hz");
  std::string lying = write_wav_i16(pcm, 16000, 1);
  lying.resize(lying.size() - 100);
  EXPECT_EQ(enroll_from_wav("x", write("lying.wav", lying)).error().message(),
            "configuration error: read WAV samples: data chunk declares 3200 bytes but the file holds 3100");
}

TEST(Pcm, TheLengthCapHoldsAtEveryRate) {
  // Thirty minutes and one frame, at rates that resample up and not at all.
  for (const std::uint32_t rate : {100u, 8000u, 16000u}) {
    const std::size_t n = kMaxEnrolSeconds * rate + 1;
    std::vector<std::int16_t> samples(n, 7);
    auto e = enroll_from_pcm("long", samples, rate, 1);
    ASSERT_FALSE(e) << rate;
    EXPECT_TRUE(e.error().message().starts_with("configuration error: audio too long to enrol: " + std::to_string(n) +
                                                " samples at " + std::to_string(rate) + " Hz"))
        << e.error().message();
    EXPECT_TRUE(e.error().message().ends_with("more than 30 minutes")) << e.error().message();
  }
  // Thirty minutes exactly pass.
  EXPECT_TRUE(check_enrol_length(kMaxEnrolSeconds * 8000, 8000));
  EXPECT_FALSE(check_enrol_length(kMaxEnrolSeconds * 8000 + 1, 8000));
}

TEST(Pcm, SilenceAndAStopRequestAreNotVoiceprints) {
  auto silent = enroll_from_pcm("quiet", std::vector<std::int16_t>(16000, 0), 16000, 1);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "configuration error: audio is silent (every sample is zero): no voice to enrol");
  std::stop_source source;
  source.request_stop();
  auto stopped = enroll_from_pcm("bob", tone(16000, 300), 16000, 1, source.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "configuration error: enrolment stopped");
  EXPECT_TRUE(FilterbankEmbedder().embed(tone(16000, 300), source.get_token()).empty());
}

TEST(Wav, TheHeaderIsCheckedBeforeTheSamplesAreRead) {
  gax_testing::TempDir dir;
  // 35 minutes of 16 kHz mono as the header declares it, in a sparse file: refused from its
  // first bytes, whatever the rate (the resampling check alone let a 16 kHz file through).
  for (const std::uint32_t rate : {8000u, 16000u}) {
    const std::uint64_t data_bytes = std::uint64_t{35} * 60 * rate * 2;
    std::string header = write_wav_i16({}, rate, 1);
    for (int i = 0; i < 4; ++i) header[40 + i] = static_cast<char>((data_bytes >> (8 * i)) & 0xFF);
    const auto path = dir / ("long" + std::to_string(rate) + ".wav");
    std::ofstream(path, std::ios::binary) << header;
    std::filesystem::resize_file(path, header.size() + data_bytes);
    auto e = enroll_from_wav("long", path);
    ASSERT_FALSE(e) << rate;
    EXPECT_EQ(e.error().message(), "configuration error: open WAV " + path.string() +
                                       ": the header declares 2100.0 seconds of audio, more than 1800");
  }
  // A float file whose every sample is NaN.
  const auto nan = dir / "nan.wav";
  std::ofstream(nan, std::ios::binary) << float_wav(std::vector<float>(1600, std::nanf("")));
  auto e = enroll_from_wav("nan", nan);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "configuration error: audio holds no numbers (every sample is NaN): no voice to enrol");
}

TEST(Toml, RoundTripAndForm) {
  Enrollment e{"Bob_2.home-x", {{0.1f, -0.25f, 0.0f, 1e-8f}, "fbank-stats-v1"}};
  const std::string text = e.to_toml();
  EXPECT_EQ(text,
            "label = \"Bob_2.home-x\"\n\n[embedding]\nvalues = [0.10000000149011612, -0.25, 0.0, "
            "9.99999993922529e-09]\nmodel = \"fbank-stats-v1\"\n");
  auto back = Enrollment::from_toml(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
}

TEST(Toml, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_prefix;  // null: reads
  };
  const Case cases[] = {
      {"label only", "label = \"a\"\n", nullptr},
      {"extra keys", "label = \"a\"\nother = 1\n[embedding]\nmodel = \"m\"\nzzz = true\n", nullptr},
      {"integers as values", "label = \"a\"\n[embedding]\nvalues = [1, 2.5]\n", nullptr},
      {"no label", "[embedding]\nmodel = \"m\"\n", "configuration error: enrollment parse: missing field `label`"},
      {"label twice", "label = \"a\"\nlabel = \"b\"\n", "configuration error: enrollment parse: "},
      {"label a number", "label = 3\n", "configuration error: enrollment parse: invalid type for `label`"},
      {"values a string", "label = \"a\"\n[embedding]\nvalues = \"x\"\n",
       "configuration error: enrollment parse: invalid type for `embedding.values`"},
      {"value a string", "label = \"a\"\n[embedding]\nvalues = [\"x\"]\n",
       "configuration error: enrollment parse: invalid type in `embedding.values`"},
      {"embedding a string", "label = \"a\"\nembedding = \"x\"\n",
       "configuration error: enrollment parse: invalid type for `embedding`"},
      {"not TOML", "label = \n", "configuration error: enrollment parse: "},
      {"not UTF-8", "label = \"\xff\"\n", "configuration error: enrollment not UTF-8: "},
      {"non-ASCII outside strings", "\xc4\x95[",
       "configuration error: enrollment parse: unexpected non-ASCII character at line 1"},
      {"non-ASCII key", "label = \"a\"\n[embedding]\nmodèl = \"m\"\n",
       "configuration error: enrollment parse: unexpected non-ASCII character at line 3"},
      {"non-ASCII literal string", "label = 'Zoë'\n",
       "configuration error: enrollment parse: non-ASCII text in a literal string"},
  };
  for (const auto& c : cases) {
    auto e = Enrollment::from_toml(c.text);
    if (!c.error_prefix) {
      ASSERT_TRUE(e) << c.name << ": " << e.error().message();
      EXPECT_EQ(e->label, "a");
      continue;
    }
    ASSERT_FALSE(e) << c.name;
    EXPECT_TRUE(e.error().message().starts_with(c.error_prefix)) << c.name << ": " << e.error().message();
  }
  // Non-ASCII text is read in basic strings and comments.
  auto accented =
      Enrollment::from_toml("# voix de Zoë\nlabel = \"Zoë \\\"😀\\\"\"\n[embedding]\nmodel = \"\"\"é\"\"\"\n");
  ASSERT_TRUE(accented) << accented.error().message();
  EXPECT_EQ(accented->label, "Zoë \"😀\"");
  EXPECT_EQ(accented->embedding.model, "é");
  EXPECT_EQ(*Enrollment::from_toml(accented->to_toml()), *accented);
  auto ints = Enrollment::from_toml("label = \"a\"\n[embedding]\nvalues = [1, 2.5]\n");
  EXPECT_EQ(ints->embedding.values, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(ints->embedding.model, "");
}

}  // namespace
}  // namespace gax_voice
