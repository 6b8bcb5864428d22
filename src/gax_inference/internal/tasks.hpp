// The parameter records of the engine's embedding and transcription tools, the transcription
// result, and how the tool service decodes parameters and reports a read that fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gax_inference/internal/errors.hpp"
#include "gax_inference_types/engine_handle.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

// The "embed" tool reads the model port's request.
using gax_inference_types::EmbedRequest;
inline constexpr std::string_view kDefaultQueryInstruction = "Retrieve relevant memory facts";
// The instruction a text is embedded with: none for documents.
std::optional<std::string> embed_instruction(const EmbedRequest& r);

struct TranscribeRequest {
  std::string audio_path;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  bool timestamps = false;
  friend bool operator==(const TranscribeRequest&, const TranscribeRequest&) = default;
};

struct TranscribedWord {
  float start = 0;
  float end = 0;
  std::string text;
  friend bool operator==(const TranscribedWord&, const TranscribedWord&) = default;
};

struct TranscribeResult {
  std::string text;
  std::optional<std::string> model_used;
  std::optional<std::string> language;
  std::vector<TranscribedWord> words;
  std::optional<std::string> routing_explanation;
  friend bool operator==(const TranscribeResult&, const TranscribeResult&) = default;
};

struct SynthesizeRequest {
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> output_path;
  std::string format = "wav";
  // Advanced voice controls (also read as ref_audio, ref_text, instruct).
  std::optional<std::string> reference_audio_path;
  std::optional<std::string> reference_text;
  std::optional<std::string> voice_instruction;
  bool strict_capabilities = false;  // fail rather than drop controls the back-end cannot honour
  friend bool operator==(const SynthesizeRequest&, const SynthesizeRequest&) = default;
};
std::string default_audio_format();
// The names of the advanced controls the request sets, in field order.
std::vector<std::string> requested_advanced_controls(const SynthesizeRequest& r);

struct SynthesizeResult {
  std::string audio_path;
  std::string media_type;
  std::optional<std::string> model_used;
  std::optional<std::string> voice_used;
  std::optional<std::string> routing_explanation;
  friend bool operator==(const SynthesizeResult&, const SynthesizeResult&) = default;
};

struct GenerateImageRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> steps;
  std::optional<float> guidance;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> output_path;
  std::string format = "png";
  std::optional<std::string> input_image_path;
  std::optional<std::uint32_t> variant_count;
  std::optional<std::string> parent_image_path;
  friend bool operator==(const GenerateImageRequest&, const GenerateImageRequest&) = default;
};
std::string default_image_format();
// No image back-end runs on this platform: every read request ends with this.
inline constexpr std::string_view kNoLocalImageGeneration = "local image generation requires Apple Silicon (mflux)";

// A tool's parameters read into its request: a failure becomes InferenceFailed "bad params: {}".
template <class T>
std::expected<T, InferenceError> decode_tool_params(const gax_json::Value& params) {
  auto r = gax_json::from_value<T>(params);
  if (!r) return std::unexpected(InferenceError(error::InferenceFailed{"bad params: " + r.error().message()}));
  return std::move(*r);
}

// A result as the JSON value the tool returns (keys in byte order).
template <class T>
gax_json::Value tool_result_value(const T& result) {
  return gax_json::to_value(result);
}

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::EmbedRequest)
GAX_JSON_DECLARE(gax_inference::TranscribeRequest)
GAX_JSON_DECLARE(gax_inference::TranscribedWord)
GAX_JSON_DECLARE(gax_inference::TranscribeResult)
GAX_JSON_DECLARE(gax_inference::SynthesizeRequest)
GAX_JSON_DECLARE(gax_inference::SynthesizeResult)
GAX_JSON_DECLARE(gax_inference::GenerateImageRequest)
