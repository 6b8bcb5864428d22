#include "gax_inference/internal/generate_video.hpp"

#include "gax_json/record.hpp"

namespace gax_inference {

std::string default_video_format() { return "mp4"; }

std::optional<InferenceError> video_request_error(const GenerateVideoRequest& r) {
  auto violation = r.validate();
  if (!violation) return std::nullopt;
  return InferenceError(error::InferenceFailed{"invalid GenerateVideoRequest: " + *violation});
}

VideoMode GenerateVideoRequest::effective_mode() const {
  if (mode) return *mode;
  const bool retake_frames = retake_start_frame && retake_end_frame;
  if (video_path) return retake_frames ? VideoMode::Retake : VideoMode::Extend;
  if (audio_path && !image_path) return VideoMode::AudioRefVideo;
  if (image_path) return VideoMode::I2v;
  return VideoMode::T2v;
}

std::optional<std::string> GenerateVideoRequest::validate() const {
  const bool retake_frames = retake_start_frame && retake_end_frame;
  if (retake_start_frame.has_value() != retake_end_frame.has_value())
    return "retake_start_frame and retake_end_frame must be set together";
  if (extend_after_frame && !video_path) return "extend_after_frame requires video_path (set mode=extend)";
  if (extend_context_frames && !video_path) return "extend_context_frames requires video_path (set mode=extend)";
  if (retake_frames && !video_path) return "retake_{start,end}_frame requires video_path (set mode=retake)";
  switch (effective_mode()) {
    case VideoMode::T2v:
      if (image_path) return "mode=t2v set explicitly but image_path was also provided; omit mode or set mode=i2v";
      if (video_path) return "mode=t2v does not accept video_path; set mode=extend or mode=retake";
      break;
    case VideoMode::I2v:
      if (!image_path) return "mode=i2v requires image_path";
      if (video_path) return "mode=i2v does not accept video_path; use mode=extend or mode=retake";
      break;
    case VideoMode::AudioVideo:
      if (image_path)
        return "mode=audio_video does not accept image_path; image conditioning is not wired for joint audio+video "
               "synthesis";
      if (video_path) return "mode=audio_video does not accept video_path";
      break;
    case VideoMode::AudioRefVideo:
      if (!audio_path) return "mode=audio_ref_video requires audio_path";
      if (video_path) return "mode=audio_ref_video does not accept video_path";
      if (image_path)
        return "mode=audio_ref_video does not currently accept image_path: the combination produces severe artifacts "
               "on the native LTX backend (#130). Use mode=i2v for image-anchored generation (audio is then a "
               "downstream mux concern), or omit image_path for text+audio";
      break;
    case VideoMode::Extend:
      if (!video_path) return "mode=extend requires video_path";
      if (retake_frames) return "mode=extend does not accept retake_start_frame / retake_end_frame; use mode=retake";
      if (image_path) return "mode=extend does not accept image_path; extend is video-conditioned";
      break;
    case VideoMode::Retake:
      if (!video_path) return "mode=retake requires video_path";
      if (!retake_frames) return "mode=retake requires both retake_start_frame and retake_end_frame";
      if (*retake_start_frame >= *retake_end_frame) return "mode=retake requires retake_start_frame < retake_end_frame";
      if (image_path) return "mode=retake does not accept image_path; retake is video-conditioned";
      if (extend_after_frame) return "mode=retake does not accept extend_after_frame; use mode=extend";
      if (extend_context_frames) return "mode=retake does not accept extend_context_frames; use mode=extend";
      break;
  }
  return std::nullopt;
}

bool GenerateVideoRequest::requires_audio_passthrough_opt_in() const {
  if (!audio_path || audio_passthrough) return false;
  if (mode) return *mode == VideoMode::AudioRefVideo;
  return !image_path && !video_path;
}

}  // namespace gax_inference

using gax_json::field;
using GV = gax_inference::GenerateVideoRequest;
using VM = gax_inference::VideoMode;
GAX_JSON_ENUM(gax_inference::VideoMode, "VideoMode", (VM::T2v, "t2v"), (VM::I2v, "i2v"),
              (VM::AudioVideo, "audio_video"), (VM::AudioRefVideo, "audio_ref_video"), (VM::Extend, "extend"),
              (VM::Retake, "retake"))
GAX_JSON_RECORD(gax_inference::GenerateVideoRequest, "GenerateVideoRequest", field("prompt", &GV::prompt),
                field("model", &GV::model), field("negative_prompt", &GV::negative_prompt), field("width", &GV::width),
                field("height", &GV::height), field("num_frames", &GV::num_frames), field("steps", &GV::steps),
                field("guidance", &GV::guidance), field("audio_guidance", &GV::audio_guidance),
                field("seed", &GV::seed), field("fps", &GV::fps), field("output_path", &GV::output_path),
                field("format", &GV::format).defaulted(), field("image_path", &GV::image_path),
                field("video_path", &GV::video_path), field("audio_path", &GV::audio_path),
                field("audio_passthrough", &GV::audio_passthrough).defaulted(),
                field("extend_after_frame", &GV::extend_after_frame),
                field("extend_context_frames", &GV::extend_context_frames),
                field("retake_start_frame", &GV::retake_start_frame), field("retake_end_frame", &GV::retake_end_frame),
                field("mode", &GV::mode))
