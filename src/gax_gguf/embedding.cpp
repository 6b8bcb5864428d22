#include "gax_gguf/embedding.hpp"

#include <fmt/format.h>

#include "gax_ir/linalg.hpp"

namespace gax_gguf {

namespace error = gax_inference_types::error;

std::expected<std::unique_ptr<EmbeddingBackend>, InferenceError> EmbeddingBackend::load(
    const std::filesystem::path& dir, ComputeDevice device, int threads, const CudaProbe& probe) {
  auto dev = to_compute_device(device, probe);
  if (!dev) return std::unexpected(dev.error());
  auto file = open_file(dir / "model.gguf");
  if (!file) {
    const auto& e = file.error();
    return std::unexpected(error::InferenceFailed{
        fmt::format("{}: {}", e.kind == OpenError::Kind::open ? "open embedding model" : "read gguf", e.message)});
  }
  // Any file with the qwen3 keys and tensors loads, whatever its architecture says.
  auto model = Qwen3Model::load(*file, threads, embedding_rotary(file->content));
  if (!model)
    return std::unexpected(error::InferenceFailed{fmt::format("load embedding weights: {}", model.error().message())});
  auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer)
    return std::unexpected(error::Tokenization{fmt::format("load tokenizer: {}", tokenizer.error().message())});
  return std::unique_ptr<EmbeddingBackend>(new EmbeddingBackend(std::move(*model), std::move(*tokenizer)));
}

std::expected<std::vector<std::uint32_t>, InferenceError> EmbeddingBackend::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text);
  if (!ids) return std::unexpected(error::Tokenization{ids.error().message()});
  return std::move(*ids);
}

std::expected<std::vector<float>, InferenceError> EmbeddingBackend::embed_one(std::string_view text) {
  model_->clear_kv_cache();
  auto ids = encode(text);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::vector<float>(model_->config().embedding, 0.0f);
  if (ids->size() > model_->config().context) {
    return std::unexpected(
        error::InferenceFailed{fmt::format("forward: the text of {} tokens is longer than the model's {} positions",
                                           ids->size(), model_->config().context)});
  }
  // One text at a time: the cache holds just this text.
  auto sized = model_->reserve(static_cast<std::uint32_t>(ids->size()));
  if (!sized) return std::unexpected(error::InferenceFailed{fmt::format("forward: {}", sized.error().message())});
  auto hidden = model_->forward_hidden(*ids, 0);
  if (!hidden) return std::unexpected(error::InferenceFailed{fmt::format("forward: {}", hidden.error().message())});
  return gax_ir::linalg::l2_normalize(std::move(*hidden));
}

std::expected<std::vector<float>, InferenceError> EmbeddingBackend::embed_query(std::string_view text,
                                                                                std::string_view instruction) {
  return embed_one(fmt::format("Instruct: {}\nQuery: {}", instruction, text));
}

std::uint32_t EmbeddingBackend::dimension() const { return model_->config().embedding; }

}  // namespace gax_gguf
