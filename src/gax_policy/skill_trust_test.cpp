#include "gax_policy/skill_trust.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"

namespace gax_policy::skill_trust {
namespace {

using T = PermissionTier;

SkillProvenance prov(std::string_view json) {
  auto p = gax_json::from_str<SkillProvenance>(json);
  EXPECT_TRUE(p.has_value()) << json;
  return p ? *p : SkillProvenance{};
}

std::string decide(std::string_view provenance, T requested) {
  return gax_json::to_string(gate_skill_deployment(prov(provenance), requested));
}

constexpr std::string_view kDeny =
    R"j({"trust":"untrusted","ceiling":null,"granted":null,"outcome":"deny","reason":"skill is Untrusted: deployment denied (unsigned/unscanned, vulnerable, or degraded provenance)"})j";

TEST(SkillTrust, DecisionTable) {
  struct Case {
    std::string_view provenance;
    T requested;
    std::string_view json;
  };
  const std::string_view official = R"({"signed":true,"signer_trusted":true,"scanned":true,"source":"official"})";
  const Case cases[] = {
      {"{}", T::read_only, kDeny},
      {official, T::full_access,
       R"j({"trust":"official","ceiling":"full_access","granted":"full_access","outcome":"allow","reason":"skill is Official: granted full_access (≤ full_access ceiling)"})j"},
      {official, T::read_only,
       R"j({"trust":"official","ceiling":"full_access","granted":"read_only","outcome":"allow","reason":"skill is Official: granted read_only (≤ full_access ceiling)"})j"},
      {R"({"signed":true,"signer_trusted":true,"scanned":true,"source":"first_party"})", T::full_access,
       R"j({"trust":"verified","ceiling":"sandbox_edit","granted":"sandbox_edit","outcome":"downgrade","reason":"skill is Verified: requested full_access exceeds the sandbox_edit ceiling — downgraded to sandbox_edit"})j"},
      {R"({"signed":true,"scanned":true,"source":"official"})", T::sandbox_edit,
       R"j({"trust":"verified","ceiling":"sandbox_edit","granted":"sandbox_edit","outcome":"allow","reason":"skill is Verified: granted sandbox_edit (≤ sandbox_edit ceiling)"})j"},
      {R"({"signed":true,"signer_trusted":true,"source":"official"})", T::read_only, kDeny},
      {R"({"scanned":true,"source":"community"})", T::read_only,
       R"j({"trust":"community","ceiling":"read_only","granted":"read_only","outcome":"allow","reason":"skill is Community: granted read_only (≤ read_only ceiling)"})j"},
      {R"({"scanned":true})", T::sandbox_edit,
       R"j({"trust":"community","ceiling":"read_only","granted":"read_only","outcome":"downgrade","reason":"skill is Community: requested sandbox_edit exceeds the read_only ceiling — downgraded to read_only"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.provenance, c.requested), c.json) << c.provenance;
}

TEST(SkillTrust, DegradedOrVulnerableProvenanceIsDenied) {
  const std::string base = R"("signed":true,"signer_trusted":true,"scanned":true,"source":"official")";
  EXPECT_NE(decide("{" + base + R"(,"success_count":1,"fail_count":3})", T::read_only), kDeny);
  EXPECT_EQ(decide("{" + base + R"(,"success_count":1,"fail_count":4})", T::read_only), kDeny);
  EXPECT_EQ(decide("{" + base + R"(,"vulnerabilities":1})", T::read_only), kDeny);
  EXPECT_NE(
      decide("{" + base + R"(,"success_count":18446744073709551615,"fail_count":18446744073709551615})", T::read_only),
      kDeny);
}

TEST(SkillTrust, ProvenanceReading) {
  EXPECT_EQ(gax_json::from_str<SkillProvenance>("[]").has_value(), true);  // positional form with every field defaulted
  EXPECT_EQ(gax_json::from_str<SkillProvenance>("3").error().text,
            "invalid type: integer `3`, expected struct SkillProvenance");
  EXPECT_EQ(gax_json::from_str<SkillProvenance>(R"({"source":"vendor"})").error().text,
            "unknown variant `vendor`, expected one of `official`, `first_party`, `community`, `unknown`");
  EXPECT_TRUE(gax_json::from_str<SkillProvenance>(R"({"extra":1})").has_value());
}

}  // namespace
}  // namespace gax_policy::skill_trust
