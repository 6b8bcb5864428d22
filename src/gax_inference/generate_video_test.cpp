#include "gax_inference/internal/generate_video.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace gax_inference {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace video_cases {

GenerateVideoRequest read(std::string_view json) {
  auto r = gax_json::from_value<GenerateVideoRequest>(boost::json::parse(json));
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().message());
  return r ? *r : GenerateVideoRequest{};
}

TEST(VideoRequest, ModesAndTheirChecks) {
  const std::string ok = "ok";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"prompt":"p"})", ok},
      {R"({"prompt":"p","image_path":"i"})", ok},
      {R"({"prompt":"p","image_path":"i","mode":"t2v"})",
       "mode=t2v set explicitly but image_path was also provided; omit mode or set mode=i2v"},
      {R"({"prompt":"p","audio_path":"a"})", ok},
      {R"({"prompt":"p","audio_path":"a","image_path":"i"})", ok},
      {R"({"prompt":"p","audio_path":"a","image_path":"i","mode":"audio_ref_video"})",
       "mode=audio_ref_video does not currently accept image_path: the combination produces severe artifacts on the "
       "native LTX backend (#130). Use mode=i2v for image-anchored generation (audio is then a downstream mux "
       "concern), or omit image_path for text+audio"},
      {R"({"prompt":"p","mode":"audio_ref_video"})", "mode=audio_ref_video requires audio_path"},
      {R"({"prompt":"p","video_path":"v"})", ok},
      {R"({"prompt":"p","video_path":"","image_path":"i"})",
       "mode=extend does not accept image_path; extend is video-conditioned"},
      {R"({"prompt":"p","retake_start_frame":1,"mode":"t2v"})",
       "retake_start_frame and retake_end_frame must be set together"},
      {R"({"prompt":"p","retake_start_frame":1,"retake_end_frame":2})",
       "retake_{start,end}_frame requires video_path (set mode=retake)"},
      {R"({"prompt":"p","video_path":"v","retake_start_frame":10,"retake_end_frame":10})",
       "mode=retake requires retake_start_frame < retake_end_frame"},
      {R"({"prompt":"p","video_path":"v","retake_start_frame":10,"retake_end_frame":11})", ok},
      {R"({"prompt":"p","video_path":"v","mode":"retake"})",
       "mode=retake requires both retake_start_frame and retake_end_frame"},
      {R"({"prompt":"p","video_path":"v","mode":"extend","retake_start_frame":1,"retake_end_frame":2})",
       "mode=extend does not accept retake_start_frame / retake_end_frame; use mode=retake"},
      {R"({"prompt":"p","mode":"extend","extend_context_frames":4})",
       "extend_context_frames requires video_path (set mode=extend)"},
      {R"({"prompt":"p","mode":"extend","extend_after_frame":4})",
       "extend_after_frame requires video_path (set mode=extend)"},
      {R"({"prompt":"p","video_path":"v","retake_start_frame":1,"retake_end_frame":2,"extend_after_frame":0})",
       "mode=retake does not accept extend_after_frame; use mode=extend"},
      {R"({"prompt":"p","mode":"audio_video","audio_path":"a"})", ok},
      {R"({"prompt":"p","mode":{"i2v":null}})", "mode=i2v requires image_path"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(read(in).validate().value_or(ok), expected) << in;
  EXPECT_EQ(video_request_error(read(R"({"prompt":"p","mode":"i2v"})"))->message(),
            "inference failed: invalid GenerateVideoRequest: mode=i2v requires image_path");
  EXPECT_FALSE(video_request_error(read(R"({"prompt":"p"})")));
}

TEST(VideoRequest, AudioPassthroughOptIn) {
  EXPECT_FALSE(read(R"({"prompt":"p"})").requires_audio_passthrough_opt_in());
  EXPECT_TRUE(read(R"({"prompt":"p","audio_path":"a"})").requires_audio_passthrough_opt_in());
  EXPECT_FALSE(read(R"({"prompt":"p","audio_path":"a","audio_passthrough":true})").requires_audio_passthrough_opt_in());
  EXPECT_FALSE(read(R"({"prompt":"p","audio_path":"a","image_path":"i"})").requires_audio_passthrough_opt_in());
  EXPECT_FALSE(read(R"({"prompt":"p","mode":"audio_ref_video"})").requires_audio_passthrough_opt_in());
  EXPECT_TRUE(read(R"({"prompt":"p","mode":"audio_ref_video","audio_path":"a","image_path":"i"})")
                  .requires_audio_passthrough_opt_in());
  const GenerateVideoRequest plain = read(R"({"prompt":"p"})");
  EXPECT_EQ(plain.format, default_video_format());
  EXPECT_FALSE(plain.audio_passthrough);
}

TEST(VideoRequest, ModeReadingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"prompt":"p","mode":"T2V"})",
       "unknown variant `T2V`, expected one of `t2v`, `i2v`, `audio_video`, `audio_ref_video`, `extend`, `retake`"},
      {R"({"prompt":"p","mode":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"prompt":"p","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"prompt":"p","mode":{"t2v":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"prompt":"p","audio_passthrough":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& [in, text] : cases) {
    auto r = gax_json::from_value<GenerateVideoRequest>(boost::json::parse(in));
    EXPECT_EQ(r ? "read" : r.error().message(), text) << in;
  }
}

}  // namespace video_cases
}  // namespace
}  // namespace gax_inference
