// Claims an agent makes about its tool use, held against the receipts of the calls that ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_eventlog::tool_receipts {

enum class ClaimKind : std::uint8_t { invoked, count, absence };

struct ToolClaim {
  ClaimKind kind = ClaimKind::invoked;
  std::string tool;
  std::optional<std::string> call_id;
  std::optional<std::uint64_t> count;
  std::optional<std::string> text;
};

struct ToolReceipt {
  std::string tool;
  std::optional<std::string> call_id;
  bool ok = false;
  std::optional<std::uint64_t> result_count;
};

enum class HallucinationKind : std::uint8_t { fabricated_tool_reference, count_misstatement, false_absence };

// Fields in the order of their JSON keys.
struct Hallucination {
  HallucinationKind kind = HallucinationKind::fabricated_tool_reference;
  std::string tool;
  std::optional<std::string> claim_text;
  std::string explanation;
};

struct UngroundableClaim {
  std::string tool;
  std::optional<std::string> claim_text;
  std::string explanation;
};

struct ReceiptReport {
  bool grounded = true;
  std::vector<Hallucination> hallucinations;
  std::vector<UngroundableClaim> ungroundable;
};

// With an incomplete window a claim without a receipt is ungroundable rather than fabricated.
ReceiptReport verify_tool_claims_windowed(const std::vector<ToolClaim>& claims,
                                          const std::vector<ToolReceipt>& receipts, bool window_complete);

}  // namespace gax_eventlog::tool_receipts

GAX_JSON_DECLARE(gax_eventlog::tool_receipts::ClaimKind)
GAX_JSON_DECLARE(gax_eventlog::tool_receipts::ToolClaim)
GAX_JSON_DECLARE(gax_eventlog::tool_receipts::ToolReceipt)
GAX_JSON_DECLARE(gax_eventlog::tool_receipts::HallucinationKind)
GAX_JSON_DECLARE(gax_eventlog::tool_receipts::Hallucination)
GAX_JSON_DECLARE(gax_eventlog::tool_receipts::UngroundableClaim)
GAX_JSON_DECLARE(gax_eventlog::tool_receipts::ReceiptReport)
