// The media tools. No image or video back-end runs here: image requests are refused outright;
// video requests walk their candidates through admission and weight preparation (real work the
// caller relies on) and then report that no back-end can run them.
#pragma once

#include <expected>

#include "gax_inference/engine/engine.hpp"
#include "gax_inference/internal/generate_video.hpp"
#include "gax_inference/internal/tasks.hpp"

namespace gax_inference::tools {

// Always InferenceFailed "local image generation requires Apple Silicon (mflux)".
InferenceError generate_image(const GenerateImageRequest& request);

// Never succeeds in this system; see the header comment.
Task<InferenceError> generate_video(InferenceEngine& engine, GenerateVideoRequest request);

}  // namespace gax_inference::tools
