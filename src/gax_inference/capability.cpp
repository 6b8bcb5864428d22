#include "gax_inference/internal/capability.hpp"

#include <array>

#include "gax_json/record.hpp"

namespace gax_inference {
namespace {
constexpr std::array<std::string_view, kModelCapabilityCount> kTexts = {"generate",
                                                                        "embed",
                                                                        "rerank",
                                                                        "classify",
                                                                        "code",
                                                                        "reasoning",
                                                                        "summarize",
                                                                        "tool_use",
                                                                        "multi_tool_call",
                                                                        "vision",
                                                                        "video_understanding",
                                                                        "audio_understanding",
                                                                        "grounding",
                                                                        "speech_to_text",
                                                                        "text_to_speech",
                                                                        "image_generation",
                                                                        "video_generation"};
constexpr std::array<std::string_view, kModelCapabilityCount> kDisplay = {"Generate",
                                                                          "Embed",
                                                                          "Rerank",
                                                                          "Classify",
                                                                          "Code",
                                                                          "Reasoning",
                                                                          "Summarize",
                                                                          "ToolUse",
                                                                          "MultiToolCall",
                                                                          "Vision",
                                                                          "VideoUnderstanding",
                                                                          "AudioUnderstanding",
                                                                          "Grounding",
                                                                          "SpeechToText",
                                                                          "TextToSpeech",
                                                                          "ImageGeneration",
                                                                          "VideoGeneration"};
}  // namespace

std::string_view to_string(ModelCapability c) { return kTexts[static_cast<std::size_t>(c)]; }
std::string_view display_name(ModelCapability c) { return kDisplay[static_cast<std::size_t>(c)]; }

}  // namespace gax_inference

using C = gax_inference::ModelCapability;
GAX_JSON_ENUM(gax_inference::ModelCapability, "ModelCapability", (C::Generate, "generate"), (C::Embed, "embed"),
              (C::Rerank, "rerank"), (C::Classify, "classify"), (C::Code, "code"), (C::Reasoning, "reasoning"),
              (C::Summarize, "summarize"), (C::ToolUse, "tool_use"), (C::MultiToolCall, "multi_tool_call"),
              (C::Vision, "vision"), (C::VideoUnderstanding, "video_understanding"),
              (C::AudioUnderstanding, "audio_understanding"), (C::Grounding, "grounding"),
              (C::SpeechToText, "speech_to_text"), (C::TextToSpeech, "text_to_speech"),
              (C::ImageGeneration, "image_generation"), (C::VideoGeneration, "video_generation"))

using P = gax_inference::GenerateParam;
GAX_JSON_ENUM(gax_inference::GenerateParam, "GenerateParam", (P::Temperature, "temperature"), (P::TopP, "top_p"),
              (P::TopK, "top_k"), (P::MaxTokens, "max_tokens"), (P::StopSequences, "stop_sequences"),
              (P::FrequencyPenalty, "frequency_penalty"), (P::PresencePenalty, "presence_penalty"), (P::Seed, "seed"),
              (P::ResponseFormat, "response_format"), (P::ExtendedThinking, "extended_thinking"))

GAX_JSON_ENUM(gax_inference::TrustTier, "TrustTier", (gax_inference::TrustTier::Curated, "curated"),
              (gax_inference::TrustTier::Community, "community"))
