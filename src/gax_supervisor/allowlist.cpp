#include "gax_supervisor/allowlist.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gax_json/record.hpp"
#include "gax_supervisor/internal/method_inventory.hpp"

namespace gax_supervisor {
namespace {
struct Inventory {
  std::vector<std::string> methods;
};
}  // namespace
}  // namespace gax_supervisor

GAX_JSON_DECLARE(gax_supervisor::Inventory)
GAX_JSON_RECORD(gax_supervisor::Inventory, "Inventory", gax_json::field("methods", &gax_supervisor::Inventory::methods))

namespace gax_supervisor {

const std::set<std::string>& method_inventory() {
  static const std::set<std::string> methods = [] {
    auto doc = gax_json::from_str<Inventory>(detail::kMethodInventoryJson);
    if (!doc) {
      std::fputs("generated agent-usable daemon method inventory must be valid JSON\n", stderr);
      std::abort();
    }
    return std::set<std::string>(doc->methods.begin(), doc->methods.end());
  }();
  return methods;
}

std::optional<std::vector<std::string>> normalize_method_allowlist(std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  const auto& inv = method_inventory();
  std::vector<std::string> bad;
  for (const auto& m : *list) {
    if (!inv.contains(m)) bad.push_back(m);
  }
  if (!bad.empty()) {
    std::sort(bad.begin(), bad.end());
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    return bad;
  }
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
  return std::nullopt;
}

}  // namespace gax_supervisor
