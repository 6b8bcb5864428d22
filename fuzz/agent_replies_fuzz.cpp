// Agents' replies and callers' budgets are outside input: a judge's verdict,
// a reviewer's findings and a budget document are read from arbitrary text.
// Whatever the bytes, the readers end, and what they produce holds together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_json/json.hpp"
#include "gax_multi/budget.hpp"
#include "gax_multi/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto verdict = gax_multi::parse_verdict(text);
  (void)verdict;
  auto parsed = gax_multi::parse_review_findings(text);
  if (parsed.findings.empty()) std::abort();  // never empty: at worst the inconclusive finding
  if (parsed.inconclusive && parsed.findings.size() != 1) std::abort();
  (void)gax_json::to_string(parsed.findings);
  (void)gax_multi::is_approval(text);
  (void)gax_multi::strip_approved_prefix(text);
  if (auto limits = gax_json::from_str<gax_multi::BudgetLimits>(text)) {
    gax_multi::CoordinationBudget budget(*limits);
    (void)budget.try_begin_agent();
    (void)budget.snapshot();
  }
  return 0;
}
