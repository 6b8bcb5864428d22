// The Codex command-line program as the engine's Codex rows: each generation runs the program once
// with the row's model spec. A conversation or a tool list goes out as a proposal prompt, whose
// strict JSON envelope is read back into the answer and the tool calls it proposes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gax_base/fork.hpp"
#include "gax_codex/codex_cli.hpp"
#include "gax_inference/engine/services.hpp"

namespace gax_codex {

class CodexCliBackend final : public gax_inference::CodexBackend {
 public:
  CodexCliBackend(std::shared_ptr<gax_services::ProcessSpawner> processes, CodexRun run)
      : processes_(std::move(processes)), run_(std::move(run)) {}

  // The engine asks for the prompt, then generates from it: the request it was made from is kept
  // so the reply can be checked against its tools.
  std::string proposal_prompt(const gax_inference::GenerateRequest& request,
                              const std::optional<std::string>& context) override;
  gax_async::Task<std::expected<gax_inference::GenerationOutcome, InferenceError>> generate(std::string prompt,
                                                                                            std::string model) override;

 private:
  struct Proposal {
    std::string prompt;
    gax_inference::GenerateRequest request;
    std::optional<InferenceError> error;  // the prompt could not be built
  };
  std::optional<Proposal> take(const std::string& prompt);

  friend struct CodexCliBackendTestAccess;
  std::shared_ptr<gax_services::ProcessSpawner> processes_;
  CodexRun run_;
  // A back-end a forked child inherits may be used there: where a thread of the parent held this
  // at the fork, asking for a prompt keeps nothing and the generation fails at once.
  gax_base::ForkAwareMutex mu_;
  std::deque<Proposal> proposals_;  // the latest few, newest last
};

}  // namespace gax_codex
