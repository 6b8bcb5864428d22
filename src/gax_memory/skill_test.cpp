#include "gax_memory/skill.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

constexpr const char* kMinimal = R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{}})";

TEST(SkillMetaJson, MinimalRecordTakesDefaultsAndEncodesInDeclarationOrder) {
  auto meta = SkillMeta::decode(kMinimal);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->scope.is_global());
  EXPECT_EQ(meta->version, 1u);
  EXPECT_EQ(meta->status, SkillStatus::active);
  EXPECT_FALSE(meta->tenant_id);
  EXPECT_TRUE(meta->revision_history.empty());
  EXPECT_EQ(meta->encode(),
            R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"","url_pattern":"",)"
            R"("task_keywords":[]},"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,)"
            R"("degraded":false,"broken_for_repair":false},"version":1,"tenant_id":null,"status":"active"})");
}

TEST(SkillMetaJson, AcceptsAndRejectsByTheRecordRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"n","code":"c","platform":"p","description":"d"})", false},  // trigger required
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"stats":{"success_count":1,"fail_count":0}})",
       false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"name":"x"})", false},  // duplicate
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"scope":"domain"})", false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"scope":"team"})", false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"status":"retired"})", false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"version":null})", false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"scope":{"global":null}})", true},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{},"extra":[1,{"x":2}]})", true},
      {R"(["n","c","p","d",{}])", true},
      {R"(["n","c","p","d"])", false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["pa","*.x"]})", true},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"structured":{"kind":"k"}}})", false},
      {R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"structured":{"kind":"k","signature":null}}})",
       true},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SkillMeta::decode(c.json).has_value(), c.ok) << c.json;
}

TEST(SkillMetaJson, RoundTripsOptionalMembersAndDropsUnknownKeys) {
  const std::string in =
      R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"ops","url_pattern":"*.x",)"
      R"("task_keywords":["a"],"structured":{"kind":"k","signature":{"b":[1,2]}}},"scope":{"domain":"billing"},)"
      R"("when_to_apply":"w","stats":{"success_count":3,"fail_count":1,"degraded":false,"broken_for_repair":true,)"
      R"("completion_rate":0.5,"complaint_count":2,"last_used_at":"2024-01-02T03:04:05+01:00"},"version":4,)"
      R"("tenant_id":"t","status":"provisional","incumbent":"base","deployment_tier":"sandbox_edit",)"
      R"("revision_history":[{"version":2,"predecessor_version":null,"diagnosis":"x","evidence":"y","outcome":"z",)"
      R"("at":"2024-01-01T00:00:00Z"}],"unknown":true})";
  auto meta = SkillMeta::decode(in);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->scope, SkillScope::of_domain("billing"));
  EXPECT_EQ(meta->deployment_tier, gax_policy::permission::PermissionTier::sandbox_edit);
  EXPECT_EQ(
      meta->encode(),
      R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"ops","url_pattern":"*.x",)"
      R"("task_keywords":["a"],"structured":{"kind":"k","signature":{"b":[1,2]}}},"scope":{"domain":"billing"},)"
      R"("when_to_apply":"w","stats":{"success_count":3,"fail_count":1,"degraded":false,"broken_for_repair":true,)"
      R"("completion_rate":0.5,"complaint_count":2,"last_used_at":"2024-01-02T02:04:05Z"},"version":4,)"
      R"("tenant_id":"t","status":"provisional","incumbent":"base","deployment_tier":"sandbox_edit",)"
      R"("revision_history":[{"version":2,"diagnosis":"x","evidence":"y","outcome":"z",)"
      R"("at":"2024-01-01T00:00:00Z"}]})");
  EXPECT_EQ(SkillMeta::decode(meta->encode()), meta);
}

TEST(SkillMetaJson, DeploymentTierKeepsItsThreeTextsAndRefusesOthers) {
  using gax_policy::permission::PermissionTier;
  const std::string base = std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1);
  const std::pair<const char*, std::optional<PermissionTier>> cases[] = {
      {"read_only", PermissionTier::read_only},
      {"sandbox_edit", PermissionTier::sandbox_edit},
      {"full_access", PermissionTier::full_access},
      {"readonly", std::nullopt},  // the policy's loose spellings are not JSON forms
      {"admin", std::nullopt},
      {"READ_ONLY", std::nullopt},
  };
  for (const auto& [text, tier] : cases) {
    const std::string json = base + R"(,"deployment_tier":")" + text + "\"}";
    const auto meta = SkillMeta::decode(json);
    ASSERT_EQ(meta.has_value(), tier.has_value()) << json;
    if (!tier) continue;
    EXPECT_EQ(meta->deployment_tier, *tier);
    EXPECT_NE(meta->encode().find(std::string(R"("deployment_tier":")") + text + "\""), std::string::npos);
  }
}

TEST(SkillMetaJson, NonFiniteCompletionRateIsWrittenAsNullAndReadsBackAbsent) {
  auto meta = *SkillMeta::decode(kMinimal);
  meta.stats.completion_rate = std::nan("");
  const std::string text = meta.encode();
  EXPECT_NE(text.find(R"("completion_rate":null)"), std::string::npos);
  EXPECT_FALSE(SkillMeta::decode(text)->stats.completion_rate.has_value());
}

TEST(SkillMetaFromNode, DecodesOnlySkillKindsWithValidContent) {
  MemNode node = testing::make_node("n", kMinimal, MemKind::Fact, layer::kFacts);
  EXPECT_FALSE(SkillMeta::from_node(node));
  node.kind = MemKind::RetiredSkill;
  EXPECT_TRUE(SkillMeta::from_node(node));
  node.kind = MemKind::Skill;
  node.content = "{oops";
  EXPECT_FALSE(SkillMeta::from_node(node));
}

TEST(SkillFingerprint, SipHashMatchesReferenceValues) {
  using skill_fingerprint_detail::siphash;
  // SipHash-2-4 reference vectors (key 00..0f).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(k0, k1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(k0, k1, fifteen, 2, 4), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 with the zero key, as an interpreter with fixed hashing computes it for bytes.
  EXPECT_EQ(siphash(0, 0, "abc", 1, 3), 13851880170939887858ULL);
  EXPECT_EQ(siphash(0, 0, "0123456789abcdef01", 1, 3), 6503919414686240178ULL);
  EXPECT_EQ(skill_fingerprint("hello world", "desc", "code"), 14191346245375252092ULL);
}

TEST(SkillFingerprint, IgnoresCaseAndWhiteSpaceButNotBoundaries) {
  const auto base = skill_fingerprint("Deploy App", "Run the deploy", "make deploy");
  EXPECT_EQ(skill_fingerprint("  deploy\u00A0\tAPP ", "run   THE deploy", "make\ndeploy"), base);
  EXPECT_NE(skill_fingerprint("Deploy Ap", "pRun the deploy", "make deploy"), base);
  EXPECT_NE(skill_fingerprint("Deploy App", "Run the deploy", "make deploy!"), base);
  EXPECT_EQ(skill_fingerprint_detail::normalize("  ÉCOLE \u2003 Straße "), "école straße");
}

}  // namespace
}  // namespace gax_memory
