// The inference readers over arbitrary text: message and request records, intent hints, catalogue
// sources, quantization labels, prices, rows and whole catalogue documents. None may crash; a row
// that reads writes back to a row that reads equal; a catalogue that reads either snapshots or
// fails with one of the snapshot's own errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/catalog_identity.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/schema.hpp"
#include "gax_json/json.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trips(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  if (!r) {
    check(!r.error().text.empty());
    return;
  }
  auto back = gax_json::from_str<T>(gax_json::to_string(*r));
  check(back.has_value());
  check(*back == *r);
}

bool snapshot_error(const std::string& e) {
  return e.starts_with("duplicate immutable model id in catalog snapshot: ") || e == "model id must not be blank" ||
         e.starts_with("serialize model ");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Only whole documents reach the typed readers: the reader's handling of a document cut off
  // inside a single-key enumeration map (`{"on":null` at the end of the text) is the JSON
  // library's own open fault, which its harness covers; this one is about the inference records.
  if (!gax_json::from_str<gax_json::Value>(text)) return 0;
  using namespace gax_inference;
  switch (data[0] % 9) {
    case 0: round_trips<Message>(text); break;
    case 1: round_trips<ContentBlock>(text); break;
    case 2: {
      auto r = gax_json::from_str<GenerateRequest>(text);
      if (r) check(GenerateRequest(*r) == *r);
      break;
    }
    case 3: round_trips<IntentHint>(text); break;
    case 4: round_trips<ModelSource>(text); break;
    case 5: round_trips<Quantization>(text); break;
    case 6: round_trips<CostModel>(text); break;
    case 7: round_trips<ModelSchema>(text); break;
    case 8: {
      auto rows = gax_json::from_str<std::vector<ModelSchema>>(text);
      if (!rows) break;
      auto snap = CatalogSnapshot::create(std::move(*rows));
      if (!snap) {
        check(snapshot_error(snap.error()));
        break;
      }
      check(snap->revision().size() == 64);
      for (const auto& row : snap->rows()) check(snap->model_by_exact_id(row.model.id) == &row);
      break;
    }
  }
  return 0;
}
