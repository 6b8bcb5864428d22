#include "gax_whisper/whisper.hpp"

#include <fcntl.h>
#include <soxr.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "gax_base/file_env.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/id.hpp"
#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_services/services.hpp"
#include "gax_voice/wav.hpp"

namespace gax_whisper {
namespace {

auto log() { return gax_base::logger(gax_base::log_target::whisper); }

WhisperError other(std::string m) { return {WhisperError::Kind::other, {}, std::move(m)}; }
WhisperError io(std::string what, int err) { return {WhisperError::Kind::io, std::move(what), std::strerror(err)}; }
WhisperError io(std::string what, const std::error_code& ec) {
  return {WhisperError::Kind::io, std::move(what), ec.message()};
}
WhisperError io(std::string what, std::string detail) {
  return {WhisperError::Kind::io, std::move(what), std::move(detail)};
}

std::string file_name(std::string_view name) { return "ggml-" + std::string(name) + ".bin"; }

}  // namespace

std::string WhisperError::message() const {
  switch (kind) {
    case Kind::download: return "whisper model download " + subject + ": " + detail;
    case Kind::download_status: return "whisper model download " + subject + " returned " + detail;
    case Kind::io: return "whisper io " + subject + ": " + detail;
    case Kind::other: return "whisper: " + detail;
  }
  return detail;
}

std::expected<std::filesystem::path, WhisperError> whisper_cache_dir(const gax_home::Env& env) {
  const auto home = env.get("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute())
    return std::unexpected(other("no home dir"));
  return std::filesystem::path(*home) / ".gax" / "whisper";
}

std::expected<std::filesystem::path, WhisperError> resolve_model_path(const gax_home::Env& env, std::string_view name) {
  auto dir = whisper_cache_dir(env);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(io("create cache dir " + dir->string(), ec));
  return *dir / file_name(name);
}

bool model_cached(const gax_home::Env& env, std::string_view name) {
  auto dir = whisper_cache_dir(env);
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::exists(*dir / file_name(name), ec);
}

std::expected<std::filesystem::path, WhisperError> ensure_model(const gax_services::Services& s,
                                                                const ModelSource& source, std::string_view name,
                                                                std::stop_token stop) {
  auto path = resolve_model_path(*s.env, name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) return *path;
  // One download per model at a time, across processes: the others wait, then find the file.
  const auto lock_path = path->string() + ".lock";
  const gax_base::File lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.is_open()) return std::unexpected(io("open lock " + lock_path, errno));
  const gax_base::LockWait wait{source.time_limit + std::chrono::seconds(60), [&] { return stop.stop_requested(); }};
  if (auto locked = gax_base::lock_file(lock.fd(), LOCK_EX, wait, "the whisper model lock"); !locked)
    return std::unexpected(WhisperError{WhisperError::Kind::io, "lock " + lock_path, locked.error().message()});
  if (std::filesystem::exists(*path, ec)) return *path;
  log()->info("[whisper-cpp] model file missing at {}, downloading from {}", path->string(), source.repository_base);
  if (auto d = download_model(s, source, name, *path, stop); !d) return std::unexpected(d.error());
  return *path;
}

std::expected<void, WhisperError> download_model(const gax_services::Services& s, const ModelSource& source,
                                                 std::string_view name, const std::filesystem::path& destination,
                                                 std::stop_token stop) {
  const std::string url = source.repository_base + "/" + file_name(name);
  log()->info("[whisper-cpp] downloading {}", url);
  auto fail = [&](std::string m) {
    return std::unexpected(WhisperError{WhisperError::Kind::download, url, std::move(m)});
  };
  gax_http::Limits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(source.time_limit);
  auto client = s.http->make(limits);
  if (!client) return fail(client.error().message);

  // A temporary of its own beside the destination, so two writers never share one, and one a
  // killed download left is swept by a later one.
  auto files = s.files ? s.files : gax_base::FileEnv::real();
  auto out = files->begin_replace(destination, gax_base::ReplaceOptions{false, 0666});
  if (!out) return std::unexpected(io("create tmp for " + destination.string(), out.error().message()));
  const std::filesystem::path temp = out->temp_path();

  gax_base::Sha256 hash;
  std::uint64_t written = 0;
  std::optional<gax_base::OsError> write_error;
  gax_http::Request req;
  req.url = url;
  req.stop = stop;
  req.on_body = [&](std::string_view chunk) {
    hash.update(chunk);
    if (auto w = out->write(chunk); !w) {
      write_error = w.error();
      return false;
    }
    written += chunk.size();
    return true;
  };
  auto reply = (*client)->perform(req);
  if (write_error) return fail(write_error->message());
  if (!reply) return fail(reply.error().message);
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(
        WhisperError{WhisperError::Kind::download_status, url, gax_http::status_text(reply->status)});

  if (auto length = reply->header("content-length")) {
    std::uint64_t expected = 0;
    const auto r = std::from_chars(length->data(), length->data() + length->size(), expected);
    if (r.ec == std::errc() && expected != written)
      return fail("received " + std::to_string(written) + " bytes of " + std::to_string(expected));
  }
  const std::string digest = gax_base::hex_lower(hash.finish());
  for (const char* header : {"x-linked-etag", "etag"}) {
    auto tag = reply->header(header);
    if (!tag) continue;
    std::string_view v = *tag;
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    const bool is_sha256 = v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!is_sha256) continue;
    if (v != digest) return fail("SHA-256 " + digest + " differs from the server's " + std::string(v));
    break;
  }
  if (auto c = out->commit(destination); !c)
    return std::unexpected(io("save " + temp.string() + " -> " + destination.string(), c.error().message()));
  log()->info("[whisper-cpp] saved to {} ({} MB)", destination.string(), written >> 20);
  return {};
}

