// A local GGUF model loaded in the process: its network, its tokenizer and the device it runs on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_gguf/chat.hpp"
#include "gax_gguf/qwen3.hpp"
#include "gax_gguf/tokenizer.hpp"
#include "gax_inference_types/errors.hpp"

namespace gax_gguf {

using gax_inference_types::InferenceError;

struct ComputeDevice {
  enum class Kind { cpu, metal, cuda };
  Kind kind = Kind::cuda;
  std::uint32_t ordinal = 0;
  static ComputeDevice cpu() { return {Kind::cpu, 0}; }
  static ComputeDevice metal() { return {Kind::metal, 0}; }
  static ComputeDevice cuda(std::uint32_t n) { return {Kind::cuda, n}; }
};

// What the machine offers for CUDA: the NVIDIA driver, and whether the cuBLAS runtime opens.
struct CudaProbe {
  std::function<bool()> driver_present;
  std::function<bool()> cublas_loadable;
};
// Looks for the driver and cuBLAS libraries with the dynamic loader, once per process each.
const CudaProbe& system_cuda_probe();

// The device the tensors live on. This build's tensor library runs on the CPU only, so a usable
// CUDA request is served by the CPU.
enum class TensorDevice { cpu };
std::expected<TensorDevice, InferenceError> to_compute_device(ComputeDevice device,
                                                              const CudaProbe& probe = system_cuda_probe());

class GgufBackend {
 public:
  // `threads`: the compute threads of each forward pass.
  static std::expected<std::unique_ptr<GgufBackend>, InferenceError> load(const std::filesystem::path& dir,
                                                                          ComputeDevice device, int threads = 4,
                                                                          const CudaProbe& probe = system_cuda_probe());

  std::expected<std::vector<std::uint32_t>, InferenceError> encode(std::string_view text) const;
  // A rendered chat prompt: template text with its control tokens, written text as plain text.
  std::expected<std::vector<std::uint32_t>, InferenceError> encode_prompt(const ChatPrompt& prompt) const;
  std::expected<std::string, InferenceError> decode(std::span<const std::uint32_t> ids) const;
  std::expected<std::string, InferenceError> decode_bytes(std::span<const std::uint32_t> ids) const;
  std::optional<std::uint32_t> token_id(std::string_view token) const;
  std::optional<std::uint32_t> eos_token_id() const;

  // Sizes the key/value cache for a generation of `positions` positions.
  std::expected<void, InferenceError> reserve(std::uint32_t positions);
  // Logits of the last of `tokens`, run from absolute position `start`.
  std::expected<std::vector<float>, InferenceError> forward(std::span<const std::uint32_t> tokens, std::uint32_t start);
  void clear_kv_cache();
  // The most positions the model's rotary tables and cache allow.
  std::uint32_t context_length() const;

  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  GgufBackend(std::unique_ptr<Qwen3Model> model, bool moe, Tokenizer tokenizer, TensorDevice device)
      : model_(std::move(model)), moe_(moe), tokenizer_(std::move(tokenizer)), device_(device) {}
  std::unique_ptr<Qwen3Model> model_;
  bool moe_;  // the mixture-of-experts variant: its errors say so
  Tokenizer tokenizer_;
  TensorDevice device_;
};

}  // namespace gax_gguf
