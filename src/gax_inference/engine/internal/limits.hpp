// Small, stateless decisions the generate pipeline takes about one request: the output-token
// limit to send, the local decode ceiling, what to do with an empty answer, token and prompt-cache
// estimates, how a request is flattened for a local back-end, and the catalogue preconditions a
// caller may attach.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_inference/catalog_identity.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/schema.hpp"

namespace gax_inference {

// 4096 (the default) means the caller chose no limit: local, codex_cli and mlx rows keep it; else
// the row's max_output_tokens; else a quarter of the context window when that is above 4096,
// never more than 32768.
std::uint64_t resolved_max_tokens(std::uint64_t requested, const ModelSchema& row);

inline constexpr std::uint64_t kDefaultLocalDecodeTimeoutSecs = 300;
// The ceiling from the text of GAX_LOCAL_DECODE_TIMEOUT_SECS (absent: unset): trimmed, an unsigned
// decimal with one optional "+"; anything else (or an overflow) gives 300 s; 0 gives none.
std::optional<std::chrono::seconds> local_decode_timeout(const std::optional<std::string>& value);
// The ceiling in seconds as the timeout message names it (0 when disabled).
std::uint64_t local_decode_timeout_secs(const std::optional<std::string>& value);

enum class EmptyPassVerdict : std::uint8_t { RetryWithoutThinking = 0, DecodeTimedOut = 1, Accept = 2 };
inline constexpr std::string_view kLocalDecodeTimeoutReason = "local_decode_timeout";
EmptyPassVerdict classify_empty_pass(bool thinking_auto, const std::optional<std::string>& stop_reason,
                                     std::string_view text, bool no_tool_calls);
// The reply counts as empty: no tool calls and only white space.
bool is_empty_pass(std::string_view text, bool no_tool_calls);

// n / 4 for n bytes, at least 1.
std::uint64_t text_tokens(std::size_t bytes);
// Prompt, context, tools as compact JSON, media blocks of `images` and the message history.
std::uint64_t estimated_prompt_tokens(const GenerateRequest& request);

struct TokenEstimate {
  std::uint64_t input_tokens = 0;
  std::uint64_t context_window = 0;  // 0: no row or no window known
  bool fits = true;
  friend bool operator==(const TokenEstimate&, const TokenEstimate&) = default;
};
// Against a row (null: no row).
TokenEstimate estimated_tokens(const GenerateRequest& request, const ModelSchema* row);

struct CacheEstimates {
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  friend bool operator==(const CacheEstimates&, const CacheEstimates&) = default;
};
CacheEstimates routing_cache_estimates(const GenerateParams& params, std::uint64_t prompt_tokens);

// Messages (non-empty) or tools (non-empty): the prompt becomes the chat rendering and both are
// cleared. Otherwise unchanged.
template <class Render>
GenerateRequest render_for_local_backend(GenerateRequest request, Render&& render_chat_prompt) {
  const bool has_messages = request.messages && !request.messages->empty();
  const bool has_tools = request.tools && !request.tools->empty();
  if (!has_messages && !has_tools) return request;
  request.prompt = render_chat_prompt(request);
  request.messages.reset();
  request.tools.reset();
  return request;
}

// "expected catalog revision {}, got {}".
std::expected<void, InferenceError> validate_expected_catalog_revision(const GenerateRequest& request,
                                                                       std::string_view revision);
// "resolved model `{}` is absent from the bound catalog snapshot" or
// "expected row digest {} for `{}`, got {}".
std::expected<void, InferenceError> validate_expected_catalog_row(const GenerateRequest& request,
                                                                  const CatalogSnapshot& snapshot,
                                                                  std::string_view model_id);

struct InferenceModelIdentity {
  std::string model_id;
  std::string row_digest;
  std::string catalog_revision;
  std::optional<std::string> response_model;  // the exact pin, when the request had one
  friend bool operator==(const InferenceModelIdentity&, const InferenceModelIdentity&) = default;
};
// "resolved model `{}` was absent from the catalog snapshot bound to this request".
std::expected<InferenceModelIdentity, InferenceError> bound_model_identity(const CatalogSnapshot& snapshot,
                                                                           std::optional<std::string> response_model,
                                                                           std::string_view model_id);

// The decode-ceiling failure text.
std::string decode_timeout_message(std::uint64_t ceiling_secs);

}  // namespace gax_inference

namespace gax_inference {
// Media a request carries in its images or in any user_multimodal message.
bool carries_video(const GenerateRequest& request);
bool carries_audio(const GenerateRequest& request);
// Images present and not empty, or any user_multimodal message.
bool needs_vision_input(const GenerateRequest& request);
}  // namespace gax_inference
