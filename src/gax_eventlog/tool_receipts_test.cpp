#include "gax_eventlog/tool_receipts.hpp"

#include <gtest/gtest.h>

namespace gax_eventlog::tool_receipts {
namespace {

ToolClaim claim(ClaimKind k, std::string tool, std::optional<std::string> call = std::nullopt,
                std::optional<std::uint64_t> count = std::nullopt, std::optional<std::string> text = std::nullopt) {
  return ToolClaim{k, std::move(tool), std::move(call), count, std::move(text)};
}
ToolReceipt receipt(std::string tool, std::optional<std::string> call = std::nullopt,
                    std::optional<std::uint64_t> count = std::nullopt) {
  return ToolReceipt{std::move(tool), std::move(call), false, count};
}

TEST(ToolReceipts, NoClaimsIsGrounded) {
  auto r = verify_tool_claims_windowed({}, {receipt("search")}, true);
  EXPECT_EQ(gax_json::to_string(r), R"j({"grounded":true,"hallucinations":[]})j");
}

TEST(ToolReceipts, Findings) {
  struct Case {
    const char* name;
    std::vector<ToolClaim> claims;
    std::vector<ToolReceipt> receipts;
    bool window_complete;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"invoked with receipt",
       {claim(ClaimKind::invoked, "search")},
       {receipt("search")},
       true,
       R"j({"grounded":true,"hallucinations":[]})j"},
      {"never executed",
       {claim(ClaimKind::invoked, "search", std::nullopt, std::nullopt, "I searched")},
       {},
       true,
       R"j({"grounded":false,"hallucinations":[{"kind":"fabricated_tool_reference","tool":"search","claim_text":"I searched","explanation":"claim references tool 'search' but it was never executed"}]})j"},
      {"window evicted",
       {claim(ClaimKind::invoked, "search")},
       {},
       false,
       R"j({"grounded":true,"hallucinations":[],"ungroundable":[{"tool":"search","explanation":"ungroundable — window evicted: no receipt for tool 'search' is retained, but the event log was trimmed by retention, so the execution this claim references may have been evicted rather than never run"}]})j"},
      {"call id matches across tool names",
       {claim(ClaimKind::invoked, "search", "c1")},
       {receipt("fetch", "c1")},
       true,
       R"j({"grounded":true,"hallucinations":[]})j"},
      {"call id not recorded",
       {claim(ClaimKind::invoked, "search", "c1")},
       {receipt("search")},
       true,
       R"j({"grounded":false,"hallucinations":[{"kind":"fabricated_tool_reference","tool":"search","explanation":"claim references tool 'search' call 'c1' but no such execution was recorded"}]})j"},
      {"first receipt counts",
       {claim(ClaimKind::count, "search", std::nullopt, 5)},
       {receipt("search", std::nullopt, 3), receipt("search", std::nullopt, 5)},
       true,
       R"j({"grounded":false,"hallucinations":[{"kind":"count_misstatement","tool":"search","explanation":"claim states tool 'search' returned 5 result(s), but the receipt records 3"}]})j"},
      {"count without numbers",
       {claim(ClaimKind::count, "search"), claim(ClaimKind::count, "fetch", std::nullopt, 2)},
       {receipt("search", std::nullopt, 4), receipt("fetch")},
       true,
       R"j({"grounded":true,"hallucinations":[]})j"},
      {"absence with zero or none",
       {claim(ClaimKind::absence, "search"), claim(ClaimKind::absence, "fetch")},
       {receipt("search", std::nullopt, 0), receipt("fetch")},
       true,
       R"j({"grounded":true,"hallucinations":[]})j"},
      {"false absence",
       {claim(ClaimKind::absence, "search")},
       {receipt("search", std::nullopt, 2)},
       true,
       R"j({"grounded":false,"hallucinations":[{"kind":"false_absence","tool":"search","explanation":"claim asserts tool 'search' found nothing, but the receipt records 2 result(s)"}]})j"},
  };
  for (const Case& c : cases) {
    auto r = verify_tool_claims_windowed(c.claims, c.receipts, c.window_complete);
    EXPECT_EQ(gax_json::to_string(r), c.json) << c.name;
  }
}

TEST(ToolReceipts, ReadingClaimsAndReceipts) {
  auto receipt_without_ok = gax_json::from_str<ToolReceipt>(R"j({"tool":"t","call_id":null})j");
  ASSERT_TRUE(receipt_without_ok.has_value());
  EXPECT_FALSE(receipt_without_ok->ok);
  auto arr = gax_json::from_str<ToolClaim>(R"j(["count","t",null,3])j");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->count, 3u);

  struct Bad {
    const char* json;
    bool claim;
    const char* error;
  };
  for (const Bad& b : {
           Bad{R"j({"kind":"invoked"})j", true, "missing field `tool`"},
           Bad{R"j({"kind":"said","tool":"t"})j", true,
               "unknown variant `said`, expected one of `invoked`, `count`, `absence`"},
           Bad{"[]", true, "invalid length 0, expected struct ToolClaim with 5 elements"},
           Bad{R"j(["invoked"])j", true, "invalid length 1, expected struct ToolClaim with 5 elements"},
           Bad{"[]", false, "invalid length 0, expected struct ToolReceipt with 4 elements"},
           Bad{R"j({"tool":"t","ok":null})j", false, "invalid type: null, expected a boolean"},
           Bad{R"j({"tool":"t","tool":"u"})j", false, "duplicate field `tool`"},
           Bad{R"j({"tool":"t","result_count":-1})j", false, "invalid value: integer `-1`, expected u64"},
           Bad{"5", false, "invalid type: integer `5`, expected struct ToolReceipt"},
       }) {
    std::string err = b.claim ? gax_json::from_str<ToolClaim>(b.json).error().message()
                              : gax_json::from_str<ToolReceipt>(b.json).error().message();
    EXPECT_TRUE(err.starts_with(b.error)) << b.json << " -> " << err;
  }
}

}  // namespace
}  // namespace gax_eventlog::tool_receipts
