/*
 * Exercises the code around the speech engine without whisper.cpp itself: the model cache and its
 * downloads, WAV decoding, resampling, the thread count, and the transcription flow. Downloads go
 * to a loopback HTTP server and files to temporary directories. The transcription test puts a fake
 * backend behind the engine, which records the parameters it receives and can be told to fail at a
 * chosen step. Error messages are mostly compared whole, so rewording one in the code under test
 * breaks a test here.
 */
#include "gax_whisper/whisper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "gax_base/hash.hpp"
#include "gax_home/env.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_voice/wav.hpp"

// Replies and fixtures name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_whisper {
namespace {

namespace fs = std::filesystem;

// Services whose HOME points into the temporary directory, so the cache paths resolve there and
// each test starts with no cache directory.
struct Cache : ::testing::Test {
  gax_testing::TempDir tmp;
  gax_services::Services s = gax_services::test_services(
      {gax_testing::ManualClock::make(), nullptr, tmp / "gaxhome", {{"HOME", (tmp / "user").string()}}});
  fs::path dir() const { return tmp / "user" / ".gax" / "whisper"; }
  // Lists what is in the cache apart from lock files, so a partial download left behind would show
  // up. The directory must exist, or the iterator throws. Iteration order is unspecified, so
  // comparing with a fixed list works for at most one file.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().extension() != ".lock") out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(Cache, PathsAndTheCachedCheck) {
  // These two checks must stay ahead of resolve_model_path, which creates the directory.
  EXPECT_FALSE(model_cached(*s.env, "base"));
  EXPECT_FALSE(fs::exists(dir()));  // the check creates nothing
  auto p = resolve_model_path(*s.env, "base");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir() / "ggml-base.bin");
  EXPECT_TRUE(fs::is_directory(dir()));
  // One byte is enough to count as cached: the check does not judge the content.
  std::ofstream(*p) << "x";
  EXPECT_TRUE(model_cached(*s.env, "base"));
  // Without HOME the directory lookup is an error, while the cached check just answers no.
  const gax_home::MapEnv none;
  EXPECT_EQ(whisper_cache_dir(none).error().message(), "whisper: no home dir");
  EXPECT_FALSE(model_cached(none, "base"));
}

TEST_F(Cache, DownloadChecksAndRenames) {
  const std::string model = "ggml model bytes";
  const std::string sha = gax_base::sha256_hex(model);
  // Three answers: "tiny" comes with its true SHA-256 as a quoted ETag, "bad" sends the same bytes
  // under a well-formed hash that does not match them, and any other path is a 404.
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest& r) {
    if (r.path == "/repo/ggml-tiny.bin") return gax_testing::HttpReply{200, {{"ETag", "\"" + sha + "\""}}, model};
    if (r.path == "/repo/ggml-bad.bin")
      return gax_testing::HttpReply{200, {{"X-Linked-Etag", "\"" + std::string(64, 'a') + "\""}}, model};
    return gax_testing::HttpReply::text(404, "no such file");
  });
  const ModelSource source{server.url("/repo")};
  auto p = ensure_model(s, source, "tiny");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, dir() / "ggml-tiny.bin");
  std::ifstream in(*p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), model);
  EXPECT_EQ(files(), std::vector<fs::path>{"ggml-tiny.bin"});
  // Cached now: no second request.
  ASSERT_TRUE(ensure_model(s, source, "tiny"));
  // Counted before the failing fetches below, which send requests of their own.
  EXPECT_EQ(server.requests().size(), 1u);

  auto missing = ensure_model(s, source, "nope");
  EXPECT_EQ(missing.error().message(),
            "whisper model download " + server.url("/repo/ggml-nope.bin") + " returned 404 Not Found");
  auto bad = ensure_model(s, source, "bad");
  EXPECT_EQ(bad.error().message(), "whisper model download " + server.url("/repo/ggml-bad.bin") + ": SHA-256 " + sha +
                                       " differs from the server's " + std::string(64, 'a'));
  EXPECT_EQ(files(), std::vector<fs::path>{"ggml-tiny.bin"});  // no partial files left behind
}