std::expected<Audio, WhisperError> decode_wav_file(const std::filesystem::path& path) {
  auto wav = gax_voice::open_wav_file(path);
  if (!wav) return std::unexpected(other("open wav " + path.string() + ": " + wav.error()));
  const auto& spec = wav->spec();
  const std::size_t width = spec.bits_per_sample / 8u;
  // The samples are converted as the file's bytes are read, a piece at a time: the bytes are
  // never held whole beside them. A trailing partial sample is skipped.
  std::vector<float> interleaved;
  interleaved.reserve(static_cast<std::size_t>(wav->present_bytes() / width));
  const float scale = std::ldexp(1.0f, static_cast<int>(spec.bits_per_sample) - 1);
  auto read = wav->read_data([&](std::string_view piece) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    for (std::size_t i = 0; i < piece.size() / width; ++i) {
      const unsigned char* b = p + i * width;
      if (spec.format == gax_voice::SampleFormat::floating) {
        if (width == 4) {
          float f;
          std::memcpy(&f, b, 4);
          interleaved.push_back(f);
        } else {
          double d;
          std::memcpy(&d, b, 8);
          interleaved.push_back(static_cast<float>(d));
        }
        continue;
      }
      std::int32_t v = 0;
      if (width == 1) {
        v = static_cast<std::int32_t>(b[0]) - 128;  // 8-bit WAV samples are unsigned
      } else {
        std::uint32_t u = 0;
        for (std::size_t k = 0; k < width; ++k) u |= static_cast<std::uint32_t>(b[k]) << (8 * k);
        const unsigned shift = 32 - 8 * static_cast<unsigned>(width);
        v = static_cast<std::int32_t>(u << shift) >> shift;  // sign-extend
      }
      interleaved.push_back(static_cast<float>(v) / scale);
    }
  });
  if (!read) return std::unexpected(other("read wav " + path.string() + ": " + read.error()));
  Audio out;
  out.sample_rate = spec.sample_rate;
  const std::size_t ch = std::max<std::size_t>(1, spec.channels);
  const std::size_t count = interleaved.size();
  // Mixed down in place: frame `j` is written over samples the frames before it no longer need.
  std::size_t j = 0;
  for (std::size_t at = 0; ch > 1 && at < count; at += ch, ++j) {
    float sum = 0.0f;
    for (std::size_t k = at; k < std::min(at + ch, count); ++k) sum += interleaved[k];
    interleaved[j] = sum / static_cast<float>(ch);
  }
  if (ch > 1) interleaved.resize(j);
  out.samples = std::move(interleaved);
  return out;
}

