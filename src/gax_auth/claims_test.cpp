#include "gax_auth/claims.hpp"

#include <gtest/gtest.h>

namespace gax_auth {
namespace {

// base64url of {"sub":"acct","active_org":"org-1","exp":5}
constexpr const char* kPayload = "eyJzdWIiOiJhY2N0IiwiYWN0aXZlX29yZyI6Im9yZy0xIiwiZXhwIjo1fQ";

TEST(BearerClaims, ReadsThePayloadWithoutTheSignature) {
  auto claims = token_claims(std::string("h.") + kPayload + ".sig");
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->as_object().at("sub").as_string(), "acct");
  EXPECT_EQ(token_org_hint(std::string("h.") + kPayload), "org-1") << "two segments are enough";
}

TEST(BearerClaims, RefusesWhatIsNotAStrictPayload) {
  struct Case {
    const char* name;
    std::string bearer;
  };
  for (const Case& c : std::vector<Case>{
           {"no dot", kPayload},
           {"padding", std::string("h.") + "eyJhIjoxfQ=="},
           {"standard alphabet", std::string("h.") + "eyJhIjoxfQ+/"},
           {"non-zero trailing bits", std::string("h.") + "eyJhIjoxfR"},
           {"a lone last symbol", std::string("h.") + "eyJhIjoxfQAAA"},
           {"not JSON", std::string("h.") + "bm90IGpzb24"},
           {"over-long payload", "h." + std::string(kMaxClaimsPayload + 4, 'A')},
       }) {
    EXPECT_FALSE(token_claims(c.bearer)) << c.name;
  }
  // A payload of exactly the limit is decoded (and here fails only as JSON).
  EXPECT_FALSE(token_claims("h." + std::string(kMaxClaimsPayload, 'A')));
}

TEST(BearerClaims, OrganisationHintMustBeAString) {
  // {"active_org":5}
  EXPECT_EQ(token_org_hint("h.eyJhY3RpdmVfb3JnIjo1fQ"), std::nullopt);
  // [1]
  EXPECT_EQ(token_org_hint("h.WzFd"), std::nullopt);
  EXPECT_EQ(token_org_hint("h.e30"), std::nullopt) << "{} has no hint";
}

}  // namespace
}  // namespace gax_auth
