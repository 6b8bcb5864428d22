// Speaker enrolment: a short recording becomes a fixed-length voiceprint (the means and standard
// deviations of 40 log-mel filterbank bands, unit length), stored under a label as a TOML file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gax_voice/error.hpp"

namespace gax_voice {

struct SpeakerEmbedding {
  std::vector<float> values;
  std::string model;
  bool operator==(const SpeakerEmbedding&) const = default;
};

struct Enrollment {
  std::string label;
  SpeakerEmbedding embedding;
  bool operator==(const Enrollment&) const = default;

  // The voiceprint file's text: `label`, then the [embedding] table with `values` and `model`.
  std::string to_toml() const;
  // Reads a voiceprint file's text; "enrollment not UTF-8: ..." / "enrollment parse: ..." config errors.
  static std::expected<Enrollment, VoiceError> from_toml(std::string_view text);
};

struct EnrollmentInfo {
  std::string label;
  std::filesystem::path path;
  std::string model_id;
};

class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual std::string_view model_id() const = 0;
  // Mono 16-bit PCM at 16 kHz; an empty result means the input was too short, or `stop` was
  // requested (looked at between bounded runs of frames).
  virtual std::vector<float> embed(std::span<const std::int16_t> samples, std::stop_token stop) const = 0;
};

class FilterbankEmbedder final : public SpeakerEmbedder {
 public:
  static constexpr std::string_view kModelId = "fbank-stats-v1";
  static constexpr unsigned kMels = 40;
  std::string_view model_id() const override { return kModelId; }
  std::vector<float> embed(std::span<const std::int16_t> samples, std::stop_token stop = {}) const override;
};

// Frames of `channels` samples become their truncated mean; a trailing partial frame is dropped.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);
// Linear-interpolation resampling to 16 kHz. A rate of 0 is refused, and so is an output longer
// than kMaxEnrolSamples (a low rate would otherwise multiply a short buffer into gigabytes).
inline constexpr std::uint64_t kMaxEnrolSeconds = 60 * 30;
inline constexpr std::uint64_t kMaxEnrolSamples = 16000ull * kMaxEnrolSeconds;
// Refuses a recording of `frames` frames at `sample_rate` that lasts longer than kMaxEnrolSeconds,
// whatever the rate: "audio too long to enrol: ...".
std::expected<void, VoiceError> check_enrol_length(std::uint64_t frames, std::uint32_t sample_rate);
std::expected<std::vector<std::int16_t>, VoiceError> resample_to_16k(std::span<const std::int16_t> samples,
                                                                     std::uint32_t sample_rate);

// Interleaved 16-bit samples to an enrolment; writes nothing and leaves the label unchecked. A
// recording longer than kMaxEnrolSeconds and a silent one (every sample zero) are refused; `stop`
// ends the work early ("enrolment stopped").
std::expected<Enrollment, VoiceError> enroll_from_pcm(std::string label, std::span<const std::int16_t> samples,
                                                      std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::stop_token stop = {});
// The same from a WAV file of 16-bit integer or 32-bit float samples. Its length is checked from the
// header before a sample is read; a float file whose every sample is NaN is refused.
std::expected<Enrollment, VoiceError> enroll_from_wav(std::string label, const std::filesystem::path& path,
                                                      std::stop_token stop = {});

}  // namespace gax_voice