// Four threads ask for the same model. One request in total and four successes mean that the
// others waited for the first download and used its file. The reply has no hash header, so a
// download without one is accepted too.
TEST_F(Cache, ConcurrentFetchesOfOneModelDownloadItOnce) {
  std::atomic<int> hits{0};
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest&) {
    ++hits;
    return gax_testing::HttpReply{200, {}, std::string(1 << 20, 'm')};
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (ensure_model(s, ModelSource{server.url("/r")}, "small")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(fs::file_size(dir() / "ggml-small.bin"), 1u << 20);
  // No thread left a partial file beside the finished model.
  EXPECT_EQ(files(), std::vector<fs::path>{"ggml-small.bin"});
}

// The raw reply promises 100 bytes, sends the 5 of "short" and closes the connection. Only the
// start of the message is compared, which leaves the wording of the transport error open.
TEST_F(Cache, ATruncatedBodyIsNotRenamedIntoPlace) {
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply{
        .raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"), .close = true};
  });
  auto r = ensure_model(s, ModelSource{server.url("/r")}, "cut");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("whisper model download " + server.url("/r/ggml-cut.bin") + ": "))
      << r.error().message();
  EXPECT_TRUE(files().empty());
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Patches the format fields of a canonical 44-byte header: tag at 20, channels at 22, block align
// at 32, bits at 34. Only the low byte of each little-endian field is written, so values must stay
// below 256. One channel of 24 bits gives an align of 3. The sample bytes and the data size at 40
// are left alone, so callers must make those fit.
std::string with_format(std::string wav, std::uint16_t tag, std::uint16_t bits, std::uint16_t channels) {
  wav[20] = static_cast<char>(tag);
  wav[22] = static_cast<char>(channels);
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  wav[32] = static_cast<char>(align);
  wav[34] = static_cast<char>(bits);
  return wav;
}

TEST(Decode, SampleFormatsToMonoFloats) {
  gax_testing::TempDir tmp;
  // Each frame is averaged to mono: (16384, 0) is (0.5 + 0) / 2 = 0.25, and (-32768, 0) is (-1 +
  // 0) / 2 = -0.5.
  write(tmp / "stereo.wav", gax_voice::write_wav_i16({16384, 0, -32768, 0}, 8000, 2));
  auto a = decode_wav_file(tmp / "stereo.wav");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->sample_rate, 8000u);
  EXPECT_EQ(a->samples, (std::vector<float>{0.25f, -0.5f}));
  // 8-bit samples are unsigned around 128; 24-bit ones signed.
  std::string w8 = with_format(gax_voice::write_wav_i16({0, 0}, 16000, 1), 1, 8, 1);
  // Keeps the header alone, then appends four one-byte samples and sets the data size to match.
  w8.resize(44);
  // The explicit length is needed because the first byte is zero, which would end a plain C
  // string.
  w8 += std::string("\x00\x80\xff\x40", 4);
  w8[40] = 4;
  write(tmp / "8.wav", w8);
  // Each byte maps to (value - 128) / 128: 0 gives -1, 128 gives 0, 255 gives 127/128 and 64 gives
  // -0.5.
  EXPECT_EQ(decode_wav_file(tmp / "8.wav")->samples, (std::vector<float>{-1.0f, 0.0f, 127.0f / 128, -0.5f}));
  // Three 16-bit samples take 6 bytes, room for two 24-bit ones. Little-endian 00 00 40 is
  // 4194304, and divided by 8388608 that is 0.5; 00 00 c0 is its negative.
  std::string w24 = with_format(gax_voice::write_wav_i16({0, 0, 0}, 16000, 1), 1, 24, 1);
  std::memcpy(w24.data() + 44, "\x00\x00\x40\x00\x00\xc0", 6);
  write(tmp / "24.wav", w24);
  EXPECT_EQ(decode_wav_file(tmp / "24.wav")->samples, (std::vector<float>{0.5f, -0.5f}));
  // Format tag 3 is IEEE float. The two 16-bit samples leave exactly the 4 bytes of one float.
  std::string wf = with_format(gax_voice::write_wav_i16({0, 0}, 16000, 1), 3, 32, 1);
  const float f = 0.75f;
  std::memcpy(wf.data() + 44, &f, 4);
  write(tmp / "f.wav", wf);
  EXPECT_EQ(decode_wav_file(tmp / "f.wav")->samples, (std::vector<float>{0.75f}));
  // A header that claims more data than there is: what is there is decoded.
  std::string lying = gax_voice::write_wav_i16({32767, 16384}, 16000, 1);
  // The header now claims 100 data bytes where 4 follow.
  lying[40] = 100;
  write(tmp / "lying.wav", lying);
  EXPECT_EQ(decode_wav_file(tmp / "lying.wav")->samples.size(), 2u);
  write(tmp / "junk.wav", "junk");
  EXPECT_EQ(decode_wav_file(tmp / "junk.wav").error().message(),
            "whisper: open wav " + (tmp / "junk.wav").string() + ": not a RIFF/WAVE file");
  // The rate is the largest 32-bit value, so it must be refused from the header before anything is
  // computed with it.
  write(tmp / "fast.wav", gax_voice::write_wav_i16({1, 2}, 0xFFFFFFFF, 1));
  EXPECT_EQ(decode_wav_file(tmp / "fast.wav").error().message(),
            "whisper: open wav " + (tmp / "fast.wav").string() +
                ": sample rate 4294967295 Hz is outside the accepted 1 to 1000000 Hz");
}

