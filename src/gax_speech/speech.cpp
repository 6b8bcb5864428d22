#include "gax_speech/speech.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "gax_async/coro.hpp"
#include "gax_base/id.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/regular_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"
#include "gax_speech/internal/failed.hpp"

namespace gax_speech::detail {

// The synthesis request's JSON body, in the service's documented key order.
struct TtsBody {
  std::string text;
  std::string model_id;
  std::optional<std::string> language_code;
};

}  // namespace gax_speech::detail

GAX_JSON_DECLARE(gax_speech::detail::TtsBody)
GAX_JSON_RECORD(gax_speech::detail::TtsBody, "TtsBody", gax_json::field("text", &gax_speech::detail::TtsBody::text),
                gax_json::field("model_id", &gax_speech::detail::TtsBody::model_id),
                gax_json::field("language_code", &gax_speech::detail::TtsBody::language_code))

namespace gax_speech {
namespace {

namespace fs = std::filesystem;
namespace ie = gax_inference_types::error;

using internal::failed;

// A client built on a degraded certificate store says so after its connection failures, the one
// kind of failure the degradation can explain (a time-out cannot be a refused certificate).
std::string degradation_note(const gax_http::Error& error, const std::optional<std::string>& degradation) {
  if (!degradation || error.kind != gax_http::ErrorKind::connect) return {};
  return " [" + *degradation + "]";
}
InferenceError io(const std::error_code& ec) { return ie::Io{ec.message()}; }
InferenceError io_errno(int err) { return ie::Io{std::strerror(err)}; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

std::optional<std::string> normalize_lang_code(std::string_view language) {
  if (language.empty()) return std::nullopt;
  const std::string l = ascii_lower(language);
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"en", "en"},       {"es", "es"},      {"fr", "fr"},      {"ja", "ja"},      {"zh", "zh"},
      {"en-us", "en"},    {"en_us", "en"},   {"english", "en"}, {"spanish", "es"}, {"french", "fr"},
      {"japanese", "ja"}, {"chinese", "zh"}, {"mandarin", "zh"}};
  for (const auto& [in, code] : kTable)
    if (l == in) return std::string(code);
  return std::string(language);
}

std::optional<std::string> extract_text_from_payload(std::string_view text) {
  // A recogniser's transcript may hold lone surrogate escapes or bytes that are not UTF-8: read
  // mended (U+FFFD), never taken for no text.
  auto parsed = gax_json::parse_peer(text);
  if (!parsed) return std::nullopt;
  const gax_json::Value& v = *parsed;
  if (auto t = gax_json::string_at(v, {"text"})) return t;
  if (const auto* o = v.if_object()) {
    const auto it = o->find("transcripts");
    if (it != o->end() && it->value().is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& e : it->value().as_array()) {
        auto t = gax_json::string_at(e, {"text"});
        if (!t) continue;
        if (!first) joined += '\n';
        joined += *t;
        first = false;
      }
      if (!joined.empty()) return joined;
    }
    return std::nullopt;
  }
  if (const auto* a = v.if_array()) {
    std::string joined;
    bool first = true;
    for (const auto& e : *a) {
      const auto* o = e.if_object();
      if (!o) continue;
      const char* key = o->contains("text") ? "text" : "Content";
      auto t = gax_json::string_at(e, {key});
      if (!t) continue;
      if (!first) joined += ' ';
      joined += *t;
      first = false;
    }
    if (!joined.empty()) return joined;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, InferenceError> read_transcription_result(const fs::path& prefix) {
  for (const fs::path& candidate : {fs::path(prefix.string() + ".json"), prefix}) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (ec || !fs::exists(candidate, ec)) continue;
    std::ifstream in(candidate, std::ios::binary);
    if (!in) return std::unexpected(io_errno(errno));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::unexpected(io_errno(EIO));
    if (auto t = extract_text_from_payload(text)) return t;
  }
  return std::optional<std::string>{};
}

std::expected<void, InferenceError> collect_audio_files(const fs::path& directory, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io(ec));
    const fs::path& p = it->path();
    if (it->is_directory(ec)) {
      if (auto r = collect_audio_files(p, found); !r) return r;
      continue;
    }
    const std::string ext = p.extension().string();
    if (ext == ".flac" || ext == ".wav" || ext == ".mp3" || ext == ".pcm" || ext == ".m4a") found.push_back(p);
  }
  if (ec) return std::unexpected(io(ec));
  return {};
}

