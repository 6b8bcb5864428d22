#include "gax_speech/speech.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gax_async/coro.hpp"
#include "gax_http/client.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/loopback_tls.hpp"
#include "gax_testing/temp_dir.hpp"

// Replies name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_speech {
namespace {

namespace fs = std::filesystem;

TEST(LanguageCodes, TableAndPassThrough) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en", "en"},
      {"EN_US", "en"},
      {"en-US", "en"},
      {"English", "en"},
      {"Spanish", "es"},
      {"french", "fr"},
      {"Japanese", "ja"},
      {"Mandarin", "zh"},
      {"CHINESE", "zh"},
      {"zh", "zh"},
      // Outside the table: passed on as written, never forced to English.
      {"de", "de"},
      {"pt", "pt"},
      {"Deutsch", "Deutsch"},
      {"", std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_lang_code(in), want) << in;
}

TEST(Payloads, TextTranscriptsAndArrays) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"text": ""})", ""},
      {R"({"text": "hi", "transcripts": [{"text": "x"}]})", "hi"},
      {R"({"transcripts": [{"text": "a"}, 3, {"text": 5}, {"text": "b"}]})", "a\nb"},
      {R"({"transcripts": []})", std::nullopt},
      {R"([{"Content": "a"}, {"text": "b"}, 3, {"text": 1, "Content": "c"}])", "a b"},
      {R"({"other": 1})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_text_from_payload(in), want) << in;
}

TEST(Payloads, ResultFileBeforeThePrefix) {
  gax_testing::TempDir tmp;
  const auto prefix = tmp / "transcript";
  EXPECT_EQ(*read_transcription_result(prefix), std::nullopt);
  std::ofstream(tmp / "transcript") << R"({"text": "from the bare file"})";
  EXPECT_EQ(*read_transcription_result(prefix), "from the bare file");
  std::ofstream(tmp / "transcript.json") << R"({"text": "from json"})";
  EXPECT_EQ(*read_transcription_result(prefix), "from json");
  std::ofstream(tmp / "transcript.json", std::ios::trunc) << R"({"nothing": 1})";
  EXPECT_EQ(*read_transcription_result(prefix), "from the bare file");
}

TEST(AudioFiles, FirstInPathOrder) {
  gax_testing::TempDir tmp;
  fs::create_directories(tmp / "a");
  std::ofstream(tmp / "b.wav") << "x";
  std::ofstream(tmp / "a" / "c.mp3") << "x";
  std::ofstream(tmp / "a.txt") << "x";
  EXPECT_EQ(**find_audio_file(tmp.path()), tmp / "a" / "c.mp3");
  gax_testing::TempDir upper;
  std::ofstream(upper / "x.WAV") << "x";
  EXPECT_EQ(*find_audio_file(upper.path()), std::nullopt);
  EXPECT_TRUE(find_audio_file(tmp / "missing").error().is<gax_inference_types::error::Io>());
}

TEST(Formats, MediaTypesAndServiceFormats) {
  EXPECT_EQ(media_type_for_format("FLAC"), "audio/flac");
  EXPECT_EQ(media_type_for_format("mp3"), "audio/mpeg");
  EXPECT_EQ(media_type_for_format("pcm"), "audio/L16");
  EXPECT_EQ(media_type_for_format("m4a"), "audio/mp4");
  EXPECT_EQ(media_type_for_format(""), "audio/wav");
  EXPECT_EQ(*elevenlabs_output_format("MP3"), "mp3_44100_128");
  EXPECT_EQ(*elevenlabs_output_format("pcm"), "pcm_16000");
  EXPECT_EQ(*elevenlabs_output_format("wav"), "wav_44100");
  EXPECT_EQ(*elevenlabs_output_format(""), "wav_44100");
  EXPECT_EQ(elevenlabs_output_format("flac").error().message(),
            "inference failed: ElevenLabs cannot return flac audio; ask for wav, mp3 or pcm");
}

// The service as a loopback server: records what it got and answers what the test says.
struct Service : ::testing::Test {
  gax_testing::HttpReply reply{
      200, {{"Content-Type", "application/json"}}, R"({"text":"hello there","language_code":"en"})"};
  gax_testing::LoopbackHttpServer server{[this](const gax_testing::HttpRequest&) { return reply; }};
  gax_http::Client client;
  gax_testing::TempDir tmp;
  ElevenLabsAuth auth() { return {server.url("//"), "sk-t3st"}; }
};

