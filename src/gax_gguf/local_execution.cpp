#include "gax_gguf/local_execution.hpp"

#include <charconv>

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_gguf/embedding.hpp"

namespace gax_gguf {

namespace error = gax_inference_types::error;

namespace {

constexpr std::chrono::seconds kDefaultDecodeCeiling{300};
// Rendered prompts kept for the generations that follow them; one engine generates one at a time,
// so a few cover renders that were never followed by a generation.
constexpr std::size_t kRenderedKept = 8;

class LoadedGguf final : public gax_inference::LocalBackend {
 public:
  explicit LoadedGguf(std::unique_ptr<GgufBackend> b) : backend(std::move(b)) {}
  std::unique_ptr<GgufBackend> backend;
  // One decode at a time: the key/value cache is the model's own. A model a forked child inherits
  // while a thread of the parent decoded with it (its cache half written) refuses there at once.
  gax_base::ForkAwareMutex run;
};

class LoadedEmbedding final : public gax_inference::EmbeddingBackend {
 public:
  explicit LoadedEmbedding(std::unique_ptr<gax_gguf::EmbeddingBackend> b) : backend_(std::move(b)) {}
  std::expected<std::vector<float>, InferenceError> embed_one(std::string_view text) override {
    return backend_->embed_one(text);
  }
  std::expected<std::vector<float>, InferenceError> embed_query(std::string_view text,
                                                                std::string_view instruction) override {
    return backend_->embed_query(text, instruction);
  }

 private:
  std::unique_ptr<gax_gguf::EmbeddingBackend> backend_;
};

}  // namespace

std::optional<std::chrono::seconds> decode_ceiling(const std::optional<std::string>& value) {
  if (!value) return kDefaultDecodeCeiling;
  std::string_view v = gax_base::trim_white_space(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return kDefaultDecodeCeiling;
  if (secs == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(secs, 1ULL << 40)));
}

ComputeDevice to_compute_device(gax_inference::DeviceSetting device) {
  switch (device.kind) {
    case gax_inference::DeviceKind::Cpu: return ComputeDevice::cpu();
    case gax_inference::DeviceKind::Metal: return ComputeDevice::metal();
    case gax_inference::DeviceKind::Cuda: return ComputeDevice::cuda(device.ordinal);
  }
  return ComputeDevice::cpu();
}

std::expected<gax_inference::LocalBackendPtr, InferenceError> GgufLocalExecution::load(
    const std::filesystem::path& dir, gax_inference::DeviceSetting device) {
  auto b = GgufBackend::load(dir, to_compute_device(device), options_.threads, options_.probe);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::make_shared<LoadedGguf>(std::move(*b));
}

std::string GgufLocalExecution::render_chat_prompt(const gax_inference::GenerateRequest& request) {
  ChatPrompt prompt = gax_gguf::render_chat_prompt(request);
  std::string text = prompt.text();
  // The engine's call expects no failure here: an inherited lock keeps nothing, and take_rendered
  // then fails the generation.
  auto lk = gax_base::lock_unless_inherited(mu_);
  if (!lk.owns_lock()) return text;
  rendered_.push_back(std::move(prompt));
  if (rendered_.size() > kRenderedKept) rendered_.pop_front();
  return text;
}

std::expected<ChatPrompt, InferenceError> GgufLocalExecution::take_rendered(
    const gax_inference::GenerateRequest& request) try {
  if (!request.messages && !request.tools) {
    std::lock_guard lk(mu_);
    for (auto it = rendered_.rbegin(); it != rendered_.rend(); ++it) {
      if (it->text() != request.prompt) continue;
      ChatPrompt found = std::move(*it);
      rendered_.erase(std::next(it).base());
      return found;
    }
  }
  return gax_gguf::render_chat_prompt(request);
} catch (const gax_base::HeldAcrossFork& e) {
  return std::unexpected(InferenceError(error::InferenceFailed{e.what()}));
}

gax_async::Task<std::expected<gax_inference::GenerationOutcome, InferenceError>> GgufLocalExecution::generate(
    gax_inference::LocalBackendPtr backend, gax_inference::GenerateRequest request, std::uint64_t context_window) {
  using R = std::expected<gax_inference::GenerationOutcome, InferenceError>;
  std::shared_ptr<LoadedGguf> loaded = std::dynamic_pointer_cast<LoadedGguf>(std::move(backend));
  if (!loaded) co_return R(std::unexpected(InferenceError(error::InferenceFailed{"not a GGUF back-end"})));
  if (!options_.env || !options_.hooks.clock)
    co_return R(std::unexpected(
        InferenceError(error::InferenceFailed{"local GGUF execution needs an environment and a clock"})));
  GenerateHooks hooks = options_.hooks;
  hooks.window = context_window;
  if (auto ceiling = decode_ceiling(options_.env->get("GAX_LOCAL_DECODE_TIMEOUT_SECS")))
    hooks.ceiling = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*ceiling);
  auto taken = take_rendered(request);
  if (!taken) co_return R(std::unexpected(std::move(taken.error())));
  ChatPrompt prompt = std::move(*taken);
  // The decode is long CPU work: it runs on the blocking pool, never on a runtime thread. It owns
  // the loaded model (an eviction meanwhile drops only the engine's reference) and stops between
  // tokens once a cancelled wait asks it to.
  auto run = [loaded, prompt = std::move(prompt), params = request.params,
              hooks = std::move(hooks)](std::stop_token stop) mutable -> R {
    hooks.stop = std::move(stop);
    std::unique_lock<gax_base::ForkAwareMutex> lk;
    try {
      lk = std::unique_lock(loaded->run);
    } catch (const gax_base::HeldAcrossFork& e) {
      return std::unexpected(InferenceError(error::InferenceFailed{e.what()}));
    }
    auto r = gax_gguf::generate(*loaded->backend, prompt, params, hooks);
    if (!r) return std::unexpected(std::move(r.error()));
    gax_inference::GenerationOutcome out;
    out.text = std::move(r->text);
    out.ttft_ms = r->ttft_ms;
    out.usage = gax_inference::TokenUsage{r->prompt_tokens, r->completion_tokens, 0, 0};
    if (r->hit_ceiling) out.finish_reason = "local_decode_timeout";
    return out;
  };
  auto result = co_await gax_async::spawn_blocking(std::move(run));
  co_return result;
}

std::pair<std::string, std::vector<gax_inference::ToolCall>> GgufLocalExecution::parse_tool_calls(
    std::string_view text) {
  auto parsed = gax_gguf::parse_tool_calls(text);
  return {std::move(parsed.text), std::move(parsed.calls)};
}

std::expected<std::unique_ptr<gax_inference::EmbeddingBackend>, InferenceError> GgufLocalExecution::load_embedding(
    const std::filesystem::path& dir, gax_inference::DeviceSetting device) {
  auto b = gax_gguf::EmbeddingBackend::load(dir, to_compute_device(device), options_.threads, options_.probe);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::make_unique<LoadedEmbedding>(std::move(*b));
}

}  // namespace gax_gguf
