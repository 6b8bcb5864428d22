#include "gax_inference/catalog_identity.hpp"

#include <algorithm>

#include "gax_base/hash.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_proto/canonical.hpp"

namespace gax_inference {
namespace {

// The canonical text of a row, or the identity error.
std::expected<std::string, std::string> canonical_row(const ModelSchema& row) {
  if (gax_base::trim_white_space(row.id).empty()) return std::unexpected(std::string("model id must not be blank"));
  auto text = gax_proto::canonical::canonical_json(row);
  if (!text) return std::unexpected("serialize model " + row.id + " for identity: " + text.error().text);
  return std::move(*text);
}

// The code point that starts at `i` (a lead byte) and its first UTF-16 code unit.
struct Unit {
  char32_t cp;
  std::uint32_t first;
};
Unit unit_at(std::string_view s, std::size_t i) {
  std::size_t pos = i;
  const char32_t cp = gax_base::next_code_point(s, pos);  // U+FFFD for an ill-formed sequence
  const std::uint32_t first = cp >= 0x10000 ? 0xD800u + ((cp - 0x10000u) >> 10) : cp;
  return {cp, first};
}

}  // namespace

int compare_utf16(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  // Back to the start of the character that differs (the bytes before it are the same in both).
  const std::size_t start = gax_base::floor_char_boundary(a, i);
  const Unit ua = unit_at(a, start), ub = unit_at(b, start);
  if (ua.first != ub.first) return ua.first < ub.first ? -1 : 1;
  if (ua.cp != ub.cp) return ua.cp < ub.cp ? -1 : 1;
  // Ill-formed bytes decode alike: fall back to the bytes.
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
}

std::expected<std::string, std::string> row_digest(const ModelSchema& row) {
  auto text = canonical_row(row);
  if (!text) return std::unexpected(std::move(text.error()));
  return gax_base::sha256_hex(*text);
}

std::expected<CatalogSnapshot, std::string> CatalogSnapshot::create(std::vector<ModelSchema> rows) {
  // Order positions, not the rows themselves: a row is large to move.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return compare_utf16(rows[x].id, rows[y].id) < 0; });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (rows[order[i - 1]].id == rows[order[i]].id)
      return std::unexpected("duplicate immutable model id in catalog snapshot: " + rows[order[i]].id);

  // Each row is written once: its canonical text gives its digest and, wrapped as
  // {"model":...,"row_digest":...} (already in canonical key order), its part of the revision
  // text, which is hashed as it goes.
  CatalogSnapshot snap;
  snap.rows_.reserve(rows.size());
  gax_base::Sha256 revision;
  revision.update("[");
  for (std::size_t k = 0; k < order.size(); ++k) {
    ModelSchema& row = rows[order[k]];
    auto text = canonical_row(row);
    if (!text) return std::unexpected(std::move(text.error()));
    std::string digest = gax_base::sha256_hex(*text);
    revision.update(k == 0 ? R"({"model":)" : R"(,{"model":)");
    revision.update(*text);
    revision.update(R"(,"row_digest":")");
    revision.update(digest);
    revision.update(R"("})");
    snap.rows_.push_back(CatalogModelRow{std::move(row), std::move(digest)});
  }
  revision.update("]");
  const gax_base::Digest256 d = revision.finish();
  snap.revision_ = gax_base::hex_lower(std::span<const std::uint8_t>(d));
  return snap;
}

const CatalogModelRow* CatalogSnapshot::model_by_exact_id(std::string_view id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id, [](const CatalogModelRow& r, std::string_view q) {
    return compare_utf16(r.model.id, q) < 0;
  });
  if (it == rows_.end() || it->model.id != id) return nullptr;
  return &*it;
}

}  // namespace gax_inference

using gax_json::field;
GAX_JSON_RECORD(gax_inference::CatalogModelRow, "CatalogModelRow",
                field("model", &gax_inference::CatalogModelRow::model),
                field("row_digest", &gax_inference::CatalogModelRow::row_digest))
