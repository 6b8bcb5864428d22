// The catalogue in memory: every row the engine may route to, keyed by model id, with the run-time
// availability marks routing reads. A plain value; the engine copies it per request and edits only
// the copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/schema.hpp"
#include "gax_local/progress.hpp"

namespace gax_local {

using gax_inference::ModelCapability;
using gax_inference::ModelSchema;

// Conditions of `UnifiedRegistry::query`; an unset field imposes nothing.
struct ModelFilter {
  std::vector<ModelCapability> capabilities;  // every one must be listed by the row
  std::optional<std::uint64_t> max_size_mb;   // applies to device-local rows only
  std::optional<std::uint64_t> max_latency_ms;
  std::optional<double> max_output_price;
  std::vector<std::string> tags;  // non-empty: a row without tags fails
  std::optional<std::string> provider;
  bool local_only = false;
  bool available_only = false;
};

class UnifiedRegistry {
 public:
  std::filesystem::path models_dir;
  std::filesystem::path state_dir;
  std::map<std::string, ModelSchema> models;
  // Key variables whose secret-store status was unreadable in the last thorough pass.
  std::set<std::string> unresolved_credential_envs;
  // Rows registered by discovery; they live only while their directory does.
  std::set<std::string> auto_discovered;
  ProgressSink progress;
  bool preserve_credential_marks = false;

  UnifiedRegistry() = default;
  UnifiedRegistry(std::filesystem::path models, std::filesystem::path state, std::vector<ModelSchema> rows);

  // Adds or replaces the row under its id.
  void insert(ModelSchema row);

  const ModelSchema* get(std::string_view id) const;
  // First row (map order) whose name equals `name` ignoring ASCII case; ids are not compared.
  const ModelSchema* find_by_name(std::string_view name) const;
  // `get`, else `find_by_name`.
  const ModelSchema* resolve(std::string_view id_or_name) const;
  // All rows, ascending by id as byte strings.
  std::vector<const ModelSchema*> list() const;
  // Rows passing every condition, in map order. `env` answers the OpenRouter credential and the
  // Codex program tests of rows available now.
  std::vector<const ModelSchema*> query(const ModelFilter& filter, const gax_home::Env& env) const;
  std::vector<const ModelSchema*> query_by_capability(ModelCapability capability) const;

  // Removes the row and its auto-discovered mark; the removed row, or none.
  std::optional<ModelSchema> unregister(std::string_view id);
  // Drops auto-discovered rows whose directory under `models_dir` is gone (or cannot be inspected).
  void prune_missing_on_disk_models();

  // The directory a row's files live in.
  std::filesystem::path row_dir(const ModelSchema& row) const { return models_dir / row.name; }
};

}  // namespace gax_local
