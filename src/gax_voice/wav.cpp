#include "gax_voice/wav.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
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

// The format chunk's fields from its first bytes `c`; `size` is the chunk's own size.
std::expected<WavSpec, std::string> read_fmt(std::string_view c, std::uint64_t size) {
  if (size < 16) return std::unexpected(fmt::format("fmt chunk is {} bytes, fewer than 16", size));
  std::uint16_t tag = le16(c, 0);
  WavSpec spec;
  spec.channels = le16(c, 2);
  spec.sample_rate = le32(c, 4);
  const std::uint16_t block_align = le16(c, 12);
  spec.bits_per_sample = le16(c, 14);
  if (tag == kTagExtensible) {
    if (size < 40) return std::unexpected(fmt::format("extensible fmt chunk is {} bytes, fewer than 40", size));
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
  if (spec.sample_rate < kMinSampleRate || spec.sample_rate > kMaxSampleRate)
    return std::unexpected(fmt::format("sample rate {} Hz is outside the accepted {} to {} Hz", spec.sample_rate,
                                       kMinSampleRate, kMaxSampleRate));
  const std::uint32_t frame = std::uint32_t{spec.channels} * (spec.bits_per_sample / 8);
  if (block_align != frame)
    return std::unexpected(fmt::format("block align {} does not match {} channels of {} bits", block_align,
                                       spec.channels, spec.bits_per_sample));
  return spec;
}

}  // namespace

namespace {

// Where a file's samples lie, as its chunk headers say.
struct Layout {
  WavSpec spec;
  std::uint64_t offset = 0;    // of the data chunk's first byte
  std::uint64_t declared = 0;  // the data chunk's size as its header states it
  std::uint64_t present = 0;   // how many of those the file holds
};

// Reads up to `into.size()` bytes at an offset of the file (fewer only where it ends).
using ReadAt = std::function<std::expected<std::size_t, std::string>(std::uint64_t, std::span<char>)>;

// The bytes of a chunk list held around the header being read: consecutive small chunks are read
// a window at a time, and of a chunk that is skipped no more than a window's worth is read.
class HeaderWindow {
 public:
  HeaderWindow(std::uint64_t size, const ReadAt& read) : size_(size), read_(read) {}
  // The `n` bytes at `at` (all within the file), read into the window when not there.
  std::expected<std::string_view, std::string> bytes(std::uint64_t at, std::size_t n) {
    if (at < start_ || at + n > start_ + held_.size()) {
      held_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kWindow, n), size_ - at)));
      auto got = read_(at, held_);
      if (!got) return std::unexpected(got.error());
      held_.resize(*got);
      start_ = at;
      if (held_.size() < n) return std::unexpected(std::string("the file ended while its chunks were read"));
    }
    return std::string_view(held_).substr(static_cast<std::size_t>(at - start_), n);
  }

 private:
  static constexpr std::size_t kWindow = 4096;
  std::uint64_t size_;
  const ReadAt& read_;
  std::uint64_t start_ = 0;
  std::string held_;
};

// Walks the chunk list of a file of `size` bytes by its headers, reading only them and the
// format chunk's fields.
std::expected<Layout, std::string> walk_chunks(std::uint64_t size, const ReadAt& read) {
  HeaderWindow window(size, read);
  auto riff = size < 12 ? std::expected<std::string_view, std::string>(std::string_view()) : window.bytes(0, 12);
  if (!riff) return std::unexpected(riff.error());
  if (riff->size() < 12 || riff->substr(0, 4) != "RIFF" || riff->substr(8, 4) != "WAVE")
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  std::optional<WavSpec> spec;
  std::uint64_t at = 12;
  while (at + 8 <= size) {
    auto header = window.bytes(at, 8);
    if (!header) return std::unexpected(header.error());
    const std::string id(header->substr(0, 4));
    const std::uint64_t chunk = le32(*header, 4);
    const std::uint64_t body = at + 8;
    const std::uint64_t present = std::min<std::uint64_t>(chunk, size - body);
    if (id == "data") {
      if (!spec) return std::unexpected(std::string("data chunk before the fmt chunk"));
      return Layout{*spec, body, chunk, present};
    }
    if (present < chunk) return std::unexpected(fmt::format("chunk '{}' runs past the end of the file", id));
    if (id == "fmt ") {
      // Which of two formats the samples are in cannot be told: neither is taken.
      if (spec) return std::unexpected(fmt::format("a second fmt chunk at byte {}: the format is stated twice", at));
      // The fields are in the first 40 bytes; the chunk's own size is what read_fmt judges.
      auto fields = window.bytes(body, static_cast<std::size_t>(std::min<std::uint64_t>(chunk, 40)));
      if (!fields) return std::unexpected(fields.error());
      auto s = read_fmt(*fields, chunk);
      if (!s) return std::unexpected(s.error());
      spec = *s;
    }
    at = body + chunk + (chunk & 1);  // chunks are padded to even sizes
  }
  return std::unexpected(std::string(spec ? "no data chunk" : "no fmt chunk"));
}

