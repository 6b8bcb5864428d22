// Reading RIFF/WAVE files: integer PCM of 8 to 32 bits, IEEE float of 32 or 64 bits, plain or
// extensible format chunk. A file is walked by its chunk headers: what lies between them (long
// metadata) is skipped, not read, and the declared length is judged before any sample is read;
// the samples are then read from the file straight into what they decode to. Every structural
// fault is a text, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/private_file.hpp"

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

// The sample rates a format chunk may state. A megahertz is past every recorder's rate, ultrasonic
// ones included; a rate beyond it is a damaged or forged header, whose audio would resample to
// nothing (4294967295 Hz makes a minute of frames into no sample at 16 kHz).
inline constexpr std::uint32_t kMinSampleRate = 1, kMaxSampleRate = 1'000'000;

// The largest file open_wav_file takes (an hour of 48 kHz stereo 32-bit float is about 1.4 GB).
inline constexpr std::uint64_t kMaxWavFileBytes = std::uint64_t{1} << 30;

// The structure of a WAV file held in memory: the format chunk's fields and the data chunk.
// A data chunk that claims more bytes than the file holds parses; reading its samples fails. A
// file that states its format twice (a second fmt chunk) is refused, whatever the two say.
std::expected<Wav, std::string> parse_wav(std::string_view bytes);

// A WAV file opened for its samples: its chunk headers read, its samples still in the file.
class WavFile {
 public:
  const WavSpec& spec() const { return spec_; }
  // The data chunk's size as its header states it, and how many of those bytes the file holds.
  std::uint64_t declared_bytes() const { return declared_; }
  std::uint64_t present_bytes() const { return present_; }
  // Hands the data chunk's bytes as the file holds them to `take`, a piece at a time, each a whole
  // number of frames but perhaps the last. A stop request ends the read between pieces.
  std::expected<void, std::string> read_data(const std::function<void(std::string_view)>& take) const;
  // Reads the data chunk's first `into.size()` bytes (no more than present_bytes()) into `into`.
  std::expected<void, std::string> read_data_into(std::span<char> into) const;

 private:
  friend std::expected<WavFile, std::string> open_wav_file(const std::filesystem::path&, std::optional<std::uint64_t>,
                                                           std::stop_token);
  WavSpec spec_;
  std::uint64_t declared_ = 0, present_ = 0, offset_ = 0;
  gax_base::File file_;
  std::filesystem::path path_;
  std::stop_token stop_;
};

// Opens the regular file at `path` (a FIFO or a device is refused without waiting on it) and
// walks its chunks by their headers; a file over kMaxWavFileBytes is refused unread. With
// `max_seconds`, a file whose header declares more audio than that is refused before any sample
// is read. `stop` ends the walk and later reads of the samples.
std::expected<WavFile, std::string> open_wav_file(const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> max_seconds = std::nullopt,
                                                  std::stop_token stop = {});
// The seconds of audio a data chunk of `declared_bytes` holds in the format `spec`.
double declared_seconds(const WavSpec& spec, std::uint64_t declared_bytes);

// The samples, channels interleaved. 16-bit integer files only / 32-bit float files only; a data
// chunk shorter than its header says, or ending inside a sample, is an error. From a file they
// are read straight into the vector returned: the file's bytes are never held beside them.
std::expected<std::vector<std::int16_t>, std::string> samples_i16(const Wav& wav);
std::expected<std::vector<float>, std::string> samples_f32(const Wav& wav);
std::expected<std::vector<std::int16_t>, std::string> samples_i16(const WavFile& wav);
std::expected<std::vector<float>, std::string> samples_f32(const WavFile& wav);
// The samples of a 32-bit float file handed to `take` a piece at a time, with the checks of
// samples_f32: for a reader that turns them into something smaller as they come.
std::expected<void, std::string> for_each_f32(const WavFile& wav,
                                              const std::function<void(std::span<const float>)>& take);

// A canonical WAV file of the samples (16-bit integer), for tests and fixtures.
std::string write_wav_i16(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace gax_voice