std::expected<std::optional<fs::path>, InferenceError> find_audio_file(const fs::path& directory) {
  std::vector<fs::path> found;
  if (auto r = collect_audio_files(directory, found); !r) return std::unexpected(r.error());
  if (found.empty()) return std::optional<fs::path>{};
  // Component by component, as path comparison does.
  return *std::ranges::min_element(found, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

std::string media_type_for_format(std::string_view format) {
  const std::string f = ascii_lower(format);
  if (f == "flac") return "audio/flac";
  if (f == "mp3") return "audio/mpeg";
  if (f == "pcm") return "audio/L16";
  if (f == "m4a") return "audio/mp4";
  return "audio/wav";
}

std::expected<std::string, InferenceError> elevenlabs_output_format(std::string_view format) {
  const std::string f = ascii_lower(format);
  if (f == "mp3") return std::string("mp3_44100_128");
  if (f == "pcm") return std::string("pcm_16000");
  if (f == "wav" || f.empty()) return std::string("wav_44100");
  return std::unexpected(
      failed(fmt::format("ElevenLabs cannot return {} audio; ask for wav, mp3 or pcm", std::string(format))));
}

std::expected<fs::path, InferenceError> temp_work_dir(const fs::path& temp_root, std::string_view prefix) {
  std::string pattern = (temp_root / fmt::format("gax-{}-XXXXXX", prefix)).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(io_errno(errno));
  return fs::path(pattern);
}

std::expected<fs::path, InferenceError> requested_or_temp_output(const fs::path& temp_root,
                                                                 const std::optional<std::string>& requested,
                                                                 std::string_view format) {
  if (requested) return fs::path(*requested);
  auto dir = temp_work_dir(temp_root, "audio-out");
  if (!dir) return std::unexpected(dir.error());
  return *dir / fmt::format("speech.{}", format);
}

gax_async::Task<std::expected<SttResult, InferenceError>> transcribe_elevenlabs(
    const gax_http::Client& client, ElevenLabsAuth auth, std::string model_name, SttRequest request,
    std::optional<std::string> degradation) {
  using R = std::expected<SttResult, InferenceError>;
  const fs::path audio(request.audio_path);
  std::string file_name = audio.filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." || !gax_base::is_valid_utf8(file_name))
    file_name = "audio.wav";
  // A caller's file: read only when regular (a FIFO would hold the wait for ever, as the wait lasts
  // until the job returns), in chunks between which a cancelled wait's stop is looked at.
  auto read_all = [path = request.audio_path](std::stop_token stop) -> std::expected<std::string, InferenceError> {
    auto read = gax_base::read_regular_file(path, {.stop = std::move(stop)});
    if (!read) {
      const gax_base::OsError& e = read.error();
      if (e.kind == gax_base::OsErrorKind::os) return std::unexpected(io_errno(e.os_errno));
      // A folder keeps the system's text it always had.
      std::error_code ec;
      if (fs::is_directory(path, ec)) return std::unexpected(io_errno(EISDIR));
      return std::unexpected(InferenceError(ie::Io{e.text}));
    }
    if (!*read) return std::unexpected(io_errno(ENOENT));
    return std::move(**read);
  };
  auto bytes = co_await gax_async::spawn_blocking(std::move(read_all));
  if (!bytes) co_return R(std::unexpect, bytes.error());

  const std::string boundary = "gax-" + gax_base::short_id() + gax_base::short_id();
  std::string body;
  auto part = [&](std::string_view disposition, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  part("name=\"model_id\"", model_name);
  std::string quoted;
  for (const char c : file_name) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  part("name=\"file\"; filename=\"" + quoted + "\"", *bytes);
  if (request.language) part("name=\"language_code\"", *request.language);
  body += "--" + boundary + "--\r\n";

  gax_http::Request req;
  req.method = "POST";
  req.url = std::string(gax_base::trim_trailing_slashes(auth.base)) + "/v1/speech-to-text";
  req.headers = {{"xi-api-key", auth.api_key, true},
                 {"Content-Type", "multipart/form-data; boundary=" + boundary, false}};
  req.body = std::move(body);
  auto reply = co_await client.send(std::move(req));
  if (!reply)
    co_return R(std::unexpect, failed("ElevenLabs STT request failed: " + reply.error().message +
                                      degradation_note(reply.error(), degradation)));
  if (reply->status < 200 || reply->status > 299)
    co_return R(std::unexpect,
                failed(fmt::format("ElevenLabs STT returned {}: {}", gax_http::status_text(reply->status),
                                   gax_http::failed_reply_text(reply->body, gax_http::ErrorShape::elevenlabs,
                                                               std::array{std::string_view(auth.api_key)}))));
  auto parsed = gax_json::parse_peer(reply->body);
  if (!parsed) co_return R(std::unexpect, failed("parse ElevenLabs STT response: " + parsed.error().message()));
  auto text = gax_json::string_at(*parsed, {"text"});
  if (!text) co_return R(std::unexpect, failed("ElevenLabs STT response missing text"));
  co_return SttResult{std::move(*text), gax_json::string_at(*parsed, {"language_code"})};
}

gax_async::Task<std::expected<TtsResult, InferenceError>> synthesize_elevenlabs(
    const gax_http::Client& client, ElevenLabsAuth auth, std::string model_name, TtsRequest request, fs::path temp_root,
    std::optional<std::string> degradation) {
  using R = std::expected<TtsResult, InferenceError>;
  const std::string voice = request.voice.value_or(std::string(kDefaultElevenLabsVoice));
  auto output_format = elevenlabs_output_format(request.format);
  if (!output_format) co_return R(std::unexpect, output_format.error());
  gax_http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/v1/text-to-speech/{}?output_format={}", gax_base::trim_trailing_slashes(auth.base),
                        gax_base::percent_encode_segment(voice), *output_format);
  req.headers = {{"xi-api-key", auth.api_key, true}, {"Content-Type", "application/json", false}};
  req.body = gax_json::to_string(detail::TtsBody{request.text, model_name, request.language});
  auto reply = co_await client.send(std::move(req));
  if (!reply)
    co_return R(std::unexpect, failed("ElevenLabs TTS request failed: " + reply.error().message +
                                      degradation_note(reply.error(), degradation)));
  if (reply->status < 200 || reply->status > 299)
    co_return R(std::unexpect,
                failed(fmt::format("ElevenLabs TTS returned {}: {}", gax_http::status_text(reply->status),
                                   gax_http::failed_reply_text(reply->body, gax_http::ErrorShape::elevenlabs,
                                                               std::array{std::string_view(auth.api_key)}))));
  auto save = [temp_root, requested = request.output_path, format = request.format,
               audio = std::move(reply->body)](std::stop_token) -> std::expected<fs::path, InferenceError> {
    auto dest = requested_or_temp_output(temp_root, requested, format);
    if (!dest) return dest;
    std::error_code ec;
    if (dest->has_parent_path()) fs::create_directories(dest->parent_path(), ec);
    if (ec) return std::unexpected(io(ec));
    std::ofstream out(*dest, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(io_errno(errno ? errno : EIO));
    out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    out.close();
    if (!out) return std::unexpected(io_errno(EIO));
    return dest;
  };
  auto dest = co_await gax_async::spawn_blocking(std::move(save));
  if (!dest) co_return R(std::unexpect, dest.error());
  co_return TtsResult{*dest, media_type_for_format(request.format), voice};
}

}  // namespace gax_speech
