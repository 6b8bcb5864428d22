#include "gax_peers/git_hardening.hpp"

#include <algorithm>

namespace gax_peers {

std::vector<std::string> filter_drivers_in_config(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    std::string_view key = line.substr(0, line.find('='));
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(7);
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string name(key.substr(0, dot));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace gax_peers
