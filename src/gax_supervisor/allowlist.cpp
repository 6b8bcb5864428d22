#include "gax_supervisor/internal/allowlist.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "gax_json/value.hpp"
#include "gax_supervisor/internal/method_inventory.hpp"

namespace gax_supervisor {

namespace {

// The "methods" array of the compiled-in inventory document; nullopt when the
// document is not JSON or the array is missing or holds a non-string.
std::optional<std::set<std::string>> read_inventory(const char* doc) {
  boost::system::error_code ec;
  boost::json::value v = gax_json::parse_in_order(doc, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* methods = v.as_object().if_contains("methods");
  if (!methods || !methods->is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& m : methods->as_array()) {
    if (!m.is_string()) return std::nullopt;
    out.emplace(m.as_string());
  }
  return out;
}

}  // namespace

const std::set<std::string>& method_inventory() {
  static const std::set<std::string> methods = [] {
    auto methods = read_inventory(detail::kMethodInventoryJson);
    if (!methods) {
      std::fputs("generated agent-usable daemon method inventory must be valid JSON\n", stderr);
      std::abort();
    }
    return std::move(*methods);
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
