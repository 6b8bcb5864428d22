#include "gax_eventlog/tool_receipts.hpp"

#include "gax_json/record.hpp"

namespace gax_eventlog::tool_receipts {

namespace {

const ToolReceipt* find_receipt(const ToolClaim& claim, const std::vector<ToolReceipt>& receipts) {
  for (const ToolReceipt& r : receipts) {
    if (claim.call_id) {
      if (r.call_id && *r.call_id == *claim.call_id) return &r;
    } else if (r.tool == claim.tool) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

ReceiptReport verify_tool_claims_windowed(const std::vector<ToolClaim>& claims,
                                          const std::vector<ToolReceipt>& receipts, bool window_complete) {
  ReceiptReport report;
  for (const ToolClaim& claim : claims) {
    const ToolReceipt* r = find_receipt(claim, receipts);
    if (!r) {
      if (window_complete) {
        std::string why = claim.call_id ? "claim references tool '" + claim.tool + "' call '" + *claim.call_id +
                                              "' but no such execution was recorded"
                                        : "claim references tool '" + claim.tool + "' but it was never executed";
        report.hallucinations.push_back(
            {HallucinationKind::fabricated_tool_reference, claim.tool, claim.text, std::move(why)});
      } else {
        report.ungroundable.push_back(
            {claim.tool, claim.text,
             "ungroundable \u2014 window evicted: no receipt for tool '" + claim.tool +
                 "' is retained, but the event log was trimmed by retention, so the execution this claim "
                 "references may have been evicted rather than never run"});
      }
      continue;
    }
    switch (claim.kind) {
      case ClaimKind::invoked: break;
      case ClaimKind::count:
        if (claim.count && r->result_count && *claim.count != *r->result_count) {
          report.hallucinations.push_back({HallucinationKind::count_misstatement, claim.tool, claim.text,
                                           "claim states tool '" + claim.tool + "' returned " +
                                               std::to_string(*claim.count) + " result(s), but the receipt records " +
                                               std::to_string(*r->result_count)});
        }
        break;
      case ClaimKind::absence:
        if (r->result_count && *r->result_count > 0) {
          report.hallucinations.push_back({HallucinationKind::false_absence, claim.tool, claim.text,
                                           "claim asserts tool '" + claim.tool +
                                               "' found nothing, but the receipt records " +
                                               std::to_string(*r->result_count) + " result(s)"});
        }
        break;
    }
  }
  report.grounded = report.hallucinations.empty();
  return report;
}

}  // namespace gax_eventlog::tool_receipts

namespace tr = gax_eventlog::tool_receipts;

GAX_JSON_ENUM(tr::ClaimKind, "ClaimKind", (tr::ClaimKind::invoked, "invoked"), (tr::ClaimKind::count, "count"),
              (tr::ClaimKind::absence, "absence"))
GAX_JSON_ENUM(tr::HallucinationKind, "HallucinationKind",
              (tr::HallucinationKind::fabricated_tool_reference, "fabricated_tool_reference"),
              (tr::HallucinationKind::count_misstatement, "count_misstatement"),
              (tr::HallucinationKind::false_absence, "false_absence"))
GAX_JSON_RECORD(tr::ToolClaim, "ToolClaim", gax_json::field("kind", &tr::ToolClaim::kind),
                gax_json::field("tool", &tr::ToolClaim::tool), gax_json::field("call_id", &tr::ToolClaim::call_id),
                gax_json::field("count", &tr::ToolClaim::count), gax_json::field("text", &tr::ToolClaim::text))
GAX_JSON_RECORD(tr::ToolReceipt, "ToolReceipt", gax_json::field("tool", &tr::ToolReceipt::tool),
                gax_json::field("call_id", &tr::ToolReceipt::call_id),
                gax_json::field("ok", &tr::ToolReceipt::ok).defaulted(),
                gax_json::field("result_count", &tr::ToolReceipt::result_count))
GAX_JSON_RECORD(tr::Hallucination, "Hallucination", gax_json::field("kind", &tr::Hallucination::kind),
                gax_json::field("tool", &tr::Hallucination::tool),
                gax_json::field("claim_text", &tr::Hallucination::claim_text),
                gax_json::field("explanation", &tr::Hallucination::explanation))
GAX_JSON_RECORD(tr::UngroundableClaim, "UngroundableClaim", gax_json::field("tool", &tr::UngroundableClaim::tool),
                gax_json::field("claim_text", &tr::UngroundableClaim::claim_text),
                gax_json::field("explanation", &tr::UngroundableClaim::explanation))
GAX_JSON_RECORD(tr::ReceiptReport, "ReceiptReport", gax_json::field("grounded", &tr::ReceiptReport::grounded),
                gax_json::field("hallucinations", &tr::ReceiptReport::hallucinations),
                gax_json::field("ungroundable", &tr::ReceiptReport::ungroundable)
                    .defaulted()
                    .skip_if(+[](const std::vector<tr::UngroundableClaim>& v) { return v.empty(); }))