std::size_t frame_bytes(const WavSpec& spec) { return std::size_t{spec.channels} * (spec.bits_per_sample / 8u); }

std::expected<void, std::string> check_whole(const WavSpec& spec, std::uint64_t declared, std::uint64_t present) {
  if (present < declared)
    return std::unexpected(fmt::format("data chunk declares {} bytes but the file holds {}", declared, present));
  if (present % (spec.bits_per_sample / 8u) != 0) return std::unexpected(std::string("data ends inside a sample"));
  return {};
}

std::expected<void, std::string> check_kind(const WavSpec& spec, SampleFormat format, std::uint16_t bits) {
  if (spec.format == format && spec.bits_per_sample == bits) return {};
  return std::unexpected(std::string(format == SampleFormat::integer ? "samples are not 16-bit integers"
                                                                     : "samples are not 32-bit floats"));
}

// Samples of type T (16-bit integers or 32-bit floats, little-endian in the file) from `fill`,
// which puts the data chunk's bytes into the vector's own storage.
template <class T>
std::expected<std::vector<T>, std::string> samples_into(
    std::uint64_t present, const std::function<std::expected<void, std::string>(std::span<char>)>& fill) {
  std::vector<T> out(static_cast<std::size_t>(present / sizeof(T)));
  if (auto ok = fill({reinterpret_cast<char*>(out.data()), out.size() * sizeof(T)}); !ok)
    return std::unexpected(ok.error());
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& v : out) {
      auto bits = std::bit_cast<std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>(v);
      v = std::bit_cast<T>(std::byteswap(bits));
    }
  }
  return out;
}

std::expected<void, std::string> check_declared_length(const WavSpec& spec, std::uint64_t declared,
                                                       std::optional<std::uint64_t> max_seconds) {
  if (!max_seconds) return {};
  const double seconds = declared_seconds(spec, declared);
  if (seconds > static_cast<double>(*max_seconds))
    return std::unexpected(
        fmt::format("the header declares {:.1f} seconds of audio, more than {}", seconds, *max_seconds));
  return {};
}

// How much of the data chunk one read takes: the step at which a stop request is seen.
constexpr std::size_t kPieceBytes = 256 * 1024;

}  // namespace

std::expected<Wav, std::string> parse_wav(std::string_view b) {
  const ReadAt read = [b](std::uint64_t at, std::span<char> into) -> std::expected<std::size_t, std::string> {
    if (at >= b.size()) return 0;
    const std::size_t n = std::min<std::size_t>(into.size(), b.size() - static_cast<std::size_t>(at));
    std::memcpy(into.data(), b.data() + at, n);
    return n;
  };
  auto layout = walk_chunks(b.size(), read);
  if (!layout) return std::unexpected(layout.error());
  return Wav{layout->spec,
             std::string(b.substr(static_cast<std::size_t>(layout->offset), static_cast<std::size_t>(layout->present))),
             layout->declared};
}

double declared_seconds(const WavSpec& spec, std::uint64_t declared_bytes) {
  const std::uint64_t frame = frame_bytes(spec);
  if (frame == 0 || spec.sample_rate == 0) return 0;
  return static_cast<double>(declared_bytes / frame) / spec.sample_rate;
}

std::expected<WavFile, std::string> open_wav_file(const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> max_seconds, std::stop_token stop) {
  auto opened = gax_base::open_regular_file(path);
  if (!opened) return std::unexpected(opened.error().message());
  if (!*opened) return std::unexpected(std::string(std::strerror(ENOENT)));
  WavFile wav;
  wav.file_ = std::move(**opened);
  wav.path_ = path;
  wav.stop_ = std::move(stop);
  auto size = wav.file_.size();
  if (!size) return std::unexpected(size.error().message());
  if (*size > kMaxWavFileBytes)
    return std::unexpected(fmt::format("file is {} bytes, more than the {} bytes read", *size, kMaxWavFileBytes));
  const ReadAt read = [&wav](std::uint64_t at, std::span<char> into) -> std::expected<std::size_t, std::string> {
    auto n = gax_base::read_regular_at(wav.file_, wav.path_, {.stop = wav.stop_}, at, into);
    if (!n) return std::unexpected(n.error().message());
    return *n;
  };
  // Only the headers are read here: a recording declared too long is refused before its samples
  // take memory, however much metadata comes before them.
  auto layout = walk_chunks(*size, read);
  if (!layout) return std::unexpected(layout.error());
  if (auto ok = check_declared_length(layout->spec, layout->declared, max_seconds); !ok)
    return std::unexpected(ok.error());
  wav.spec_ = layout->spec;
  wav.offset_ = layout->offset;
  wav.declared_ = layout->declared;
  wav.present_ = layout->present;
  return wav;
}

