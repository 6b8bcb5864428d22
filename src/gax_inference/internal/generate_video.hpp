// The parameter record of the video generation tool: one record for six kinds of generation, with
// the checks of which inputs each kind may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_inference/internal/errors.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

enum class VideoMode : std::uint8_t { T2v, I2v, AudioVideo, AudioRefVideo, Extend, Retake };

struct GenerateVideoRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_frames;
  std::optional<std::uint32_t> steps;
  std::optional<float> guidance;
  std::optional<float> audio_guidance;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> output_path;
  std::string format = "mp4";
  std::optional<std::string> image_path;
  std::optional<std::string> video_path;
  std::optional<std::string> audio_path;
  bool audio_passthrough = false;  // the caller's opt-in to pass the audio track through
  std::optional<std::uint32_t> extend_after_frame;
  std::optional<std::uint32_t> extend_context_frames;
  std::optional<std::uint32_t> retake_start_frame;
  std::optional<std::uint32_t> retake_end_frame;
  std::optional<VideoMode> mode;  // absent: follows from the inputs

  // The mode given, or the one the inputs imply.
  VideoMode effective_mode() const;
  // Success, or the first violated combination as a message.
  std::optional<std::string> validate() const;
  bool requires_audio_passthrough_opt_in() const;
};

std::string default_video_format();
// The tool service's report of a request that fails `validate`:
// InferenceFailed "invalid GenerateVideoRequest: {message}".
std::optional<InferenceError> video_request_error(const GenerateVideoRequest& r);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::VideoMode)
GAX_JSON_DECLARE(gax_inference::GenerateVideoRequest)
