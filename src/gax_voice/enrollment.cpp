#include "gax_voice/enrollment.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>
#include <sstream>

#include "gax_base/toml_string.hpp"
#include "gax_base/unicode.hpp"
#include "gax_voice/wav.hpp"

namespace gax_voice {
namespace {

constexpr std::size_t kFrame = 400, kHop = 160, kFft = 512, kBins = kFft / 2 + 1;
constexpr std::size_t kFramesPerStopCheck = 256;

float mel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }

struct Tables {
  std::array<float, kFrame> window{};
  std::array<float, kFft> cos{}, sin{};  // of 2π·m/512, m = n·k mod 512
  std::array<float, FilterbankEmbedder::kMels + 2> edges{};
};

const Tables& tables() {
  static const Tables& t = *new Tables([] {
    Tables t;
    for (std::size_t j = 0; j < kFrame; ++j)
      t.window[j] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(j) / 399.0f);
    for (std::size_t m = 0; m < kFft; ++m) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(kFft);
      t.cos[m] = static_cast<float>(std::cos(a));
      t.sin[m] = static_cast<float>(std::sin(a));
    }
    const float lo = mel(80.0f), hi = mel(8000.0f), span = hi - lo;
    constexpr float n_edges = static_cast<float>(FilterbankEmbedder::kMels + 1);
    for (std::size_t n = 0; n < t.edges.size(); ++n) {
      const float m = lo + static_cast<float>(n) * span / n_edges;
      const float hz = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
      t.edges[n] = hz * static_cast<float>(kFft) / 16000.0f;
    }
    return t;
  }());
  return t;
}

}  // namespace

std::vector<float> FilterbankEmbedder::embed(std::span<const std::int16_t> samples, std::stop_token stop) const {
  if (samples.size() < kFrame) return {};
  const Tables& t = tables();
  std::vector<float> x(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) x[i] = static_cast<float>(samples[i]) / 32768.0f;

  const std::size_t frames = (samples.size() - kFrame) / kHop + 1;
  std::vector<std::array<float, kMels>> bands(frames);
  std::array<float, kFft> buf{};
  std::array<float, kBins> mag{};
  for (std::size_t f = 0; f < frames; ++f) {
    // About a hundred milliseconds of work between looks.
    if (f % kFramesPerStopCheck == 0 && stop.stop_requested()) return {};
    buf.fill(0.0f);
    for (std::size_t j = 0; j < kFrame; ++j) buf[j] = x[f * kHop + j] * t.window[j];
    for (std::size_t k = 0; k < kBins; ++k) {
      float re = 0.0f, im = 0.0f;
      std::size_t m = 0;
      for (std::size_t n = 0; n < kFrame; ++n) {  // samples 400..511 are padding zeros
        re += buf[n] * t.cos[m];
        im += buf[n] * t.sin[m];
        m = (m + k) & (kFft - 1);
      }
      mag[k] = std::sqrt(re * re + im * im);
    }
    for (unsigned b = 0; b < kMels; ++b) {
      const float l = t.edges[b], c = t.edges[b + 1], r = t.edges[b + 2];
      float energy = 0.0f;
      for (std::size_t k = 0; k < kBins; ++k) {
        const float kf = static_cast<float>(k);
        float w = 0.0f;
        if (kf <= l || kf >= r) {
          w = 0.0f;
        } else if (kf <= c) {
          w = (kf - l) / std::max(c - l, 0.000001f);
        } else {
          w = (r - kf) / std::max(r - c, 0.000001f);
        }
        energy += w * mag[k];
      }
      bands[f][b] = std::log(energy + 0.000001f);
    }
  }
  std::vector<float> out(2 * kMels);
  const float nf = static_cast<float>(frames);
  for (unsigned b = 0; b < kMels; ++b) {
    float sum = 0.0f;
    for (const auto& fr : bands) sum += fr[b];
    const float mean = sum / nf;
    float sq = 0.0f;
    for (const auto& fr : bands) sq += (fr[b] - mean) * (fr[b] - mean);
    out[b] = mean;
    out[kMels + b] = std::sqrt(sq / nf);
  }
  float norm = 0.0f;
  for (const float v : out) norm += v * v;
  norm = std::sqrt(norm);
  if (norm > 1.1920929e-7f)
    for (float& v : out) v /= norm;
  return out;
}

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
  std::vector<std::int16_t> out;
  if (channels == 0) return out;
  out.reserve(samples.size() / channels);
  for (std::size_t at = 0; at + channels <= samples.size(); at += channels) {
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[at + c];
    out.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
  }
  return out;
}

