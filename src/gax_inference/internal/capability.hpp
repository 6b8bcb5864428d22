// What a model can do, the generation controls a catalogue row declares, and its trust tier.
#pragma once

#include <cstdint>
#include <string_view>

#include "gax_json/json.hpp"

namespace gax_inference {

enum class ModelCapability : std::uint8_t {
  Generate,
  Embed,
  Rerank,
  Classify,
  Code,
  Reasoning,
  Summarize,
  ToolUse,
  MultiToolCall,
  Vision,
  VideoUnderstanding,
  AudioUnderstanding,
  Grounding,
  SpeechToText,
  TextToSpeech,
  ImageGeneration,
  VideoGeneration,
};
inline constexpr std::size_t kModelCapabilityCount = 17;

// The JSON text ("tool_use") and the display name ("ToolUse") that diagnostics print.
std::string_view to_string(ModelCapability c);
std::string_view display_name(ModelCapability c);

enum class GenerateParam : std::uint8_t {
  Temperature,
  TopP,
  TopK,
  MaxTokens,
  StopSequences,
  FrequencyPenalty,
  PresencePenalty,
  Seed,
  ResponseFormat,
  ExtendedThinking,
};

// Community rows never count as trusted quality remotes.
enum class TrustTier : std::uint8_t { Curated, Community };

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::ModelCapability)
GAX_JSON_DECLARE(gax_inference::GenerateParam)
GAX_JSON_DECLARE(gax_inference::TrustTier)
