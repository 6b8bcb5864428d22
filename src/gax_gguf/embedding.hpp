// Qwen3-Embedding in the process: texts (and instructed queries) to unit-length vectors, read at
// the last token of the final-normalised hidden states.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "gax_gguf/backend.hpp"

namespace gax_gguf {

class EmbeddingBackend {
 public:
  static std::expected<std::unique_ptr<EmbeddingBackend>, InferenceError> load(
      const std::filesystem::path& dir, ComputeDevice device, int threads = 4,
      const CudaProbe& probe = system_cuda_probe());

  std::expected<std::vector<std::uint32_t>, InferenceError> encode(std::string_view text) const;
  std::expected<std::vector<float>, InferenceError> embed_one(std::string_view text);
  // "Instruct: {instruction}\nQuery: {text}", embedded as one text.
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text, std::string_view instruction);
  std::uint32_t dimension() const;

 private:
  EmbeddingBackend(std::unique_ptr<Qwen3Model> model, Tokenizer tokenizer)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}
  std::unique_ptr<Qwen3Model> model_;
  Tokenizer tokenizer_;
};

}  // namespace gax_gguf