std::expected<std::vector<std::int16_t>, VoiceError> resample_to_16k(std::span<const std::int16_t> samples,
                                                                     std::uint32_t sample_rate) {
  if (sample_rate == 0) return std::unexpected(VoiceError::config("sample rate must be ≥ 1 Hz"));
  if (sample_rate == 16000) return std::vector<std::int16_t>(samples.begin(), samples.end());
  const double ratio = 16000.0 / static_cast<double>(sample_rate);
  const double want = static_cast<double>(samples.size()) * ratio;
  if (want > static_cast<double>(kMaxEnrolSamples))
    return std::unexpected(
        VoiceError::config(fmt::format("audio too long to enrol: {} samples at 16000 Hz, more than {}",
                                       static_cast<std::uint64_t>(want), kMaxEnrolSamples)));
  const auto len = static_cast<std::size_t>(want);
  std::vector<std::int16_t> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double p = static_cast<double>(i) / ratio;
    const auto i0 = static_cast<std::size_t>(std::floor(p));
    const double a = samples[std::min(i0, samples.size() - 1)];
    const double b = samples[std::min(i0 + 1, samples.size() - 1)];
    const double frac = static_cast<float>(p - std::floor(p));
    const double v = std::clamp(b * frac + (1.0 - frac) * a, -32768.0, 32767.0);
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

std::expected<void, VoiceError> check_enrol_length(std::uint64_t frames, std::uint32_t sample_rate) {
  if (sample_rate == 0) return std::unexpected(VoiceError::config("sample rate must be ≥ 1 Hz"));
  if (frames > kMaxEnrolSeconds * std::uint64_t{sample_rate})
    return std::unexpected(VoiceError::config(
        fmt::format("audio too long to enrol: {} samples at {} Hz last {:.1f} minutes, more than {}", frames,
                    sample_rate, static_cast<double>(frames) / sample_rate / 60.0, kMaxEnrolSeconds / 60) +
        " minutes"));
  return {};
}

std::expected<Enrollment, VoiceError> enroll_from_pcm(std::string label, std::span<const std::int16_t> samples,
                                                      std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::stop_token stop) {
  if (samples.empty()) return std::unexpected(VoiceError::config("empty PCM buffer"));
  if (channels == 0) return std::unexpected(VoiceError::config("channels must be ≥ 1"));
  // Before any copy or resampling, at whatever rate.
  if (auto ok = check_enrol_length(samples.size() / channels, sample_rate); !ok) return std::unexpected(ok.error());
  // All zeros (digital silence, or a float file of NaNs): every band is the same floor, so the
  // voiceprint would match nothing and everything alike.
  if (std::ranges::all_of(samples, [](std::int16_t s) { return s == 0; }))
    return std::unexpected(VoiceError::config("audio is silent (every sample is zero): no voice to enrol"));
  std::vector<std::int16_t> mono =
      channels == 1 ? std::vector<std::int16_t>(samples.begin(), samples.end()) : downmix_to_mono(samples, channels);
  auto at16k = resample_to_16k(mono, sample_rate);
  if (!at16k) return std::unexpected(at16k.error());
  mono = {};
  const FilterbankEmbedder embedder;
  auto values = embedder.embed(*at16k, stop);
  if (stop.stop_requested()) return std::unexpected(VoiceError::config("enrolment stopped"));
  if (values.empty())
    return std::unexpected(VoiceError::stt_provider("embedder returned empty vector — sample too short or too quiet"));
  return Enrollment{std::move(label), {std::move(values), std::string(embedder.model_id())}};
}

std::expected<Enrollment, VoiceError> enroll_from_wav(std::string label, const std::filesystem::path& path,
                                                      std::stop_token stop) {
  auto wav = open_wav_file(path, kMaxEnrolSeconds, stop);
  if (!wav)
    return std::unexpected(
        VoiceError::config(fmt::format("open WAV {}: {}", gax_base::excerpt(path.native()), wav.error())));
  const WavSpec spec = wav->spec();
  std::vector<std::int16_t> samples;
  if (spec.format == SampleFormat::integer) {
    if (spec.bits_per_sample != 16)
      return std::unexpected(VoiceError::config(
          fmt::format("unsupported WAV bit depth {} (only 16-bit signed and 32-bit float)", spec.bits_per_sample)));
    auto s = samples_i16(*wav);
    if (!s) return std::unexpected(VoiceError::config("read WAV samples: " + s.error()));
    samples = std::move(*s);
  } else {
    // Turned into 16-bit samples as they are read: the floats are never held whole.
    samples.reserve(static_cast<std::size_t>(wav->present_bytes() / 4));
    std::size_t numbers = 0;
    auto read = for_each_f32(*wav, [&](std::span<const float> piece) {
      for (float v : piece) {
        if (std::isnan(v)) {
          v = 0.0f;  // a NaN would turn into an undefined integer conversion
        } else {
          ++numbers;
        }
        samples.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
      }
    });
    if (!read) return std::unexpected(VoiceError::config("read WAV samples: " + read.error()));
    if (!samples.empty() && numbers == 0)
      return std::unexpected(VoiceError::config("audio holds no numbers (every sample is NaN): no voice to enrol"));
  }
  return enroll_from_pcm(std::move(label), samples, spec.sample_rate, spec.channels, std::move(stop));
}

namespace {

void toml_float(std::string& out, float v) {
  const double d = v;
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";  // TOML floats need one
}

// toml++ reaches undefined behaviour on some non-ASCII input outside strings, so the reader
// only ever sees ASCII: characters in basic strings become \u escapes, in comments '?', and
// anywhere else (where TOML allows none) or in literal strings they are refused.
std::expected<std::string, std::string> ascii_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, line = 1;
  auto non_ascii = [&](std::size_t at) { return static_cast<unsigned char>(text[at]) >= 0x80; };
  auto escape = [&](std::size_t& at) {
    const char32_t cp = gax_base::next_code_point(text, at);
    out += cp <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<unsigned>(cp))
                        : fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') out.push_back(non_ascii(i++) ? '?' : text[i - 1]);
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::string_view delim = text.substr(i, 3) == std::string(3, c) ? text.substr(i, 3) : text.substr(i, 1);
      out += delim;
      i += delim.size();
      while (i < text.size() && !text.substr(i).starts_with(delim)) {
        if (text[i] == '\n') ++line;
        if (non_ascii(i)) {
          if (c == '\'') return std::unexpected(fmt::format("non-ASCII text in a literal string at line {}", line));
          escape(i);
          continue;
        }
        if (c == '"' && text[i] == '\\' && i + 1 < text.size() && !non_ascii(i + 1)) out.push_back(text[i++]);
        out.push_back(text[i++]);
      }
      if (i < text.size()) {
        out += delim;
        i += delim.size();
      }
      continue;
    }
    if (non_ascii(i)) return std::unexpected(fmt::format("unexpected non-ASCII character at line {}", line));
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::string Enrollment::to_toml() const {
  std::string out = "label = ";
  gax_base::append_toml_string(out, label);
  out += "\n\n[embedding]\nvalues = [";
  for (std::size_t i = 0; i < embedding.values.size(); ++i) {
    if (i) out += ", ";
    toml_float(out, embedding.values[i]);
  }
  out += "]\nmodel = ";
  gax_base::append_toml_string(out, embedding.model);
  out += "\n";
  return out;
}

std::expected<Enrollment, VoiceError> Enrollment::from_toml(std::string_view text) {
  if (!gax_base::is_valid_utf8(text))
    return std::unexpected(VoiceError::config("enrollment not UTF-8: invalid UTF-8 sequence"));
  auto ascii = ascii_only(text);
  if (!ascii) return std::unexpected(VoiceError::config("enrollment parse: " + ascii.error()));
  toml::table root;
  try {
    root = toml::parse(*ascii);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(VoiceError::config(
        fmt::format("enrollment parse: {} at line {} column {}", e.description(), src.begin.line, src.begin.column)));
  }
  auto fail = [](std::string m) { return std::unexpected(VoiceError::config("enrollment parse: " + std::move(m))); };
  Enrollment e;
  const toml::node* label = root.get("label");
  if (!label) return fail("missing field `label`");
  if (!label->is_string()) return fail("invalid type for `label`: expected a string");
  e.label = label->as_string()->get();
  if (const toml::node* emb = root.get("embedding")) {
    const toml::table* t = emb->as_table();
    if (!t) return fail("invalid type for `embedding`: expected a table");
    if (const toml::node* values = t->get("values")) {
      const toml::array* a = values->as_array();
      if (!a) return fail("invalid type for `embedding.values`: expected an array");
      for (const toml::node& v : *a) {
        if (auto f = v.value_exact<double>()) {
          e.embedding.values.push_back(static_cast<float>(*f));
        } else if (auto i = v.value_exact<std::int64_t>()) {
          e.embedding.values.push_back(static_cast<float>(*i));
        } else {
          return fail("invalid type in `embedding.values`: expected a number");
        }
      }
    }
    if (const toml::node* model = t->get("model")) {
      if (!model->is_string()) return fail("invalid type for `embedding.model`: expected a string");
      e.embedding.model = model->as_string()->get();
    }
  }
  return e;
}

}  // namespace gax_voice
