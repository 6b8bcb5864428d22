#include "gax_multi/types.hpp"

#include <gtest/gtest.h>

#include "gax_multi/runner.hpp"

namespace gax_multi {
namespace {

TEST(AgentRecords, SpecReadsDefaultsAndRefusesMissingMetadata) {
  auto s = gax_json::from_str<AgentSpec>(R"({"name":"a","system_prompt":"p","tools":[],"max_turns":3,"metadata":{}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->cache_control);
  EXPECT_EQ(gax_json::to_string(*s),
            R"({"name":"a","system_prompt":"p","tools":[],"max_turns":3,"metadata":{},"cache_control":false})");
  auto bad = gax_json::from_str<AgentSpec>(R"({"name":"a","system_prompt":"p","tools":[],"max_turns":3})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("metadata"), std::string::npos);
}

TEST(AgentRecords, OutputWritesNullErrorAndLeavesOutEmptyParts) {
  AgentOutput o{"a", "done", 1, 2, 12.5, std::nullopt, std::nullopt, std::nullopt, {}};
  auto text = gax_json::to_string(o);
  EXPECT_EQ(text, R"({"name":"a","answer":"done","turns":1,"tool_calls":2,"duration_ms":12.5,"error":null})");
  auto back = gax_json::from_str<AgentOutput>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(gax_json::to_string(*back), text);
  o.tokens = TokenAccounting{};
  EXPECT_NE(gax_json::to_string(o).find(R"("tokens":{"input_tokens":0,"output_tokens":0,"cost_usd":0.0})"),
            std::string::npos)
      << gax_json::to_string(o);
}

TEST(AgentRecords, OutputReadingEdges) {
  const char* base = R"({"name":"a","answer":"x","turns":%s,"tool_calls":0,"duration_ms":12,"tokens":{},"x":1})";
  char buf[256];
  std::snprintf(buf, sizeof buf, base, "1");
  auto ok = gax_json::from_str<AgentOutput>(buf);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->duration_ms, 12.0);
  EXPECT_EQ(ok->tokens->input_tokens, 0u);
  for (const char* turns : {"-1", "4294967296"}) {
    std::snprintf(buf, sizeof buf, base, turns);
    EXPECT_FALSE(gax_json::from_str<AgentOutput>(buf)) << turns;
  }
  EXPECT_FALSE(gax_json::from_str<AgentOutput>(
      R"({"name":"a","name":"b","answer":"x","turns":1,"tool_calls":0,"duration_ms":1})"));
}

TEST(AgentRecords, AgentFailureDisplay) {
  EXPECT_EQ(MultiError::agent_failed("alpha", "boom").display(), "agent 'alpha' failed: boom");
}

}  // namespace
}  // namespace gax_multi
