// How much memory a local load will take, from what is known without loading: the row's declared
// size or parameter count for the weights, the model's config.json geometry for the KV cache, and
// fixed overheads. Whole mebibytes; additions saturate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "gax_local/readers.hpp"
#include "gax_local/registry.hpp"

namespace gax_local {

enum class EstimateBasis : std::uint8_t { Declared, Measured, ParameterCount };

struct ModelMemoryEstimate {
  std::uint64_t weights_mb = 0;
  std::uint64_t runtime_mb = 0;
  std::uint64_t kv_cache_mb = 0;
  std::uint64_t base_overhead_mb = 0;
  std::uint64_t total_mb = 0;
  EstimateBasis basis = EstimateBasis::Declared;
  friend bool operator==(const ModelMemoryEstimate&, const ModelMemoryEstimate&) = default;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);
// Bytes to MB, rounded up.
std::uint64_t mb_from_bytes(std::uint64_t bytes);

std::optional<float> parse_parameter_billions(std::string_view text);
float model_parameter_billions_active(const ModelSchema& row);

// `geometry` is the row's known geometry (none: the parameter-count rule); `runtime_mb` is 512, or
// 1024 under a large-runtime placement.
ModelMemoryEstimate estimate_with(const ModelSchema& row, std::uint64_t token_budget,
                                  const std::optional<KvGeometry>& geometry, std::uint64_t runtime_mb);

// The path canonicalised, or, when it does not exist, its nearest existing ancestor canonicalised
// with the rest re-applied.
std::filesystem::path normalized_state_root(const std::filesystem::path& p);

}  // namespace gax_local