std::expected<void, std::string> WavFile::read_data_into(std::span<char> into) const {
  if (into.size() > present_) return std::unexpected(fmt::format("the data chunk holds only {} bytes", present_));
  auto n = gax_base::read_regular_at(file_, path_, {.stop = stop_}, offset_, into);
  if (!n) return std::unexpected(n.error().message());
  // The file shrank since its chunks were walked.
  if (*n < into.size())
    return std::unexpected(fmt::format("the file ends at byte {}, inside its data chunk", offset_ + *n));
  return {};
}

std::expected<void, std::string> WavFile::read_data(const std::function<void(std::string_view)>& take) const {
  const std::size_t frame = std::max<std::size_t>(1, frame_bytes(spec_));
  std::string piece(std::max(frame, kPieceBytes - kPieceBytes % frame), '\0');
  for (std::uint64_t done = 0; done < present_;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), present_ - done));
    auto got = gax_base::read_regular_at(file_, path_, {.stop = stop_}, offset_ + done, {piece.data(), n});
    if (!got) return std::unexpected(got.error().message());
    if (*got < n)
      return std::unexpected(fmt::format("the file ends at byte {}, inside its data chunk", offset_ + done + *got));
    take(std::string_view(piece.data(), n));
    done += n;
  }
  return {};
}

std::expected<std::vector<std::int16_t>, std::string> samples_i16(const Wav& wav) {
  if (auto ok = check_kind(wav.spec, SampleFormat::integer, 16); !ok) return std::unexpected(ok.error());
  if (auto ok = check_whole(wav.spec, wav.declared_bytes, wav.data.size()); !ok) return std::unexpected(ok.error());
  return samples_into<std::int16_t>(wav.data.size(), [&](std::span<char> into) -> std::expected<void, std::string> {
    if (!into.empty()) std::memcpy(into.data(), wav.data.data(), into.size());
    return {};
  });
}

std::expected<std::vector<float>, std::string> samples_f32(const Wav& wav) {
  if (auto ok = check_kind(wav.spec, SampleFormat::floating, 32); !ok) return std::unexpected(ok.error());
  if (auto ok = check_whole(wav.spec, wav.declared_bytes, wav.data.size()); !ok) return std::unexpected(ok.error());
  return samples_into<float>(wav.data.size(), [&](std::span<char> into) -> std::expected<void, std::string> {
    if (!into.empty()) std::memcpy(into.data(), wav.data.data(), into.size());
    return {};
  });
}

std::expected<std::vector<std::int16_t>, std::string> samples_i16(const WavFile& wav) {
  if (auto ok = check_kind(wav.spec(), SampleFormat::integer, 16); !ok) return std::unexpected(ok.error());
  if (auto ok = check_whole(wav.spec(), wav.declared_bytes(), wav.present_bytes()); !ok)
    return std::unexpected(ok.error());
  return samples_into<std::int16_t>(wav.present_bytes(),
                                    [&](std::span<char> into) { return wav.read_data_into(into); });
}

std::expected<std::vector<float>, std::string> samples_f32(const WavFile& wav) {
  if (auto ok = check_kind(wav.spec(), SampleFormat::floating, 32); !ok) return std::unexpected(ok.error());
  if (auto ok = check_whole(wav.spec(), wav.declared_bytes(), wav.present_bytes()); !ok)
    return std::unexpected(ok.error());
  return samples_into<float>(wav.present_bytes(), [&](std::span<char> into) { return wav.read_data_into(into); });
}

std::expected<void, std::string> for_each_f32(const WavFile& wav,
                                              const std::function<void(std::span<const float>)>& take) {
  if (auto ok = check_kind(wav.spec(), SampleFormat::floating, 32); !ok) return std::unexpected(ok.error());
  if (auto ok = check_whole(wav.spec(), wav.declared_bytes(), wav.present_bytes()); !ok)
    return std::unexpected(ok.error());
  std::vector<float> floats;
  return wav.read_data([&](std::string_view piece) {
    floats.resize(piece.size() / 4);
    std::memcpy(floats.data(), piece.data(), floats.size() * 4);
    if constexpr (std::endian::native != std::endian::little) {
      for (auto& v : floats) v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
    }
    take(floats);
  });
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
