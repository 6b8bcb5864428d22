#include "gax_inference/internal/simple_router.hpp"

#include "gax_base/log_format.hpp"

#include <fstream>
#include <limits>

#include "gax_base/log.hpp"

namespace gax_inference {

std::optional<std::uint64_t> available_ram_mb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb / 1024;
  return std::nullopt;
}

std::string ModelRouter::route_small(const ModelList& models) const {
  std::string name = best_available(ram_budget_mb_, kSmallModelLadder[0], models);
  gax_base::logger(gax_base::log_target::inference_router)->debug("routed small task (classify) selected={}", name);
  return name;
}

std::string ModelRouter::best_available(std::uint64_t budget_mb, std::string_view preferred,
                                        const ModelList& models) const {
  const std::vector<ModelInfo> list = models.list_models();
  const auto fits = [&](std::string_view name) {
    const ModelInfo* info = nullptr;
    for (const auto& m : list)
      if (m.name == name) {
        info = &m;
        break;
      }
    if (!info || !info->downloaded || info->ram_required_mb > budget_mb) return false;
    const std::optional<std::uint64_t> free = free_memory_ ? free_memory_() : std::nullopt;
    if (!free) return true;
    const std::uint64_t need = info->ram_required_mb > std::numeric_limits<std::uint64_t>::max() - kRamHeadroomMb
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : info->ram_required_mb + kRamHeadroomMb;
    return need <= *free;
  };
  const std::size_t rungs = std::size(kSmallModelLadder);
  std::size_t start = 0;
  for (std::size_t i = 0; i < rungs; ++i)
    if (kSmallModelLadder[i] == preferred) start = i;
  if (fits(preferred)) return std::string(preferred);
  for (std::size_t i = start; i < rungs; ++i)
    if (fits(kSmallModelLadder[i])) return std::string(kSmallModelLadder[i]);
  for (std::size_t i = start; i-- > 0;)
    if (fits(kSmallModelLadder[i])) return std::string(kSmallModelLadder[i]);
  return std::string(preferred);
}

}  // namespace gax_inference
