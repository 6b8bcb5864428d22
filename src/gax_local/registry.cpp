#include "gax_local/registry.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <system_error>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"

namespace gax_local {

namespace {

bool row_has_tag(const ModelSchema& row, const std::string& tag) {
  return std::find(row.tags.begin(), row.tags.end(), tag) != row.tags.end();
}

bool passes(const ModelSchema& row, const ModelFilter& f, const gax_home::Env& env) {
  for (auto c : f.capabilities)
    if (!row.has_capability(c)) return false;
  if (f.max_size_mb && row.cost.size_mb && *row.cost.size_mb > *f.max_size_mb && row.is_local()) return false;
  if (f.max_latency_ms && row.performance.latency_p50_ms && *row.performance.latency_p50_ms > *f.max_latency_ms)
    return false;
  // An unordered comparison (NaN) does not reject.
  if (f.max_output_price && row.cost.output_per_mtok && *row.cost.output_per_mtok > *f.max_output_price) return false;
  if (!f.tags.empty()) {
    if (row.tags.empty()) return false;
    for (const auto& t : f.tags)
      if (!row_has_tag(row, t)) return false;
  }
  if (f.provider && row.provider != *f.provider) return false;
  if (f.local_only && !row.is_local()) return false;
  if (f.available_only && !row.available_now(env)) return false;
  return true;
}

}  // namespace

UnifiedRegistry::UnifiedRegistry(std::filesystem::path models, std::filesystem::path state,
                                 std::vector<ModelSchema> rows)
    : models_dir(std::move(models)), state_dir(std::move(state)) {
  for (auto& r : rows) insert(std::move(r));
}

void UnifiedRegistry::insert(ModelSchema row) {
  auto id = row.id;
  models.insert_or_assign(std::move(id), std::move(row));
}

const ModelSchema* UnifiedRegistry::get(std::string_view id) const {
  auto it = models.find(std::string(id));
  return it == models.end() ? nullptr : &it->second;
}

const ModelSchema* UnifiedRegistry::find_by_name(std::string_view name) const {
  for (const auto& [id, row] : models)
    if (gax_base::ascii_iequals(row.name, name)) return &row;
  return nullptr;
}

const ModelSchema* UnifiedRegistry::resolve(std::string_view id_or_name) const {
  if (const auto* r = get(id_or_name)) return r;
  return find_by_name(id_or_name);
}

std::vector<const ModelSchema*> UnifiedRegistry::list() const {
  std::vector<const ModelSchema*> out;
  out.reserve(models.size());
  for (const auto& [id, row] : models) out.push_back(&row);
  std::stable_sort(out.begin(), out.end(), [](const ModelSchema* a, const ModelSchema* b) { return a->id < b->id; });
  return out;
}

std::vector<const ModelSchema*> UnifiedRegistry::query(const ModelFilter& filter, const gax_home::Env& env) const {
  std::vector<const ModelSchema*> out;
  for (const auto& [id, row] : models)
    if (passes(row, filter, env)) out.push_back(&row);
  return out;
}

std::vector<const ModelSchema*> UnifiedRegistry::query_by_capability(ModelCapability capability) const {
  std::vector<const ModelSchema*> out;
  for (const auto& [id, row] : models)
    if (row.has_capability(capability)) out.push_back(&row);
  return out;
}

std::optional<ModelSchema> UnifiedRegistry::unregister(std::string_view id) {
  const std::string key(id);
  auto_discovered.erase(key);
  auto it = models.find(key);
  if (it == models.end()) return std::nullopt;
  ModelSchema row = std::move(it->second);
  models.erase(it);
  gax_base::logger(gax_base::log_target::inference)->info("unregistered model id={}", key);
  return row;
}

void UnifiedRegistry::prune_missing_on_disk_models() {
  std::vector<std::string> gone;
  for (const auto& id : auto_discovered) {
    auto it = models.find(id);
    if (it == models.end()) {
      gone.push_back(id);
      continue;
    }
    std::error_code ec;
    // An entry that cannot be inspected counts as absent.
    if (!std::filesystem::is_directory(row_dir(it->second), ec) || ec) gone.push_back(id);
  }
  auto log = gax_base::logger(gax_base::log_target::inference);
  for (const auto& id : gone) {
    log->debug("dropping vanished auto-discovered model; coordination records do not register models model_id={}", id);
    auto_discovered.erase(id);
    models.erase(id);
  }
}

}  // namespace gax_local