TEST(Resample, BlocksTailAndRate) {
  // Empty input gives empty output, not a zero-filled block.
  EXPECT_TRUE(resample_to_16k({}, 44100)->empty());
  EXPECT_EQ(resample_to_16k(std::vector<float>(10, 0.0f), 0).error().message(),
            "whisper: resampler init: sample rate is 0");
  // 1000 samples are one zero-filled block of 1024: 1024 x 16000 / 44100 = 371.5 samples out.
  auto short_one = resample_to_16k(std::vector<float>(1000, 0.1f), 44100);
  ASSERT_TRUE(short_one);
  EXPECT_NEAR(static_cast<double>(short_one->size()), 371.5, 2);
  // A second of a 1 kHz tone at 48 kHz keeps its length and its level.
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * 3.14159265 * 1000 * i / 48000.0);
  auto out = resample_to_16k(tone, 48000);
  ASSERT_TRUE(out);
  // 46 whole blocks and a zero-filled 47th: 48128 samples in, a third of them out.
  EXPECT_NEAR(static_cast<double>(out->size()), 48128 / 3.0, 2);
  float peak = 0;
  // Looks only at the middle of the roughly 16043 output samples, since the filter's start and the
  // zero-filled tail do not hold the steady level.
  for (std::size_t i = 2000; i < 14000; ++i) peak = std::max(peak, std::abs((*out)[i]));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

// Surrounding spaces and a plus sign are accepted. Numbers below 1 and text that is not wholly a
// number give 1, so "2x" is not read as 2.
TEST(Threads, FromTheEnvironment) {
  const std::pair<const char*, int> cases[] = {{" 4 ", 4}, {"0", 1}, {"-2", 1}, {"four", 1},
                                               {"+3", 3},  {"", 1},  {"2x", 1}};
  for (const auto& [value, want] : cases) {
    gax_home::MapEnv env;
    env.set("WHISPER_N_THREADS", value);
    EXPECT_EQ(thread_count(env), want) << value;
  }
  EXPECT_EQ(thread_count(gax_home::MapEnv{}), 1);
}

