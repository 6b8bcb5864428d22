#include "gax_external_agents/options.hpp"

#include <gtest/gtest.h>

namespace gax_external_agents::runner {
namespace {

TEST(InvokeOptions, EmptyObjectGivesDefaultsAndThePublicPolicyGives300Seconds) {
  auto o = parse_options("{}");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->isolate_network);
  EXPECT_FALSE(o->isolate_config);
  EXPECT_FALSE(o->cwd || o->allowed_tools || o->max_turns || o->model || o->timeout_secs || o->mcp_endpoint ||
               o->mcp_config_dir);
  EXPECT_TRUE(o->attachments.empty());
  EXPECT_EQ(o->with_public_timeout_policy().timeout_secs, 300u);
}

TEST(InvokeOptions, PublicPolicyAndResolvedTimeout) {
  struct Case {
    std::optional<std::uint64_t> given, policy, resolved;
  } cases[] = {{0, 1, 1}, {86400, 3600, 86400}, {7200, 3600, 7200}, {42, 42, 42}, {std::nullopt, 300, std::nullopt}};
  for (const auto& c : cases) {
    InvokeOptions o;
    o.timeout_secs = c.given;
    EXPECT_EQ(o.with_public_timeout_policy().timeout_secs, c.policy);
    EXPECT_EQ(resolved_timeout_secs(c.given), c.resolved);
  }
}

TEST(InvokeOptions, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // substring of the error, or null for success
  } cases[] = {
      {R"({"model":"a","model":"b"})", "duplicate field `model`"},
      {R"({"isolate_network":null})", "invalid type: null, expected a boolean"},
      {R"({"cwd":null})", nullptr},
      {R"({"other":[1,{"x":2}],"max_turns":5})", nullptr},
      {R"({"max_turns":-1})", "invalid value"},
      {R"({"max_turns":1.5})", "invalid type"},
      {R"({"max_turns":4294967296})", "invalid value"},
      {R"({"attachments":null})", "invalid type: null"},
      {R"({"attachments":[{"media_type":"image/png"}]})", "missing field `path`"},
      {R"({"attachments":[{"path":"a.txt","media_type":"text/plain"}]})", nullptr},
      {R"({"attachments":[[]]})", "struct ImageAttachment with 2 elements"},
      {R"([true])", nullptr},
      {R"([false,false,null,null,null,null,null,null,[],null,1])", "invalid length 11"},
      {R"("x")", "struct InvokeOptions"},
  };
  for (const auto& c : cases) {
    auto o = parse_options(c.json);
    if (c.error) {
      ASSERT_FALSE(o) << c.json;
      EXPECT_NE(o.error().message().find(c.error), std::string::npos) << c.json << " -> " << o.error().message();
    } else {
      EXPECT_TRUE(o) << c.json << " -> " << o.error().message();
    }
  }
  auto o = parse_options(R"({"other":[1,{"x":2}],"max_turns":5})");
  EXPECT_EQ(o->max_turns, 5u);
  auto arr = parse_options("[true]");
  EXPECT_TRUE(arr->isolate_network);
  EXPECT_FALSE(arr->isolate_config);
}

}  // namespace
}  // namespace gax_external_agents::runner