TEST_F(Service, TranscriptionRequestGolden) {
  const auto audio = tmp / "clip.m4a";
  std::ofstream(audio, std::ios::binary) << std::string("RIFF\0\x01", 6);
  auto r = gax_async::block_on(transcribe_elevenlabs(client, auth(), "scribe_v1", {audio.string(), "English"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hello there");
  EXPECT_EQ(r->language, "en");
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/speech-to-text");  // two trailing slashes of the base become none
  EXPECT_EQ(got.header("xi-api-key"), "sk-t3st");
  const std::string type = got.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(got.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"model_id\"\r\n\r\nscribe_v1\r\n" + "--" +
                          b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n\r\n" +
                          std::string("RIFF\0\x01", 6) + "\r\n" + "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"language_code\"\r\n\r\nEnglish\r\n--" + b +
                          "--\r\n");
}

TEST_F(Service, TranscriptionRepliesAndFailures) {
  const auto audio = tmp / "a.wav";
  std::ofstream(audio) << "x";
  auto run = [&](std::string path = {}) {
    return gax_async::block_on(
        transcribe_elevenlabs(client, auth(), "scribe_v1", {path.empty() ? audio.string() : path, std::nullopt}));
  };
  reply.body = R"({"text":"","language_code":5})";
  auto empty = run();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->language, std::nullopt);
  EXPECT_EQ(server.requests().back().body.find("language_code"), std::string::npos);
  // A file name that is not UTF-8 is uploaded as audio.wav.
  const auto odd = tmp / "\xff.wav";
  std::ofstream(odd) << "y";
  reply.body = R"({"text":"ok"})";
  ASSERT_TRUE(run(odd.string()));
  EXPECT_NE(server.requests().back().body.find("filename=\"audio.wav\""), std::string::npos);
  EXPECT_EQ(run(tmp.path().string()).error().message(), "io error: Is a directory");
  const std::pair<gax_testing::HttpReply, std::string> cases[] = {
      // The service's own error names why; the call's key is taken out of it; anything else is sized.
      {gax_testing::HttpReply::text(401, R"({"detail":{"status":"invalid_api_key","message":"key sk-t3st refused"}})"),
       "inference failed: ElevenLabs STT returned 401 Unauthorized: invalid_api_key: key [redacted] refused"},
      {gax_testing::HttpReply::text(401, "bad key sk-t3st"),
       "inference failed: ElevenLabs STT returned 401 Unauthorized: a reply of 15 bytes"},
      {gax_testing::HttpReply::text(200, "<html>"), "inference failed: parse ElevenLabs STT response: "},
      {gax_testing::HttpReply::text(200, R"({"txt":"x"})"), "inference failed: ElevenLabs STT response missing text"},
  };
  for (const auto& [r, prefix] : cases) {
    reply = r;
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
    EXPECT_EQ(got.error().message().find("sk-t3st"), std::string::npos) << got.error().message();
  }
  EXPECT_TRUE(run((tmp / "missing.wav").string()).error().is<gax_inference_types::error::Io>());
  server.stop();
  EXPECT_TRUE(run().error().message().starts_with("inference failed: ElevenLabs STT request failed: "));
}

TEST_F(Service, SynthesisRequestGoldenAndOutput) {
  reply = {200, {{"Content-Type", "audio/mpeg"}}, std::string("ID3\0\xff", 5)};
  const auto out = tmp / "out" / "hi.mp3";
  TtsRequest req{"Hello, world", "voice/1 x", "fr", out.string(), "MP3"};
  auto r = gax_async::block_on(synthesize_elevenlabs(client, auth(), "eleven_v3", req, tmp.path()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->audio_path, out);
  EXPECT_EQ(r->media_type, "audio/mpeg");
  EXPECT_EQ(r->voice_used, "voice/1 x");
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("ID3\0\xff", 5));
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.target, "/v1/text-to-speech/voice%2F1%20x?output_format=mp3_44100_128");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("xi-api-key"), "sk-t3st");
  EXPECT_EQ(got.body, R"({"text":"Hello, world","model_id":"eleven_v3","language_code":"fr"})");

  // No voice, no language, no output path: the default voice and a scratch file named by format.
  auto d = gax_async::block_on(synthesize_elevenlabs(client, auth(), "m", {"x"}, tmp.path()));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->voice_used, kDefaultElevenLabsVoice);
  EXPECT_EQ(d->audio_path.filename(), "speech.wav");
  EXPECT_TRUE(d->audio_path.parent_path().filename().string().starts_with("gax-audio-out-"));
  EXPECT_EQ(server.requests().at(1).target, "/v1/text-to-speech/MKCjzDUor9GPjfCOGOtw?output_format=wav_44100");
  EXPECT_EQ(server.requests().at(1).body, R"({"text":"x","model_id":"m"})");

  // A voice that is a dot step stays a name: it cannot climb out of /v1/text-to-speech.
  TtsRequest dots{"x", "..", std::nullopt, std::nullopt, "wav"};
  ASSERT_TRUE(gax_async::block_on(synthesize_elevenlabs(client, auth(), "m", dots, tmp.path())));
  EXPECT_EQ(server.requests().at(2).target, "/v1/text-to-speech/%2E%2E?output_format=wav_44100");

  // A format the service cannot return is refused before anything is sent.
  auto flac = gax_async::block_on(synthesize_elevenlabs(client, auth(), "m", {"x", {}, {}, {}, "flac"}, tmp.path()));
  EXPECT_EQ(flac.error().message(), "inference failed: ElevenLabs cannot return flac audio; ask for wav, mp3 or pcm");
  EXPECT_EQ(server.requests().size(), 3u);
  reply = gax_testing::HttpReply::text(422, "text too long \xff");
  auto bad = gax_async::block_on(synthesize_elevenlabs(client, auth(), "m", {"x"}, tmp.path()));
  EXPECT_EQ(bad.error().message(),
            "inference failed: ElevenLabs TTS returned 422 Unprocessable Entity: a reply of 15 bytes");
  reply = gax_testing::HttpReply::text(
      422, R"({"detail":[{"loc":["body","text"],"msg":"text too long \u00e9","type":"value_error"}]})");
  auto refused = gax_async::block_on(synthesize_elevenlabs(client, auth(), "m", {"x"}, tmp.path()));
  EXPECT_EQ(refused.error().message(),
            "inference failed: ElevenLabs TTS returned 422 Unprocessable Entity: value_error: text too long \u00e9");
}