// A whisper.cpp stand-in: records what it was given and answers with fixed segments.
struct Fake : WhisperBackend {
  std::vector<std::string> segments{" Hello", " world. "};
  // Names the one step that fails. It is read at each call, so a test can change it after the
  // model is loaded.
  std::string fail_at;  // "load", "state", "full", "segment"
  mutable int loads = 0;
  // Mutable because State holds the fake by const reference and still records into it.
  mutable FullParams seen;
  mutable std::size_t samples_seen = 0;
  struct State : WhisperState {
    // A reference, not a copy: the fake must outlive the engine built on it, and later changes to
    // its segments show in the next transcription.
    const Fake& f;
    explicit State(const Fake& f) : f(f) {}
    std::expected<void, std::string> full(const FullParams& p, std::span<const float> s) override {
      f.seen = p;
      f.samples_seen = s.size();
      if (f.fail_at == "full") return std::unexpected(std::string("encoder failed"));
      return {};
    }
    int n_segments() const override { return static_cast<int>(f.segments.size()); }
    std::expected<std::string, std::string> segment_text(int i) const override {
      if (f.fail_at == "segment") return std::unexpected(std::string("bad token"));
      return f.segments[static_cast<std::size_t>(i)];
    }
  };
  struct Context : WhisperContext {
    const Fake& f;
    explicit Context(const Fake& f) : f(f) {}
    std::expected<std::unique_ptr<WhisperState>, std::string> create_state() override {
      if (f.fail_at == "state") return std::unexpected(std::string("out of memory"));
      return std::make_unique<State>(f);
    }
  };
  std::expected<std::shared_ptr<WhisperContext>, std::string> load(const fs::path&, const ContextParams& p) override {
    // Counted before the checks below, so failed loads count as well.
    ++loads;
    // Pins the parameters the engine loads with: no GPU, no flash attention, no token timestamps,
    // and a memory size of 128 MiB (134217728). Any other value fails the load with a text of its
    // own.
    if (p.use_gpu || p.flash_attn || p.dtw_token_timestamps || p.dtw_mem_size != (128u << 20))
      return std::unexpected(std::string("unexpected context parameters"));
    if (fail_at == "load") return std::unexpected(std::string("invalid model file"));
    return std::make_shared<Context>(*this);
  }
};

TEST(Transcribe, SegmentsParametersAndErrors) {
  gax_testing::TempDir tmp;
  write(tmp / "m.bin", "model");
  write(tmp / "a.wav", gax_voice::write_wav_i16(std::vector<std::int16_t>(1600, 100), 16000, 1));
  Fake fake;
  auto stt = WhisperStt::load_from_path(fake, tmp / "m.bin", "auto");
  ASSERT_TRUE(stt);
  gax_home::MapEnv env;
  env.set("WHISPER_N_THREADS", "3");
  auto text = stt->transcribe_file(tmp / "a.wav", env);
  ASSERT_TRUE(text) << text.error().message();
  // The segments " Hello" and " world. " are joined as they are and only the outer spaces are
  // trimmed.
  EXPECT_EQ(*text, "Hello world.");
  EXPECT_EQ(fake.samples_seen, 1600u);  // 16 kHz audio is not resampled
  EXPECT_EQ(fake.seen.language, "auto");
  EXPECT_EQ(fake.seen.n_threads, 3);
  EXPECT_EQ(fake.seen.best_of, 1);
  EXPECT_TRUE(fake.seen.no_context && fake.seen.suppress_non_speech_tokens);
  EXPECT_FLOAT_EQ(fake.seen.no_speech_threshold, 0.6f);
  // One second at 48 kHz comes to about 16043 samples at 16 kHz, since the last block is
  // zero-filled.
  EXPECT_EQ(*stt->transcribe(std::vector<float>(48000, 0.0f), 48000, env), "Hello world.");
  EXPECT_GT(fake.samples_seen, 15900u);
  fake.segments.clear();
  // No segments is a success with empty text, not an error.
  EXPECT_EQ(*stt->transcribe(std::vector<float>(16, 0.0f), 16000, env), "");
  // At least one segment is needed again, or the "segment" failure below would never be reached.
  fake.segments = {"x"};
  for (const auto& [at, message] :
       std::vector<std::pair<std::string, std::string>>{{"state", "whisper: state: out of memory"},
                                                        {"full", "whisper: full: encoder failed"},
                                                        {"segment", "whisper: get_segment_text: bad token"}}) {
    // The same loaded engine serves all three cases, and each message names the step that failed.
    fake.fail_at = at;
    EXPECT_EQ(stt->transcribe(std::vector<float>(16, 0.0f), 16000, env).error().message(), message);
  }
  fake.fail_at = "load";
  EXPECT_EQ(WhisperStt::load_from_path(fake, tmp / "m.bin", "en").error().message(),
            "whisper: ctx init: invalid model file");
  const int loads = fake.loads;
  // The byte 0xff never occurs in UTF-8. The file need not exist, because the path is refused
  // first.
  EXPECT_EQ(WhisperStt::load_from_path(fake, fs::path("/tmp/\xff.bin"), "en").error().message(),
            "whisper: model path is not utf-8");
  EXPECT_EQ(fake.loads, loads);  // refused before the backend was asked
}

}  // namespace
}  // namespace gax_whisper
