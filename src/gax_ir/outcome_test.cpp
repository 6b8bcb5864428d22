#include "gax_ir/outcome.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "gax_ir/internal/test_util.hpp"

namespace gax_ir {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(AgentOutcomeJson, StatusOnlyTakesDefaultsAndWritesAllKeys) {
  const auto before = gax_base::now_utc();
  const auto o = read_ok<AgentOutcome>(R"({"status":"done"})");
  EXPECT_EQ(o.status, OutcomeStatus::done);
  EXPECT_EQ(o.summary, "");
  EXPECT_TRUE(o.evidence.empty());
  EXPECT_EQ(o.metrics.turns, 0u);
  EXPECT_EQ(o.metrics.duration_ms, 0.0);
  EXPECT_GE(o.timestamp, before);
  const std::string out = gax_json::to_string(o);
  const std::string prefix =
      R"({"status":"done","summary":"","evidence":[],"metrics":{"turns":0,"tool_calls":0,"duration_ms":0.0,)"
      R"("retries":0,"actions_succeeded":0,"actions_failed":0},"timestamp":")";
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(out.ends_with("Z\"}")) << out;
}

TEST(AgentOutcomeJson, TimestampsAndMetrics) {
  const std::vector<std::pair<std::string, std::string>> stamps = {
      {"2026-03-01T10:15:30+02:00", "2026-03-01T08:15:30Z"},
      {"2026-03-01T08:15:30.5Z", "2026-03-01T08:15:30.500Z"},
      {"2026-03-01T08:15:30.123456789Z", "2026-03-01T08:15:30.123456789Z"},
  };
  for (const auto& [in, out] : stamps) {
    const auto o = read_ok<AgentOutcome>(R"({"status":"success","timestamp":")" + in + "\"}");
    EXPECT_NE(gax_json::to_string(o).find(R"("timestamp":")" + out + "\"}"), std::string::npos) << in;
  }
  const auto m = read_ok<OutcomeMetrics>(R"({"turns":3,"duration_ms":250})");
  EXPECT_EQ(m.turns, 3u);
  EXPECT_EQ(m.tool_calls, 0u);
  EXPECT_EQ(gax_json::to_string(m),
            R"({"turns":3,"tool_calls":0,"duration_ms":250.0,"retries":0,"actions_succeeded":0,"actions_failed":0})");
  EXPECT_EQ(read_ok<OutcomeMetrics>("[]").turns, 0u);
  EXPECT_EQ(read_ok<OutcomeMetrics>(R"({"duration_ms":1500})").duration_ms, 1500.0);
}

TEST(AgentOutcomeJson, ReadingFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"summary":"x"})", "missing field `status`"},
      {R"([])", "invalid length 0, expected struct AgentOutcome with 5 elements"},
      {R"(["give_up","s"])", "<ok>"},
      {R"({"status":"Done"})",
       "unknown variant `Done`, expected one of `success`, `partial_success`, `give_up`, `timeout`, `failure`, `done`"},
      {R"({"status":{"timeout":null}})", "<ok>"},
      {R"({"status":"done","metrics":{"turns":2.0}})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"status":"done","metrics":{"retries":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"status":"done","timestamp":"2026-13-01T00:00:00Z"})", "<error>"},
      {R"({"status":"done","status":"done"})", "duplicate field `status`"},
      {R"({"status":"done","evidence":[{"kind":"tool_result"}]})", "missing field `description`"},
      {R"({"status":"done","evidence":[{"description":"d"}]})", "missing field `kind`"},
      {R"({"status":"done","evidence":[["evaluator","d"]]})",
       "invalid length 2, expected struct Evidence with 3 elements"},
      {R"({"status":"done","evidence":[["Evaluator"]]})",
       "unknown variant `Evaluator`, expected one of `self_assessment`, `tool_result`, `state_change`, "
       "`external_verification`, `stop_reason`, `evaluator`"},
      {R"({"status":"done","evidence":[["evaluator","d",null]]})", "<ok>"},
      {R"({"status":"done","evidence":[["evaluator","d",null,1]]})", "<error>"},
      {R"("done")", "invalid type: string \"done\", expected struct AgentOutcome"},
  };
  for (const auto& [input, error] : cases) {
    const std::string got = read_error<AgentOutcome>(input);
    if (error == "<error>")
      EXPECT_NE(got, "<ok>") << input;
    else
      EXPECT_EQ(got, error) << input;
  }
  EXPECT_EQ(read_error<Evidence>("5"), "invalid type: integer `5`, expected struct Evidence");
  EXPECT_EQ(read_error<OutcomeMetrics>("5"), "invalid type: integer `5`, expected struct OutcomeMetrics");
}

TEST(Evidence, DataIsWrittenAsNullWhenAbsentAndSorted) {
  const auto e = read_ok<Evidence>(R"({"kind":"state_change","description":"d"})");
  EXPECT_FALSE(e.data);
  EXPECT_EQ(gax_json::to_string(e), R"({"kind":"state_change","description":"d","data":null})");
  EXPECT_FALSE(read_ok<Evidence>(R"({"kind":"state_change","description":"d","data":null})").data);
  const auto with_data = read_ok<Evidence>(R"({"data":{"z":1,"a":[2]},"description":"d","kind":"evaluator"})");
  EXPECT_EQ(gax_json::to_string(with_data), R"({"kind":"evaluator","description":"d","data":{"a":[2],"z":1}})");
}

TEST(AgentOutcome, GiveUpAndWithEvidence) {
  const auto before = gax_base::now_utc();
  auto o = AgentOutcome::give_up("no progress");
  EXPECT_EQ(o.status, OutcomeStatus::give_up);
  EXPECT_EQ(o.summary, "no progress");
  ASSERT_EQ(o.evidence.size(), 1u);
  EXPECT_EQ(o.evidence[0].kind, EvidenceKind::self_assessment);
  EXPECT_EQ(o.evidence[0].description, "no progress");
  EXPECT_FALSE(o.evidence[0].data);
  EXPECT_EQ(o.metrics.actions_failed, 0u);
  EXPECT_GE(o.timestamp, before);

  o = AgentOutcome::with_evidence(
      std::move(o), Evidence{EvidenceKind::stop_reason, "no progress", gax_json::Object{{"budget_skipped", true}}});
  ASSERT_EQ(o.evidence.size(), 2u);
  EXPECT_EQ(o.evidence[1].kind, EvidenceKind::stop_reason);
  EXPECT_EQ(gax_json::to_string(o.evidence[1]),
            R"({"kind":"stop_reason","description":"no progress","data":{"budget_skipped":true}})");
  EXPECT_EQ(o.status, OutcomeStatus::give_up);
}

TEST(AgentOutcome, EnumNames) {
  EXPECT_EQ(to_string(OutcomeStatus::partial_success), "partial_success");
  EXPECT_EQ(to_string(EvidenceKind::external_verification), "external_verification");
  EXPECT_EQ(gax_json::to_string(OutcomeStatus::done), R"("done")");
}

}  // namespace
}  // namespace gax_ir