// A client built on a degraded certificate store names the degradation after a connection failure
// of either request, and only there: not after a time-out, not after a reply the service sent.
TEST(ElevenLabsDegradedClient, ConnectionFailuresCarryTheDegradationNote) {
  gax_testing::LoopbackTlsServer signed_privately;
  gax_testing::LoopbackTlsServer silent(gax_testing::LoopbackTlsServer::Mode::silent);
  gax_testing::LoopbackHttpServer refusing(
      [](const gax_testing::HttpRequest&) { return gax_testing::HttpReply::text(401, "bad key"); });
  gax_testing::TempDir tmp;
  const auto audio = tmp.write("a.wav", "x");
  // The refused handshake and the refusing reply end as soon as they come: their client's limit is
  // only a bound on a busy machine. The silent server is the time-out case, with a short limit.
  const auto client_within = [](std::chrono::milliseconds timeout) {
    gax_http::Limits limits;
    limits.timeout = timeout;
    return gax_http::make_client(limits, gax_http::Trust{gax_http::TrustRoots::builtin_only});
  };
  auto client = client_within(std::chrono::seconds(60));
  auto short_client = client_within(std::chrono::milliseconds(300));
  ASSERT_TRUE(client);
  ASSERT_TRUE(short_client);
  const std::string note = "the OS certificate store failed to load (x), so ...";
  const auto on = [&](const std::string& base) -> const gax_http::Client& {
    return base == silent.url("") ? **short_client : **client;
  };
  auto stt = [&](const std::string& base) {
    return gax_async::block_on(
        transcribe_elevenlabs(on(base), {base, "sk-t3st"}, "scribe_v1", {audio.string(), std::nullopt}, note));
  };
  auto tts = [&](const std::string& base) {
    return gax_async::block_on(synthesize_elevenlabs(on(base), {base, "sk-t3st"}, "m", {"x"}, tmp.path(), note));
  };
  const std::string suffix = " [" + note + "]";
  auto refused_stt = stt(signed_privately.url(""));
  ASSERT_FALSE(refused_stt);
  EXPECT_TRUE(refused_stt.error().message().starts_with("inference failed: ElevenLabs STT request failed: "));
  EXPECT_TRUE(refused_stt.error().message().ends_with(suffix)) << refused_stt.error().message();
  auto refused_tts = tts(signed_privately.url(""));
  ASSERT_FALSE(refused_tts);
  EXPECT_TRUE(refused_tts.error().message().starts_with("inference failed: ElevenLabs TTS request failed: "));
  EXPECT_TRUE(refused_tts.error().message().ends_with(suffix)) << refused_tts.error().message();
  for (const auto& base : {silent.url(""), refusing.url("")}) {
    SCOPED_TRACE(base);
    auto a = stt(base);
    auto b = tts(base);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().message().find(note), std::string::npos) << a.error().message();
    EXPECT_EQ(b.error().message().find(note), std::string::npos) << b.error().message();
  }
  // Without a note nothing is appended.
  auto plain = gax_async::block_on(transcribe_elevenlabs(**client, {signed_privately.url(""), "sk-t3st"}, "scribe_v1",
                                                         {audio.string(), std::nullopt}));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message().find(" ["), std::string::npos) << plain.error().message();
}

}  // namespace
}  // namespace gax_speech
