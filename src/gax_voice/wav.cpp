#include "gax_voice/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "gax_base/regular_file.hpp"

namespace gax_voice {
namespace {

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

constexpr std::uint16_t kTagPcm = 1, kTagFloat = 3, kTagExtensible = 0xFFFE;

std::expected<WavSpec, std::string> read_fmt(std::string_view c) {
  if (c.size() < 16) return std::unexpected(fmt::format("fmt chunk is {} bytes, fewer than 16", c.size()));
  std::uint16_t tag = le16(c, 0);
  WavSpec spec;
  spec.channels = le16(c, 2);
  spec.sample_rate = le32(c, 4);
  const std::uint16_t block_align = le16(c, 12);
  spec.bits_per_sample = le16(c, 14);
  if (tag == kTagExtensible) {
    if (c.size() < 40) return std::unexpected(fmt::format("extensible fmt chunk is {} bytes, fewer than 40", c.size()));
    tag = le16(c, 24);  // the sub-format GUID begins with the plain format tag
  }
  if (tag == kTagPcm) {
    spec.format = SampleFormat::integer;
    if (spec.bits_per_sample == 0 || spec.bits_per_sample > 32 || spec.bits_per_sample % 8 != 0)
      return std::unexpected(fmt::format("unsupported integer sample width {} bits", spec.bits_per_sample));
  } else if (tag == kTagFloat) {
    spec.format = SampleFormat::floating;
    if (spec.bits_per_sample != 32 && spec.bits_per_sample != 64)
      return std::unexpected(fmt::format("unsupported float sample width {} bits", spec.bits_per_sample));
  } else {
    return std::unexpected(fmt::format("unsupported format tag {:#06x}", tag));
  }
  if (spec.channels == 0) return std::unexpected(std::string("channel count is 0"));
  if (spec.sample_rate == 0) return std::unexpected(std::string("sample rate is 0"));
  const std::uint32_t frame = std::uint32_t{spec.channels} * (spec.bits_per_sample / 8);
  if (block_align != frame)
    return std::unexpected(fmt::format("block align {} does not match {} channels of {} bits", block_align,
                                       spec.channels, spec.bits_per_sample));
  return spec;
}

}  // namespace

std::expected<Wav, std::string> parse_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  std::optional<WavSpec> spec;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const std::uint64_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(size, b.size() - body));
    if (id == "data") {
      if (!spec) return std::unexpected(std::string("data chunk before the fmt chunk"));
      return Wav{*spec, std::string(b.substr(body, present)), size};
    }
    if (present < size) return std::unexpected(fmt::format("chunk '{}' runs past the end of the file", id));
    if (id == "fmt ") {
      auto s = read_fmt(b.substr(body, present));
      if (!s) return std::unexpected(s.error());
      spec = *s;
    }
    at = body + static_cast<std::size_t>(size) + (size & 1);  // chunks are padded to even sizes
  }
  return std::unexpected(std::string(spec ? "no data chunk" : "no fmt chunk"));
}

double declared_seconds(const WavSpec& spec, std::uint64_t declared_bytes) {
  const std::uint64_t frame = std::uint64_t{spec.channels} * (spec.bits_per_sample / 8u);
  if (frame == 0 || spec.sample_rate == 0) return 0;
  return static_cast<double>(declared_bytes / frame) / spec.sample_rate;
}

namespace {

// Enough of the start of a file for its format and data chunk headers, as recorders write them.
constexpr std::size_t kWavHeadBytes = 64 * 1024;

std::expected<void, std::string> check_declared_length(const Wav& wav, std::optional<std::uint64_t> max_seconds) {
  if (!max_seconds) return {};
  const double seconds = declared_seconds(wav.spec, wav.declared_bytes);
  if (seconds > static_cast<double>(*max_seconds))
    return std::unexpected(fmt::format("the header declares {:.1f} seconds of audio, more than {}", seconds, *max_seconds));
  return {};
}

}  // namespace

std::expected<Wav, std::string> read_wav_file(const std::filesystem::path& path, std::optional<std::uint64_t> max_seconds,
                                              std::stop_token stop) {
  auto opened = gax_base::open_regular_file(path);
  if (!opened) return std::unexpected(opened.error().message());
  if (!*opened) return std::unexpected(std::string(std::strerror(ENOENT)));
  const gax_base::File& file = **opened;
  auto size = file.size();
  if (!size) return std::unexpected(size.error().message());
  if (*size > kMaxWavFileBytes)
    return std::unexpected(fmt::format("file is {} bytes, more than the {} bytes read", *size, kMaxWavFileBytes));
  // The header first: a recording declared too long is refused before its samples take memory.
  if (max_seconds && *size > kWavHeadBytes) {
    std::string head(kWavHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      auto n = file.read({head.data() + got, head.size() - got});
      if (!n) return std::unexpected(n.error().message());
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    // A head without its data chunk (long metadata before it) is judged once the file is read.
    if (auto wav = parse_wav(head)) {
      if (auto ok = check_declared_length(*wav, max_seconds); !ok) return std::unexpected(ok.error());
    }
  }
  auto bytes = gax_base::read_regular_bytes(file, path, {.max_bytes = kMaxWavFileBytes, .stop = std::move(stop)});
  if (!bytes) return std::unexpected(bytes.error().message());
  auto wav = parse_wav(*bytes);
  if (!wav) return wav;
  if (auto ok = check_declared_length(*wav, max_seconds); !ok) return std::unexpected(ok.error());
  return wav;
}

namespace {

std::expected<void, std::string> check_whole(const Wav& wav) {
  if (wav.data.size() < wav.declared_bytes)
    return std::unexpected(
        fmt::format("data chunk declares {} bytes but the file holds {}", wav.declared_bytes, wav.data.size()));
  if (wav.data.size() % (wav.spec.bits_per_sample / 8u) != 0)
    return std::unexpected(std::string("data ends inside a sample"));
  return {};
}

}  // namespace

std::expected<std::vector<std::int16_t>, std::string> samples_i16(const Wav& wav) {
  if (wav.spec.format != SampleFormat::integer || wav.spec.bits_per_sample != 16)
    return std::unexpected(std::string("samples are not 16-bit integers"));
  if (auto ok = check_whole(wav); !ok) return std::unexpected(ok.error());
  std::vector<std::int16_t> out(wav.data.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(le16(wav.data, 2 * i));
  return out;
}

std::expected<std::vector<float>, std::string> samples_f32(const Wav& wav) {
  if (wav.spec.format != SampleFormat::floating || wav.spec.bits_per_sample != 32)
    return std::unexpected(std::string("samples are not 32-bit floats"));
  if (auto ok = check_whole(wav); !ok) return std::unexpected(ok.error());
  std::vector<float> out(wav.data.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = le32(wav.data, 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string write_wav_i16(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate, std::uint16_t channels) {
  std::string out;
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v & 0xFFFF));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out += "RIFF";
  put32(36 + data_bytes);
  out += "WAVEfmt ";
  put32(16);
  put16(kTagPcm);
  put16(channels);
  put32(sample_rate);
  put32(sample_rate * channels * 2u);
  put16(static_cast<std::uint16_t>(channels * 2u));
  put16(16);
  out += "data";
  put32(data_bytes);
  for (const auto s : samples) put16(static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace gax_voice
