// The engine's in-process road on this component: GGUF models loaded into the engine's back-end
// map, decoded on the blocking pool under the decode ceiling, and Qwen3 embedding models for the
// engine's embedding slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gax_base/fork.hpp"
#include "gax_gguf/backend.hpp"
#include "gax_gguf/chat.hpp"
#include "gax_gguf/generate.hpp"
#include "gax_home/env.hpp"
#include "gax_inference/engine/services.hpp"

namespace gax_gguf {

// GAX_LOCAL_DECODE_TIMEOUT_SECS: an unsigned decimal after trimming, with an optional leading
// "+"; absent or unparsable gives 300 seconds; 0 means no ceiling.
std::optional<std::chrono::seconds> decode_ceiling(const std::optional<std::string>& value);

class GgufLocalExecution final : public gax_inference::LocalExecution {
 public:
  struct Options {
    int threads = 4;  // compute threads of each forward pass
    // Environment the decode ceiling is read from at each generation (required).
    std::shared_ptr<const gax_home::Env> env;
    // The run's seams (the clock, required; sampler draws, notices); the ceiling and window are set
    // per call.
    GenerateHooks hooks;
    CudaProbe probe = system_cuda_probe();
  };
  explicit GgufLocalExecution(Options options) : options_(std::move(options)) {}

  std::expected<gax_inference::LocalBackendPtr, InferenceError> load(const std::filesystem::path& dir,
                                                                     gax_inference::DeviceSetting device) override;
  gax_async::Task<std::expected<gax_inference::GenerationOutcome, InferenceError>> generate(
      gax_inference::LocalBackendPtr backend, gax_inference::GenerateRequest request,
      std::uint64_t context_window) override;
  std::string render_chat_prompt(const gax_inference::GenerateRequest& request) override;
  std::pair<std::string, std::vector<gax_inference::ToolCall>> parse_tool_calls(std::string_view text) override;
  std::expected<std::unique_ptr<gax_inference::EmbeddingBackend>, InferenceError> load_embedding(
      const std::filesystem::path& dir, gax_inference::DeviceSetting device) override;

 private:
  // The engine hands generation a prompt it rendered here as one flat text; the pieces it was made
  // of are kept so what users and tools wrote is still tokenized as plain text, never as control
  // tokens. A prompt not rendered here is taken through the bare-prompt template. Fails (in a
  // forked child) where a thread of the parent held the kept prompts' lock at the fork.
  std::expected<ChatPrompt, InferenceError> take_rendered(const gax_inference::GenerateRequest& request);

  Options options_;
  // An execution a forked child inherits may be used there: where a thread of the parent held this
  // at the fork, rendering keeps nothing and the generation that follows fails at once.
  gax_base::ForkAwareMutex mu_;
  std::deque<ChatPrompt> rendered_;  // the latest few, newest last
};

ComputeDevice to_compute_device(gax_inference::DeviceSetting device);

}  // namespace gax_gguf