std::expected<std::vector<float>, WhisperError> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return std::vector<float>{};
  if (rate == 0) return std::unexpected(other("resampler init: sample rate is 0"));
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t r = soxr_create(static_cast<double>(rate), 16000.0, 1, &err, &io_spec, &quality, nullptr);
  if (err) return std::unexpected(other(std::string("resampler init: ") + err));
  struct Close {
    soxr_t r;
    ~Close() { soxr_delete(r); }
  } close{r};
  constexpr std::size_t kBlock = 1024;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * 16000.0 / rate) + kBlock);
  std::vector<float> buf(static_cast<std::size_t>(kBlock * 16000.0 / rate) + 64);
  auto feed = [&](const float* in, std::size_t n, const char* what) -> std::expected<void, WhisperError> {
    std::size_t done_in = 0;
    do {
      std::size_t used = 0, made = 0;
      if (soxr_error_t e =
              soxr_process(r, in ? in + done_in : nullptr, in ? n - done_in : 0, &used, buf.data(), buf.size(), &made))
        return std::unexpected(other(std::string(what) + e));
      done_in += used;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(made));
      if (!in && made == 0) break;  // flushed
      if (in && done_in >= n && made < buf.size()) break;
    } while (true);
    return {};
  };
  std::size_t at = 0;
  for (; at + kBlock <= samples.size(); at += kBlock)
    if (auto ok = feed(samples.data() + at, kBlock, "resampler: "); !ok) return std::unexpected(ok.error());
  if (at < samples.size()) {
    std::vector<float> tail(kBlock, 0.0f);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end(), tail.begin());
    if (auto ok = feed(tail.data(), kBlock, "resampler tail: "); !ok) return std::unexpected(ok.error());
  }
  // The filter's delay holds the last output back until the end of input is signalled.
  if (auto ok = feed(nullptr, 0, "resampler tail: "); !ok) return std::unexpected(ok.error());
  return out;
}

int thread_count(const gax_home::Env& env) {
  const auto v = env.get("WHISPER_N_THREADS");
  if (!v || !gax_base::is_valid_utf8(*v)) return 1;
  std::string_view t = gax_base::trim_white_space(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int32_t n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || n < 1) return 1;
  return n;
}

std::expected<WhisperStt, WhisperError> WhisperStt::load_from_path(WhisperBackend& backend,
                                                                   const std::filesystem::path& model_path,
                                                                   std::string language) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(model_path, ec);
  log()->info("[whisper-cpp] loading {} ({} MB on disk)", model_path.string(), ec ? 0 : size >> 20);
  if (!gax_base::is_valid_utf8(model_path.native())) return std::unexpected(other("model path is not utf-8"));
  auto ctx = backend.load(model_path, ContextParams{});
  if (!ctx) return std::unexpected(other("ctx init: " + ctx.error()));
  return WhisperStt(std::move(*ctx), std::move(language));
}

std::expected<std::string, WhisperError> WhisperStt::transcribe(std::span<const float> samples, std::uint32_t rate,
                                                                const gax_home::Env& env, std::stop_token stop) const {
  std::vector<float> at16k;
  if (rate != 16000) {
    auto r = resample_to_16k(samples, rate);
    if (!r) return std::unexpected(r.error());
    at16k = std::move(*r);
  } else {
    at16k.assign(samples.begin(), samples.end());
  }
  auto state = context_->create_state();
  if (!state) return std::unexpected(other("state: " + state.error()));
  FullParams params;
  params.language = language_;
  params.n_threads = thread_count(env);
  params.stop = std::move(stop);
  if (auto ran = (*state)->full(params, at16k); !ran) return std::unexpected(other("full: " + ran.error()));
  std::string text;
  for (int i = 0; i < (*state)->n_segments(); ++i) {
    auto seg = (*state)->segment_text(i);
    if (!seg) return std::unexpected(other("get_segment_text: " + seg.error()));
    text += *seg;
  }
  return std::string(gax_base::trim_white_space(text));
}

std::expected<std::string, WhisperError> WhisperStt::transcribe_file(const std::filesystem::path& path,
                                                                     const gax_home::Env& env,
                                                                     std::stop_token stop) const {
  auto audio = decode_wav_file(path);
  if (!audio) return std::unexpected(audio.error());
  return transcribe(audio->samples, audio->sample_rate, env, std::move(stop));
}

}  // namespace gax_whisper
