#include "gax_inference/engine/shaping.hpp"

#include <algorithm>
#include <limits>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/internal/media_tokens.hpp"

namespace gax_inference {

namespace {

// Bytes to tokens as prompt fitting counts them: a quarter, rounded down, at least one.
std::uint64_t est(std::size_t bytes) { return std::max<std::uint64_t>(bytes / 4, 1); }
// Rounded up: the figure the warning about an unfittable request reports.
std::uint64_t est_up(std::size_t bytes) { return (static_cast<std::uint64_t>(bytes) + 3) / 4; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool only_white_space(std::string_view s) {
  std::size_t p = 0;
  while (p < s.size()) {
    if (!gax_base::is_white_space(gax_base::next_code_point(s, p))) return false;
  }
  return true;
}

}  // namespace

std::expected<RemoteEndpoint, InferenceError> extract_remote_endpoint(const ModelSchema& row,
                                                                      const gax_home::Env& env) {
  if (const auto* api = std::get_if<source::RemoteApi>(&row.source)) {
    if (api->protocol == ApiProtocol::OpenRouter &&
        env.get("GAX_OPENROUTER_TEST_MODE") == std::optional<std::string>("1"))
      if (auto base = env.get("OPENROUTER_API_BASE")) return RemoteEndpoint{std::move(*base), api->protocol};
    return RemoteEndpoint{api->endpoint, api->protocol};
  }
  if (const auto* o = std::get_if<source::Ollama>(&row.source))
    return RemoteEndpoint{o->host, ApiProtocol::OpenAiCompat};
  if (const auto* v = std::get_if<source::VllmMlx>(&row.source))
    return RemoteEndpoint{v->endpoint, ApiProtocol::OpenAiCompat};
  if (const auto* p = std::get_if<source::Proprietary>(&row.source)) {
    const bool subscription = std::holds_alternative<auth::ChatGptSubscription>(p->auth);
    return RemoteEndpoint{p->endpoint, subscription ? ApiProtocol::OpenAiResponses : ApiProtocol::OpenAiCompat};
  }
  return std::unexpected(InferenceError(error::InferenceFailed{"model " + row.id + " is not remote"}));
}

std::string request_model_name(const ModelSchema& row) {
  if (auto selector = openrouter::canonical_managed_gateway_selector(row)) return std::move(*selector);
  if (const auto* v = std::get_if<source::VllmMlx>(&row.source)) return v->model_name;
  return row.name;
}

std::string fit_prompt_to_window(std::string_view prompt, const std::optional<std::string>& context,
                                 const std::optional<std::vector<gax_json::Value>>& tools, std::uint64_t max_tokens,
                                 std::uint64_t history_and_media_tokens, std::uint64_t window) {
  const std::uint64_t context_tokens = context ? est(context->size()) : 0;
  const std::uint64_t tools_tokens = tools ? est(gax_json::to_string(*tools).size()) : 0;
  const std::uint64_t reserved = sat_add(
      sat_add(sat_add(sat_add(context_tokens, max_tokens), history_and_media_tokens), tools_tokens), kPromptFitReserve);
  const std::uint64_t available = window > reserved ? window - reserved : 0;
  const std::uint64_t prompt_tokens = est(prompt.size());
  if (prompt_tokens <= available) return std::string(prompt);

  const auto log = gax_base::logger(gax_base::log_target::inference);
  if (only_white_space(prompt)) {
    // The history is what overflows; this path has nothing of it to cut.
    const std::uint64_t request_tokens = sat_add(
        sat_add(sat_add(est_up(prompt.size()), history_and_media_tokens), context ? est_up(context->size()) : 0),
        tools ? tool_defs_tokens(*tools) : 0);
    log->warn(
        "message history exceeds the context window; nothing to truncate on this path \u2014 the caller's "
        "history compaction must trim it request_tokens={} history_and_media_tokens={} tools_tokens={} "
        "context_tokens={} max_tokens={} context_window={}",
        request_tokens, history_and_media_tokens, tools_tokens, context_tokens, max_tokens, window);
    return std::string(prompt);
  }
  log->warn(
      "truncating prompt to fit context window (prefer compaction via gax-roderor) prompt_tokens={} "
      "available_tokens={} context_window={}",
      prompt_tokens, available, window);
  // The end of the prompt survives: the latest text, where the question is.
  const std::uint64_t keep = available > std::numeric_limits<std::uint64_t>::max() / 4 ? available : available * 4;
  std::size_t start = keep >= prompt.size() ? 0 : prompt.size() - static_cast<std::size_t>(keep);
  while (start < prompt.size() && gax_base::floor_char_boundary(prompt, start) != start) ++start;
  std::string_view kept = prompt.substr(start);
  // A partial first line (else a partial first word) is dropped.
  std::size_t cut = kept.find('\n');
  if (cut == std::string_view::npos) cut = kept.find(' ');
  if (cut != std::string_view::npos) kept.remove_prefix(cut);
  while (!kept.empty()) {
    std::size_t p = 0;
    if (!gax_base::is_white_space(gax_base::next_code_point(kept, p))) break;
    kept.remove_prefix(p);
  }
  std::string out = "[...truncated...]\n";
  out += kept;
  return out;
}

}  // namespace gax_inference
