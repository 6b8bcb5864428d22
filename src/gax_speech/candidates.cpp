#include "gax_speech/candidates.hpp"

#include <algorithm>
#include <limits>

namespace gax_speech {
namespace {

namespace ie = gax_inference_types::error;

}  // namespace

std::string_view debug_name(SpeechCapability c) {
  return c == SpeechCapability::speech_to_text ? "SpeechToText" : "TextToSpeech";
}

bool is_local_side(SourceKind k) {
  switch (k) {
    case SourceKind::local:
    case SourceKind::mlx:
    case SourceKind::whisper_cpp:
    case SourceKind::windows_speech:
    case SourceKind::managed_vllm_mlx:
    case SourceKind::apple_foundation_models: return true;
    default: return false;
  }
}

bool admitted_against_memory(SourceKind k) {
  return k == SourceKind::local || k == SourceKind::mlx || k == SourceKind::whisper_cpp ||
         k == SourceKind::managed_vllm_mlx;
}

SortKey speech_sort_key(const SpeechPolicy& policy, SpeechCapability capability, const SpeechRow& row) {
  const bool local = is_local_side(row.source);
  std::uint8_t placement = local ? 0 : 1;
  if (!policy.local_first) {
    const bool remote_first = row.source == SourceKind::remote_api || row.source == SourceKind::codex_cli ||
                              row.source == SourceKind::vllm_mlx || row.source == SourceKind::proprietary;
    placement = remote_first ? 0 : 1;
  }
  const std::uint8_t availability = row.available ? 0 : (local ? 1 : 2);
  const std::optional<std::string>& preferred = capability == SpeechCapability::speech_to_text
                                                    ? (local ? policy.local_stt_model : policy.remote_stt_model)
                                                    : (local ? policy.local_tts_model : policy.remote_tts_model);
  const std::uint8_t preference = preferred && *preferred == row.name ? 0 : 1;
  std::uint8_t family = 1;
  if (capability == SpeechCapability::speech_to_text) {
    family = row.name == "Parakeet-TDT-0.6B-v3-MLX" ? 0 : 1;
  } else if (row.name == "Kokoro-82M-bf16") {
    family = 0;
  } else if (row.name == "Kokoro-82M-6bit") {
    family = 1;
  } else if (row.name == "Qwen3-TTS-12Hz-1.7B-Base-5bit") {
    family = 3;
  } else {
    family = 2;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return {placement, availability, preference, family, row.latency_p50_ms.value_or(kMax), row.size_mb.value_or(kMax)};
}

std::expected<std::vector<SpeechRow>, InferenceError> speech_candidates(const std::vector<SpeechRow>& registry,
                                                                        const SpeechPolicy& policy,
                                                                        SpeechCapability capability,
                                                                        const std::optional<std::string>& model) {
  auto has = [&](const SpeechRow& r) { return std::ranges::find(r.capabilities, capability) != r.capabilities.end(); };
  if (model) {
    const auto it = std::ranges::find(registry, *model, &SpeechRow::id);
    if (it == registry.end()) return std::unexpected(InferenceError(ie::ModelNotFound{*model}));
    if (!has(*it))
      return std::unexpected(InferenceError(
          ie::InferenceFailed{"model " + it->name + " does not support " + std::string(debug_name(capability))}));
    return std::vector<SpeechRow>{*it};
  }
  std::vector<SpeechRow> rows;
  for (const auto& r : registry)
    if (has(r)) rows.push_back(r);
  if (rows.empty())
    return std::unexpected(InferenceError(
        ie::InferenceFailed{"no models registered for capability " + std::string(debug_name(capability))}));
  std::ranges::stable_sort(rows, [&](const SpeechRow& a, const SpeechRow& b) {
    return speech_sort_key(policy, capability, a) < speech_sort_key(policy, capability, b);
  });
  if (!policy.allow_remote_fallback &&
      std::ranges::any_of(rows, [](const SpeechRow& r) { return is_local_side(r.source); }))
    std::erase_if(rows, [](const SpeechRow& r) { return !is_local_side(r.source); });
  return rows;
}

WalkTexts WalkTexts::transcription() {
  return {"speech-to-text not implemented for model source: {}",
          "Local speech recognition was blocked ({}); GAX routed to a remote provider, which may affect privacy and "
          "cost.",
          "no speech-to-text models available"};
}

WalkTexts WalkTexts::synthesis() {
  return {"text-to-speech not implemented for model source: {}",
          "Local speech synthesis was blocked ({}); GAX routed to a remote provider, which may affect privacy and "
          "cost.",
          "no text-to-speech models available"};
}

namespace detail {
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}
}  // namespace detail

}  // namespace gax_speech
