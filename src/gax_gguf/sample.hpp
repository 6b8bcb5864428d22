// Choosing the next token from a model's logits: greedy at temperature 0, otherwise temperature,
// top-k and top-p cuts and one draw from a uniform source; and the stop-string cut of a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gax_gguf {

struct SamplingParams {
  double temperature = 0.7;
  std::uint32_t top_k = 0;  // 0: no cut
  double top_p = 1.0;
};

// A uniform float in [0, 1) with 24 bits of precision, from the system's strong random source.
float rand_f32();

// `uniform` is the draw's source; tests pass a seeded one so a sampled sequence reproduces.
std::uint32_t sample_token(std::span<const float> logits, const SamplingParams& params,
                           const std::function<float()>& uniform = rand_f32);

// The text cut at the earliest occurrence of any non-empty stop string.
std::string truncate_at_stop(std::string_view text, const std::vector<std::string>& stops);

}  // namespace gax_gguf
