// The rows routing may use: the least of the model registry the routers and the pipeline read.
#pragma once

#include <string_view>
#include <vector>

#include "gax_inference/schema.hpp"

namespace gax_inference {

class UnifiedRegistry {
 public:
  UnifiedRegistry() = default;
  // The rows in the registry's own order (a later row with an id already held replaces it).
  explicit UnifiedRegistry(std::vector<ModelSchema> rows);

  // Every row, sorted by id (bytes).
  const std::vector<ModelSchema>& list() const { return sorted_; }
  // The row with exactly this id.
  const ModelSchema* get(std::string_view id) const;
  // The first row, in the registry's own order, whose name equals `name` ignoring ASCII case.
  const ModelSchema* find_by_name(std::string_view name) const;
  // By id, then by name.
  const ModelSchema* resolve(std::string_view id_or_name) const;
  // Rows that list the capability, in the registry's own order.
  std::vector<const ModelSchema*> query_by_capability(ModelCapability c) const;
  // Rows in the registry's own order.
  const std::vector<ModelSchema>& in_order() const { return rows_; }
  bool any_openrouter_row() const { return any_openrouter_; }

 private:
  std::vector<ModelSchema> rows_;
  std::vector<ModelSchema> sorted_;
  bool any_openrouter_ = false;
};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace gax_inference
