#include "gax_engine/executor/internal/taint.hpp"

namespace gax_engine::executor {

Task<void> TaintLedger::record_result(const std::optional<std::string>& tool,
                                      const std::vector<std::string>& written_keys,
                                      const std::vector<std::string>& read_keys,
                                      const std::optional<std::string>& tenant) {
  if (written_keys.empty()) co_return;
  const bool source = tool && source_tools_.contains(*tool);
  auto guard = co_await tainted_.lock.write();
  auto& set = tainted_.value[tenant];
  bool derived = false;
  if (!source) {
    for (const auto& k : read_keys) {
      if (set.contains(k)) {
        derived = true;
        break;
      }
    }
  }
  if (source || derived) {
    for (const auto& k : written_keys) set.insert(k);
  } else {
    for (const auto& k : written_keys) set.erase(k);
  }
}

Task<bool> TaintLedger::is_tainted(const std::optional<std::string>& tenant, std::string key) const {
  auto guard = co_await tainted_.lock.read();
  auto it = tainted_.value.find(tenant);
  co_return it != tainted_.value.end() && it->second.contains(key);
}

}  // namespace gax_engine::executor
