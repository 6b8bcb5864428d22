// The taint ledger: state keys written by untrusted source tools, and keys derived from them,
// tracked per tenant.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gax_engine/runtime.hpp"

namespace gax_engine::executor {

class TaintLedger {
 public:
  explicit TaintLedger(std::set<std::string, std::less<>> source_tools = {}) : source_tools_(std::move(source_tools)) {}

  const std::set<std::string, std::less<>>& source_tools() const { return source_tools_; }

  // The taint update of a successful attempt: a source tool taints what it wrote; an action that
  // read a tainted key taints what it wrote; otherwise what it wrote is clean again.
  Task<void> record_result(const std::optional<std::string>& tool, const std::vector<std::string>& written_keys,
                           const std::vector<std::string>& read_keys, const std::optional<std::string>& tenant);
  Task<bool> is_tainted(const std::optional<std::string>& tenant, std::string key) const;

 private:
  std::set<std::string, std::less<>> source_tools_;
  RwLocked<std::map<std::optional<std::string>, std::set<std::string, std::less<>>>> tainted_;
};

}  // namespace gax_engine::executor
