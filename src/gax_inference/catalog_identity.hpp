// Content identities of the catalogue: a row's digest and a catalogue snapshot's revision, both
// SHA-256 over RFC 8785 canonical JSON, so parties holding the same rows agree whatever their order.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/schema.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

// The row's canonical SHA-256 as 64 lower-case hex digits; "model id must not be blank", or
// "serialize model {id} for identity: {canonical error}".
std::expected<std::string, std::string> row_digest(const ModelSchema& row);

struct CatalogModelRow {
  ModelSchema model;
  std::string row_digest;
};

// Ids compared as sequences of UTF-16 code units (the order of the snapshot's rows).
int compare_utf16(std::string_view a, std::string_view b);

// An immutable catalogue: rows sorted by id (UTF-16 order), unique, each with its digest, and the
// revision over all of them.
class CatalogSnapshot {
 public:
  // Fails as a whole with the first of: "duplicate immutable model id in catalog snapshot: {id}",
  // a row's digest error, "serialize catalog rows for revision: {error}".
  static std::expected<CatalogSnapshot, std::string> create(std::vector<ModelSchema> rows);

  const std::string& revision() const { return revision_; }
  const std::vector<CatalogModelRow>& rows() const { return rows_; }
  // The row with exactly this id (not trimmed, not folded), or null.
  const CatalogModelRow* model_by_exact_id(std::string_view id) const;

 private:
  CatalogSnapshot() = default;
  std::string revision_;
  std::vector<CatalogModelRow> rows_;
};

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::CatalogModelRow)
