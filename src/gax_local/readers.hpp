// The readers of outside input of the local layer, kept apart from the file and network work so
// that each can be fuzzed on its own: a hub repository listing, a weights index, a model's
// config.json geometry, management records, /proc/meminfo and `df -Pk` output, and the decimal
// counts these and the hub's headers carry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_local/errors.hpp"

namespace gax_local {

// The files of a repository listing body ({"siblings": [{"rfilename": ...}, ...]}), in order.
std::expected<std::vector<std::string>, LocalError> parse_repo_listing(std::string_view body);

// The distinct string values of a weights index's "weight_map" object, sorted; none when the text
// is not JSON or has no such object.
std::optional<std::vector<std::string>> weight_map_shards(std::string_view index_json);

struct KvGeometry {
  bool hidden_size_known = false;
  std::uint64_t hidden_size = 0;
  std::uint64_t layers = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t dtype_bytes = 0;
  friend bool operator==(const KvGeometry&, const KvGeometry&) = default;
};
std::size_t dtype_bytes(std::optional<std::string_view> name);
// The KV geometry of a config.json text, or none.
std::optional<KvGeometry> geometry_from_config(std::string_view config_json);

// Management records, read strictly (no other key; the array form is accepted too).
struct IdentityRecord {
  std::string model_id;
};
enum class ManagedArtifactKind : std::uint8_t { Symlink, Directory, File };
struct RemovalTombstone {
  std::string model_id;
  std::uint64_t removal_generation = 0;
  std::optional<ManagedArtifactKind> artifact_kind;
  std::vector<std::string> preserved_shared_cache_references;
};
std::expected<IdentityRecord, LocalError> parse_identity_record(std::string_view text);
std::string identity_record_text(std::string_view model_id);
std::expected<RemovalTombstone, LocalError> parse_tombstone(std::string_view text);

// A decimal count as /proc files, command output and reply headers write it: ASCII digits,
// optionally after one "+"; none for an empty text, any other character, or a value beyond 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text);

// MemAvailable of /proc/meminfo text, in MB; none when the first such line does not parse.
std::optional<std::uint64_t> parse_mem_available_mb(std::string_view meminfo);

// The refusal for `df -Pk` output of the directory, or none (also for output it cannot read).
std::optional<std::string> disk_space_refusal(const std::filesystem::path& dir, std::uint64_t needed_mb,
                                              std::string_view df_output);

}  // namespace gax_local

GAX_JSON_DECLARE(gax_local::IdentityRecord)
GAX_JSON_DECLARE(gax_local::ManagedArtifactKind)
GAX_JSON_DECLARE(gax_local::RemovalTombstone)
