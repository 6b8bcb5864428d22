// File-system tests of whether a local model's files are complete enough to serve without a
// fetch: GGUF directories, MLX directories (single or sharded safetensors, diffusers pipelines),
// hub cache snapshots. None fails: every error counts as absence.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_local/registry.hpp"

namespace gax_local {

class AvailabilityProbes;

// Following links, a regular file of non-zero length.
bool cache_file_usable(const std::filesystem::path& path);

bool mlx_schema_is_diffusers(const ModelSchema& row);
bool mlx_layout_complete(bool diffusers, const std::filesystem::path& dir);
bool mlx_dir_has_weights(const std::filesystem::path& dir);
// The bounded search behind it: depth 5 or more finds nothing; links to directories are passed over.
bool mlx_dir_has_weights_depth(const std::filesystem::path& dir, unsigned depth);
// The distinct shard names of an index's "weight_map", sorted; none when unreadable or malformed.
std::optional<std::vector<std::string>> sharded_weight_files(const std::filesystem::path& index_path);
std::vector<std::string> missing_weight_shards(const std::filesystem::path& dir);
bool mlx_snapshot_complete(const ModelSchema& row, const std::filesystem::path& dir);
bool auxiliary_mlx_files_missing(std::string_view name, std::string_view repo, const std::filesystem::path& dir);
bool snapshot_looks_ready(const std::filesystem::path& dir);
bool snapshot_contains_ext(const std::filesystem::path& dir);
// The snapshot named by refs/main when it looks ready, else the newest ready one.
std::optional<std::filesystem::path> latest_huggingface_repo_snapshot_in(const std::filesystem::path& repo_dir);
std::optional<std::filesystem::path> latest_huggingface_repo_snapshot(const gax_home::Env& env, std::string_view repo);

// Whether the row's weights are on disk; `hub` replaces the environment's hub cache when given.
bool physical_weights_ready_with_huggingface_hub(const ModelSchema& row, const std::filesystem::path& models_dir,
                                                 const std::optional<std::filesystem::path>& hub,
                                                 const gax_home::Env& env, AvailabilityProbes& probes);

// None when no row matches by id or name; else whether it can serve without fetching anything.
std::optional<bool> ready_without_download(const UnifiedRegistry& registry, std::string_view id_or_name,
                                           const gax_home::Env& env, AvailabilityProbes& probes);

}  // namespace gax_local
