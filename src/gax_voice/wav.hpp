// Reading RIFF/WAVE files: integer PCM of 8 to 32 bits, IEEE float of 32 or 64 bits, plain or
// extensible format chunk. The whole file is read into memory, so files are capped in size (and,
// for a caller that asks, in declared length); every structural fault is a text, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace gax_voice {

enum class SampleFormat { integer, floating };

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::integer;
};

struct Wav {
  WavSpec spec;
  std::string data;                  // the data chunk's bytes as present in the file
  std::uint64_t declared_bytes = 0;  // the data chunk's size as its header states it
};

// The largest file read_wav_file takes (an hour of 48 kHz stereo 32-bit float is about 1.4 GB).
inline constexpr std::uint64_t kMaxWavFileBytes = std::uint64_t{1} << 30;

// The structure of a WAV file held in memory: the format chunk's fields and the data chunk.
// A data chunk that claims more bytes than the file holds parses; reading its samples fails.
std::expected<Wav, std::string> parse_wav(std::string_view bytes);
// Reads and parses the regular file at `path` (a FIFO or a device is refused without waiting on
// it); a file over kMaxWavFileBytes is refused unread. With `max_seconds`, a file whose header
// declares more audio than that is refused from its first bytes, before its samples are read.
// `stop` ends the read between chunks.
std::expected<Wav, std::string> read_wav_file(const std::filesystem::path& path,
                                              std::optional<std::uint64_t> max_seconds = std::nullopt,
                                              std::stop_token stop = {});
// The seconds of audio a data chunk of `declared_bytes` holds in the format `spec`.
double declared_seconds(const WavSpec& spec, std::uint64_t declared_bytes);

// The samples, channels interleaved. 16-bit integer files only / 32-bit float files only; a data
// chunk shorter than its header says, or ending inside a sample, is an error.
std::expected<std::vector<std::int16_t>, std::string> samples_i16(const Wav& wav);
std::expected<std::vector<float>, std::string> samples_f32(const Wav& wav);

// A canonical WAV file of the samples (16-bit integer), for tests and fixtures.
std::string write_wav_i16(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace gax_voice
