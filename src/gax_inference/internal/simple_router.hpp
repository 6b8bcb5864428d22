// The fixed-ladder router for small local models: the smallest (or preferred) GGUF model that is
// downloaded and fits the memory budget and the memory free now.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gax_inference {

// One model of the older GGUF model list.
struct ModelInfo {
  std::string name;
  std::uint64_t ram_required_mb = 0;
  bool downloaded = false;  // "model.gguf" is present in the model's folder
};

// The model list's owner: a fresh list at every call.
class ModelList {
 public:
  virtual ~ModelList() = default;
  virtual std::vector<ModelInfo> list_models() const = 0;
};

// MemAvailable of /proc/meminfo in MB; nothing when it cannot be read.
std::optional<std::uint64_t> available_ram_mb();

inline constexpr std::string_view kSmallModelLadder[] = {"Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B",
                                                         "Qwen3-30B-A3B"};
inline constexpr std::uint64_t kRamHeadroomMb = 1536;

class ModelRouter {
 public:
  using FreeMemory = std::function<std::optional<std::uint64_t>()>;
  explicit ModelRouter(std::uint64_t ram_budget_mb, FreeMemory free_memory = available_ram_mb)
      : ram_budget_mb_(ram_budget_mb), free_memory_(std::move(free_memory)) {}

  // best_available(budget, "Qwen3-0.6B").
  std::string route_small(const ModelList& models) const;
  // The preferred model when it fits; else the ladder upward from its rung, then downward; else the
  // preferred name.
  std::string best_available(std::uint64_t budget_mb, std::string_view preferred, const ModelList& models) const;

 private:
  std::uint64_t ram_budget_mb_;
  FreeMemory free_memory_;
};

}  // namespace gax_inference
