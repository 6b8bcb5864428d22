#include "gax_inference/engine/internal/limits.hpp"

#include <algorithm>
#include <limits>

#include "gax_base/unicode.hpp"
#include "gax_inference/internal/media_tokens.hpp"

namespace gax_inference {

std::uint64_t resolved_max_tokens(std::uint64_t requested, const ModelSchema& row) {
  if (requested != kDefaultMaxTokens) return requested;
  switch (row.source_kind()) {
    case SourceKind::Local:
    case SourceKind::CodexCli:
    case SourceKind::Mlx: return kDefaultMaxTokens;
    default: break;
  }
  if (row.max_output_tokens) return *row.max_output_tokens;
  const std::uint64_t q = row.context_length / 4;
  return std::min<std::uint64_t>(q >= kDefaultMaxTokens + 1 ? q : kDefaultMaxTokens, 32768);
}

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

std::uint64_t local_decode_timeout_secs(const std::optional<std::string>& value) {
  if (!value) return kDefaultLocalDecodeTimeoutSecs;
  return parse_unsigned(gax_base::trim_ascii(*value)).value_or(kDefaultLocalDecodeTimeoutSecs);
}

std::optional<std::chrono::seconds> local_decode_timeout(const std::optional<std::string>& value) {
  const auto secs = local_decode_timeout_secs(value);
  if (secs == 0) return std::nullopt;
  // Seconds are held in a signed 64-bit count: a larger ceiling is as good as none.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

bool is_empty_pass(std::string_view text, bool no_tool_calls) {
  return no_tool_calls && gax_base::trim_ascii(text).empty();
}

EmptyPassVerdict classify_empty_pass(bool thinking_auto, const std::optional<std::string>& stop_reason,
                                     std::string_view text, bool no_tool_calls) {
  if (!is_empty_pass(text, no_tool_calls)) return EmptyPassVerdict::Accept;
  if (stop_reason && *stop_reason == kLocalDecodeTimeoutReason) return EmptyPassVerdict::DecodeTimedOut;
  return thinking_auto ? EmptyPassVerdict::RetryWithoutThinking : EmptyPassVerdict::Accept;
}

std::uint64_t text_tokens(std::size_t bytes) { return std::max<std::uint64_t>(bytes / 4, 1); }

namespace {
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

std::uint64_t estimated_prompt_tokens(const GenerateRequest& request) {
  std::uint64_t sum = text_tokens(request.prompt.size());
  if (request.context) sum = sat_add(sum, text_tokens(request.context->size()));
  if (request.tools) sum = sat_add(sum, text_tokens(gax_json::to_string(*request.tools).size()));
  if (request.images)
    for (const auto& b : *request.images) sum = sat_add(sum, content_block_media_tokens(b));
  if (request.messages) sum = sat_add(sum, messages_history_tokens(*request.messages));
  return sum;
}

TokenEstimate estimated_tokens(const GenerateRequest& request, const ModelSchema* row) {
  TokenEstimate e;
  e.input_tokens = estimated_prompt_tokens(request);
  if (!row || row->context_length == 0) return e;
  e.context_window = row->context_length;
  e.fits = sat_add(e.input_tokens, request.params.max_tokens) <= row->context_length;
  return e;
}

CacheEstimates routing_cache_estimates(const GenerateParams& params, std::uint64_t prompt_tokens) {
  CacheEstimates c;
  c.read = std::min(prompt_tokens, params.estimated_cache_read_input_tokens);
  c.write = std::min(prompt_tokens - c.read, params.estimated_cache_write_input_tokens);
  return c;
}

std::expected<void, InferenceError> validate_expected_catalog_revision(const GenerateRequest& request,
                                                                       std::string_view revision) {
  if (request.expected_catalog_revision && *request.expected_catalog_revision != revision)
    return std::unexpected(InferenceError(error::CatalogPrecondition{
        "expected catalog revision " + *request.expected_catalog_revision + ", got " + std::string(revision)}));
  return {};
}

std::expected<void, InferenceError> validate_expected_catalog_row(const GenerateRequest& request,
                                                                  const CatalogSnapshot& snapshot,
                                                                  std::string_view model_id) {
  if (!request.expected_row_digest) return {};
  const auto* row = snapshot.model_by_exact_id(model_id);
  if (!row)
    return std::unexpected(InferenceError(error::CatalogPrecondition{"resolved model `" + std::string(model_id) +
                                                                     "` is absent from the bound catalog snapshot"}));
  if (row->row_digest != *request.expected_row_digest)
    return std::unexpected(
        InferenceError(error::CatalogPrecondition{"expected row digest " + *request.expected_row_digest + " for `" +
                                                  std::string(model_id) + "`, got " + row->row_digest}));
  return {};
}

std::expected<InferenceModelIdentity, InferenceError> bound_model_identity(const CatalogSnapshot& snapshot,
                                                                           std::optional<std::string> response_model,
                                                                           std::string_view model_id) {
  const auto* row = snapshot.model_by_exact_id(model_id);
  if (!row)
    return std::unexpected(InferenceError(error::InferenceFailed{
        "resolved model `" + std::string(model_id) + "` was absent from the catalog snapshot bound to this request"}));
  return InferenceModelIdentity{row->model.id, row->row_digest, snapshot.revision(), std::move(response_model)};
}

std::string decode_timeout_message(std::uint64_t ceiling_secs) {
  return "local generation hit its " + std::to_string(ceiling_secs) +
         "s wall-clock ceiling before producing any output. The `local prefill starting` / `local decode in "
         "progress` log lines show where the time went \u2014 a large prompt can spend most of it on prefill. Try "
         "a smaller model, shorten the prompt, check for another process contending for the GPU, or raise the "
         "ceiling with GAX_LOCAL_DECODE_TIMEOUT_SECS (0 disables it).";
}

namespace {
template <class Pred>
bool any_block(const GenerateRequest& r, Pred pred) {
  if (r.images)
    for (const auto& b : *r.images)
      if (pred(b)) return true;
  if (r.messages)
    for (const auto& m : *r.messages)
      if (const auto* mm = std::get_if<message::UserMultimodal>(&m))
        for (const auto& b : mm->content)
          if (pred(b)) return true;
  return false;
}
}  // namespace

bool carries_video(const GenerateRequest& request) {
  return any_block(request, [](const ContentBlock& b) { return is_video(b); });
}
bool carries_audio(const GenerateRequest& request) {
  return any_block(request, [](const ContentBlock& b) { return is_audio(b); });
}
bool needs_vision_input(const GenerateRequest& request) {
  if (request.images && !request.images->empty()) return true;
  if (request.messages)
    for (const auto& m : *request.messages)
      if (std::holds_alternative<message::UserMultimodal>(m)) return true;
  return false;
}

}  // namespace gax_inference
