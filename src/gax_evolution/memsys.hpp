// Memory-system diagnosis: four health scores from aggregate counters, the weakest dimension with
// evidence, and where to invest.
#pragma once

#include <cstdint>
#include <string>

#include "gax_json/json.hpp"

namespace gax_evolution::inline memsys {

struct MemoryStats {
  std::uint64_t total_facts = 0;
  std::uint64_t structured_facts = 0;
  std::uint64_t total_edges = 0;
  std::uint64_t total_retrievals = 0;
  std::uint64_t total_proactive_injections = 0;  // accepted, not used by the diagnosis
  std::uint64_t helpful_retrievals = 0;
  std::uint64_t conflicts_resolved = 0;
  std::uint64_t outstanding_outdated = 0;
  std::uint64_t facts_created = 0;
  std::uint64_t facts_superseded = 0;
};

enum class MemoryBottleneck : std::uint8_t {
  representation,
  retrieval,
  update_correctness,
  long_horizon_stability,
  none,
};

struct MemoryDiagnosis {
  double representation_fidelity = 0.5;
  double retrieval_precision = 0.5;
  double update_correctness = 0.5;
  double long_horizon_stability = 0.5;
  double overall = 0.5;
  MemoryBottleneck bottleneck = MemoryBottleneck::none;
  std::string recommendation;
  bool evaluated = false;
};

MemoryDiagnosis diagnose(const MemoryStats& stats);

}  // namespace gax_evolution::inline memsys

GAX_JSON_DECLARE(gax_evolution::memsys::MemoryStats)
GAX_JSON_DECLARE(gax_evolution::memsys::MemoryBottleneck)
GAX_JSON_DECLARE(gax_evolution::memsys::MemoryDiagnosis)
