// The local decode loop: one request's text from an in-process model, within a fixed window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "gax_base/clock.hpp"
#include "gax_gguf/backend.hpp"
#include "gax_gguf/sample.hpp"
#include "gax_inference/generate.hpp"

namespace gax_gguf {

inline constexpr std::uint32_t kContextWindow = 32768;
inline constexpr std::uint64_t kOutputReservationCap = 8192;

struct LocalGenerationResult {
  std::string text;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<std::uint64_t> ttft_ms;
  // The decode stopped at the wall-clock ceiling of `GenerateHooks::ceiling`.
  bool hit_ceiling = false;
};

// The seams of one run: the clock the first-token time and the ceiling are measured on, the
// uniform draws of the sampler and where the prompt-truncation notice goes (standard error by
// default).
struct GenerateHooks {
  // None: no first-token time is measured, and a ceiling cannot be kept (the run is refused).
  std::shared_ptr<const gax_base::Clock> clock;
  std::function<float()> uniform = rand_f32;
  std::function<void(std::string_view)> notice;
  // The wall-clock ceiling of the whole run, measured on `clock` from its start (none: unbounded).
  // The token sampled when it passes is the last one kept.
  std::optional<std::chrono::steady_clock::duration> ceiling;
  // The most positions of the window (0: the usual window); the model's own context bounds it too.
  std::uint64_t window = 0;
  // Looked at after the prefill and before each token's pass: once requested, the run ends with
  // "local generation was stopped" (the pass under way finishes first).
  std::stop_token stop;
};

// Renders the request (its conversation and tools when it has them, else its prompt and context),
// fits the prompt into the window, prefills, and samples until the end of turn, a stop string, the
// token limit or the end of the window.
std::expected<LocalGenerationResult, InferenceError> generate(GgufBackend& backend,
                                                              const gax_inference::GenerateRequest& request,
                                                              const GenerateHooks& hooks = {});
// The same for a prompt already rendered (its control and plain pieces kept apart).
std::expected<LocalGenerationResult, InferenceError> generate(GgufBackend& backend, const ChatPrompt& prompt,
                                                              const gax_inference::GenerateParams& params,
                                                              const GenerateHooks& hooks = {});

// Removes a reasoning block unless thinking is on; an opened block that never closed leaves no
// answer (and a warning in the log).
std::string strip_thinking(std::string_view text, gax_inference::ThinkingMode mode);

}  // namespace gax_gguf
