#include "gax_gguf/backend.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace gax_gguf {

namespace error = gax_inference_types::error;

namespace {

bool loadable(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (void* h = ::dlopen(n, RTLD_LAZY | RTLD_LOCAL)) {
      ::dlclose(h);
      return true;
    }
  }
  return false;
}

}  // namespace

const CudaProbe& system_cuda_probe() {
  static const CudaProbe& probe = *new CudaProbe{
      [] {
        static const bool present = loadable({"libcuda.so.1", "libcuda.so"});
        return present;
      },
      [] {
        static const bool present = loadable({"libcublas.so.12"});
        return present;
      },
  };
  return probe;
}

std::expected<TensorDevice, InferenceError> to_compute_device(ComputeDevice device, const CudaProbe& probe) {
  switch (device.kind) {
    case ComputeDevice::Kind::cpu: return TensorDevice::cpu;
    case ComputeDevice::Kind::metal: return std::unexpected(error::Device{"metal feature not enabled"});
    case ComputeDevice::Kind::cuda:
      if (probe.driver_present && probe.driver_present() && probe.cublas_loadable && !probe.cublas_loadable()) {
        return std::unexpected(error::Device{
            "an NVIDIA GPU is present but the CUDA runtime libraries (cuBLAS/cudart) are not installed, so GPU "
            "inference can't start. Install the CUDA 12 toolkit (it provides cublas64_12.dll / libcublas.so.12); a "
            "bundled runtime is planned so this becomes automatic."});
      }
      // CUDA if available: this build's tensor library has the CPU back-end only.
      return TensorDevice::cpu;
  }
  return TensorDevice::cpu;
}

std::expected<std::unique_ptr<GgufBackend>, InferenceError> GgufBackend::load(const std::filesystem::path& dir,
                                                                              ComputeDevice device, int threads,
                                                                              const CudaProbe& probe) {
  auto dev = to_compute_device(device, probe);
  if (!dev) return std::unexpected(dev.error());
  const auto model_path = dir / "model.gguf";
  auto file = open_file(model_path);
  if (!file) {
    const auto& e = file.error();
    return std::unexpected(error::InferenceFailed{
        fmt::format("{}: {}", e.kind == OpenError::Kind::open ? "open model" : "read gguf", e.message)});
  }
  const std::string arch = file->content.string_or_empty("general.architecture");
  std::unique_ptr<Qwen3Model> model;
  if (arch == "qwen3") {
    auto dense = Qwen3Model::load(*file, threads);
    if (!dense)
      return std::unexpected(error::InferenceFailed{fmt::format("load weights: {}", dense.error().message())});
    model = std::move(*dense);
  } else if (arch == "qwen3moe") {
    auto moe = Qwen3Model::load(*file, threads, RotaryTables::f32, Architecture::moe);
    if (!moe)
      return std::unexpected(error::InferenceFailed{fmt::format("load moe weights: {}", moe.error().message())});
    model = std::move(*moe);
  } else {
    return std::unexpected(error::InferenceFailed{fmt::format(
        "{}: GGUF architecture '{}' has no in-process backend — GAX's GGUF path implements {}. Use the safetensors "
        "build of this model instead: on Apple Silicon it is served through MLX, and through CUDA elsewhere.",
        model_path.string(), arch, "qwen3 and qwen3moe")});
  }
  auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer)
    return std::unexpected(error::Tokenization{fmt::format("load tokenizer: {}", tokenizer.error().message())});
  return std::unique_ptr<GgufBackend>(
      new GgufBackend(std::move(model), arch == "qwen3moe", std::move(*tokenizer), *dev));
}

std::expected<std::vector<std::uint32_t>, InferenceError> GgufBackend::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text);
  if (!ids) return std::unexpected(error::Tokenization{ids.error().message()});
  return std::move(*ids);
}

std::expected<std::vector<std::uint32_t>, InferenceError> GgufBackend::encode_prompt(const ChatPrompt& prompt) const {
  std::vector<std::uint32_t> ids;
  for (const auto& piece : prompt.pieces) {
    auto part = piece.control ? tokenizer_.encode(piece.text, false) : tokenizer_.encode_plain(piece.text);
    if (!part) return std::unexpected(error::Tokenization{part.error().message()});
    ids.insert(ids.end(), part->begin(), part->end());
  }
  return tokenizer_.apply_template(std::move(ids));
}

std::expected<std::string, InferenceError> GgufBackend::decode(std::span<const std::uint32_t> ids) const {
  auto text = tokenizer_.decode(ids);
  if (!text) return std::unexpected(error::Tokenization{text.error().message()});
  return std::move(*text);
}

std::expected<std::string, InferenceError> GgufBackend::decode_bytes(std::span<const std::uint32_t> ids) const {
  auto text = tokenizer_.decode_bytes(ids);
  if (!text) return std::unexpected(error::Tokenization{text.error().message()});
  return std::move(*text);
}

std::optional<std::uint32_t> GgufBackend::token_id(std::string_view token) const { return tokenizer_.token_id(token); }

std::optional<std::uint32_t> GgufBackend::eos_token_id() const {
  if (auto id = tokenizer_.token_id("<|endoftext|>")) return id;
  return tokenizer_.token_id("</s>");
}

std::expected<void, InferenceError> GgufBackend::reserve(std::uint32_t positions) {
  auto r = model_->reserve(positions);
  if (!r) return std::unexpected(error::InferenceFailed{fmt::format("reserve: {}", r.error().message())});
  return {};
}

std::expected<std::vector<float>, InferenceError> GgufBackend::forward(std::span<const std::uint32_t> tokens,
                                                                       std::uint32_t start) {
  auto logits = model_->forward(tokens, start);
  if (!logits) {
    return std::unexpected(error::InferenceFailed{(moe_ ? "forward moe: " : "forward: ") + logits.error().message()});
  }
  return std::move(*logits);
}

void GgufBackend::clear_kv_cache() { model_->clear_kv_cache(); }

std::uint32_t GgufBackend::context_length() const { return model_->config().context; }

}  // namespace gax_gguf
