// How a remote row's request is shaped before it is sent: where it goes and in which protocol,
// which model name the server sees, and the prompt fitted into the row's context window (the end
// of the prompt, where the question is, is what survives).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/schema.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

// The endpoint and protocol a remote row is sent to: a remote API row's own (an OpenRouter row's
// endpoint is OPENROUTER_API_BASE when GAX_OPENROUTER_TEST_MODE is exactly "1"); an ollama row's
// host and a vllm-mlx row's endpoint in the OpenAI-compatible protocol; a proprietary row's
// endpoint in the Responses protocol when a ChatGPT subscription pays for it, else the
// OpenAI-compatible one. Any other row: "model {id} is not remote".
std::expected<RemoteEndpoint, InferenceError> extract_remote_endpoint(const ModelSchema& row, const gax_home::Env& env);

// The model the provider is asked for: a curated gateway row's selector, a vllm-mlx row's served
// model name, else the row's name.
std::string request_model_name(const ModelSchema& row);

// The margin prompt fitting keeps free beside what it counts.
inline constexpr std::uint64_t kPromptFitReserve = 100;

// The prompt that fits a context window of `window` tokens beside the context, the tool list, the
// output limit, the history and media and a margin of 100 (bytes / 4 tokens each, at least 1). A
// prompt that does not fit keeps its end: "[...truncated...]", a line break and the last
// (available x 4) bytes, started at the next line (else word) boundary. Both outcomes that change
// or cannot change an over-long request are warned about; a blank prompt is returned as given.
std::string fit_prompt_to_window(std::string_view prompt, const std::optional<std::string>& context,
                                 const std::optional<std::vector<gax_json::Value>>& tools, std::uint64_t max_tokens,
                                 std::uint64_t history_and_media_tokens, std::uint64_t window);

}  // namespace gax_inference
