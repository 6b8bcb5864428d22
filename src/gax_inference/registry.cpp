#include "gax_inference/internal/registry.hpp"

#include <algorithm>

#include "gax_base/unicode.hpp"

namespace gax_inference {

UnifiedRegistry::UnifiedRegistry(std::vector<ModelSchema> rows) {
  for (auto& r : rows) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const ModelSchema& x) { return x.id == r.id; });
    if (it != rows_.end())
      *it = std::move(r);
    else
      rows_.push_back(std::move(r));
  }
  sorted_ = rows_;
  std::sort(sorted_.begin(), sorted_.end(), [](const ModelSchema& a, const ModelSchema& b) { return a.id < b.id; });
  for (const auto& r : rows_)
    if (const auto* remote = std::get_if<source::RemoteApi>(&r.source);
        remote && remote->protocol == ApiProtocol::OpenRouter)
      any_openrouter_ = true;
}

const ModelSchema* UnifiedRegistry::get(std::string_view id) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [](const ModelSchema& r, std::string_view q) { return r.id < q; });
  return it != sorted_.end() && it->id == id ? &*it : nullptr;
}

const ModelSchema* UnifiedRegistry::find_by_name(std::string_view name) const {
  for (const auto& r : rows_)
    if (gax_base::ascii_iequals(r.name, name)) return get(r.id);
  return nullptr;
}

const ModelSchema* UnifiedRegistry::resolve(std::string_view id_or_name) const {
  if (const auto* r = get(id_or_name)) return r;
  return find_by_name(id_or_name);
}

std::vector<const ModelSchema*> UnifiedRegistry::query_by_capability(ModelCapability c) const {
  std::vector<const ModelSchema*> out;
  for (const auto& r : rows_)
    if (r.has_capability(c)) out.push_back(get(r.id));
  return out;
}

}  // namespace gax_inference
