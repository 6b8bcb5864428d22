#include "gax_codex/codex_backend.hpp"

#include "gax_async/coro.hpp"

namespace gax_codex {

namespace {
// Prompts asked for and not yet generated from; the engine generates right after asking.
constexpr std::size_t kProposalsKept = 8;
}  // namespace

std::string CodexCliBackend::proposal_prompt(const gax_inference::GenerateRequest& request,
                                             const std::optional<std::string>& context) {
  auto built = gax_codex::proposal_prompt(request, context);
  Proposal p;
  p.request = request;
  if (built) {
    p.prompt = std::move(*built);
  } else {
    p.error = std::move(built.error());
  }
  std::string prompt = p.prompt;
  // The engine's call expects no failure here: an inherited lock keeps nothing, and generate then
  // fails on it.
  auto lk = gax_base::lock_unless_inherited(mu_);
  if (!lk.owns_lock()) return prompt;
  proposals_.push_back(std::move(p));
  if (proposals_.size() > kProposalsKept) proposals_.pop_front();
  return prompt;
}

std::optional<CodexCliBackend::Proposal> CodexCliBackend::take(const std::string& prompt) {
  std::lock_guard lk(mu_);
  for (auto it = proposals_.rbegin(); it != proposals_.rend(); ++it) {
    if (it->prompt != prompt) continue;
    Proposal found = std::move(*it);
    proposals_.erase(std::next(it).base());
    return found;
  }
  return std::nullopt;
}

gax_async::Task<std::expected<gax_inference::GenerationOutcome, InferenceError>> CodexCliBackend::generate(
    std::string prompt, std::string model) {
  std::optional<Proposal> proposal;
  std::optional<std::string> inherited;
  try {
    proposal = take(prompt);
  } catch (const gax_base::HeldAcrossFork& e) {
    inherited = e.what();
  }
  if (inherited) co_return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{*inherited}));
  // A proposal prompt that could not be built comes back empty: its error is the answer.
  if (proposal && proposal->error) co_return std::unexpected(std::move(*proposal->error));
  const std::uint64_t max_tokens =
      proposal ? proposal->request.params.max_tokens : gax_inference::GenerateParams{}.max_tokens;
  auto out = co_await generate_request(*processes_, run_, std::move(model), std::move(prompt), std::nullopt, max_tokens,
                                       std::nullopt);
  if (!out) co_return std::unexpected(std::move(out.error()));
  gax_inference::GenerationOutcome outcome;
  outcome.usage = gax_inference::TokenUsage{out->usage.prompt_tokens, out->usage.completion_tokens,
                                            out->usage.cache_read_input_tokens, out->usage.cache_write_input_tokens};
  if (!proposal) {
    outcome.text = std::move(out->text);
    co_return outcome;
  }
  auto parsed = parse_proposals(out->text, proposal->request);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  outcome.text = std::move(parsed->text);
  outcome.tool_calls = std::move(parsed->calls);
  co_return outcome;
}

}  // namespace gax_codex
