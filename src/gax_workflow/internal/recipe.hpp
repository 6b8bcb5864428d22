// The automation recipe: poll, deduplicate, process each new item with a
// multi-agent pattern, optionally deliver; built into a workflow document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_workflow/types.hpp"

namespace gax_workflow {

inline constexpr std::uint64_t kDefaultDedupTtlSecs = 7776000;  // 90 days

struct AutomationSpec {
  std::string id;
  std::string name;
  gax_ir::ActionProposal poll;
  std::string items_key = "items";
  std::string dedup_store;
  std::vector<std::string> hash_fields;
  // Absent: 90 days; null: no time to live; else a count of seconds.
  Value dedup_ttl_secs = Value(kDefaultDedupTtlSecs);
  PatternStep worker;
  std::uint64_t max_concurrent = 0;
  std::optional<gax_ir::ActionProposal> deliver;

  Workflow build() const;
};

// Reads an automation recipe document; the reader's message on failure.
std::expected<AutomationSpec, std::string> read_automation_spec(std::string_view text);

}  // namespace gax_workflow

GAX_JSON_DECLARE(gax_workflow::AutomationSpec)
