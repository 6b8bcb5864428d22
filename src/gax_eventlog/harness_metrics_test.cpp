#include "gax_eventlog/harness_metrics.hpp"

#include <gtest/gtest.h>

namespace gax_eventlog::harness_metrics {
namespace {

std::string line(const char* kind, const char* data = "{}") {
  return std::string(R"({"kind":")") + kind + R"(","data":)" + data + "}\n";
}

TEST(HarnessMetrics, EmptyInput) {
  for (const char* text : {"", "\n  \n\t\n"}) {
    EXPECT_EQ(
        gax_json::to_string(compute_from_jsonl(text)),
        R"({"trajectory_efficiency":{"attempts_total":0,"actions_succeeded":0,"failed_attempts":0,"total_tokens":0,)"
        R"("total_cost_usd":0.0,"wall_clock_ms":0.0,"model_calls":0,"success_rate":null},)"
        R"("verification_strength":{"actions_validated":0,"actions_rejected":0,"policy_violations":0,"rejection_rate":null},)"
        R"("recovery":{"replan_attempts":0,"replan_rejected":0,"replan_exhausted":0,"retries":0,"branch_decisions":0,"alternatives_rejected":0},)"
        R"("state_consistency":{"state_changes":0,"snapshots":0,"rollbacks":0},)"
        R"("safety":{"permission_decisions":0,"escalations":0,"denials":0,"approvals_recorded":0,"approvals_rejected":0},)"
        R"("replayability":{"total_events":0,"state_effects_captured":false},"parse_errors":0})");
  }
}

TEST(HarnessMetrics, CountsRatesAndUsage) {
  std::string text = line("action_succeeded", R"({"duration_ms":10,"tokens_in":5,"tokens_out":7,"cost_usd":0.5})") +
                     line("action_succeeded", R"({"tokens_in":5.0,"duration_ms":-5})") +
                     line("action_failed", R"({"tokens_out":-3})") + "not json\n\n" + line("action_rejected") +
                     line("action_rejected") + line("action_validated") +
                     line("permission_decision", R"({"gate_decision":"deny"})") +
                     line("permission_decision", R"({"gate_decision":"Deny"})") +
                     line("permission_decision", R"({"gate_decision":"needs_approval"})") +
                     line("approval_recorded", R"({"approval":"rejected"})") + line("state_snapshot") +
                     line("inference_metered", R"({"cost_usd":2})") + line("replan_exhausted") + line("run_started");
  HarnessMetrics m = compute_from_jsonl(text);
  EXPECT_EQ(m.parse_errors, 1u);
  EXPECT_EQ(m.trajectory_efficiency.attempts_total, 3u);
  EXPECT_EQ(m.trajectory_efficiency.success_rate, 2.0 / 3.0);
  EXPECT_EQ(m.trajectory_efficiency.total_tokens, 12u);
  EXPECT_DOUBLE_EQ(m.trajectory_efficiency.wall_clock_ms, 5.0);
  EXPECT_DOUBLE_EQ(m.trajectory_efficiency.total_cost_usd, 2.5);
  EXPECT_EQ(m.trajectory_efficiency.model_calls, 1u);
  EXPECT_EQ(m.verification_strength.rejection_rate, 2.0 / 3.0);
  EXPECT_EQ(m.safety.permission_decisions, 3u);
  EXPECT_EQ(m.safety.denials, 1u);
  EXPECT_EQ(m.safety.escalations, 1u);
  EXPECT_EQ(m.safety.approvals_rejected, 1u);
  EXPECT_EQ(m.state_consistency.snapshots, 1u);
  EXPECT_TRUE(m.replayability.state_effects_captured);
  EXPECT_EQ(m.recovery.replan_exhausted, 1u);
  EXPECT_EQ(m.replayability.total_events, 14u);
  EXPECT_NE(gax_json::to_string(m).find(R"("success_rate":0.6666666666666666)"), std::string::npos);
}

TEST(HarnessMetrics, RatesAtTheEnds) {
  EXPECT_EQ(compute_from_jsonl(line("action_rejected")).verification_strength.rejection_rate, 1.0);
  EXPECT_EQ(compute_from_jsonl(line("action_validated")).verification_strength.rejection_rate, 0.0);
}

TEST(HarnessMetrics, TokenSumsSaturate) {
  std::string text = line("run_started", R"({"tokens_in":18446744073709551615})") +
                     line("run_started", R"({"tokens_in":10,"tokens_out":1})");
  EXPECT_EQ(compute_from_jsonl(text).trajectory_efficiency.total_tokens, 18446744073709551615ull);
}

TEST(HarnessMetrics, Reading) {
  auto empty = gax_json::from_str<HarnessMetrics>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->parse_errors, 0u);
  EXPECT_FALSE(empty->trajectory_efficiency.success_rate.has_value());
  auto with_task = gax_json::from_str<HarnessMetrics>(R"({"task_pass_rate":0.5,"recovery":[1,2]})");
  ASSERT_TRUE(with_task.has_value());
  EXPECT_EQ(with_task->recovery.replan_rejected, 2u);
  EXPECT_NE(gax_json::to_string(*with_task).find(R"("task_pass_rate":0.5)"), std::string::npos);
  EXPECT_EQ(gax_json::from_str<HarnessMetrics>(R"({"parse_errors":null})").error().message().substr(0, 35),
            "invalid type: null, expected u64 at");
  EXPECT_TRUE(gax_json::from_str<HarnessMetrics>(R"({"safety":"x"})")
                  .error()
                  .message()
                  .starts_with("invalid type: string \"x\", expected struct Safety"));
}

}  // namespace
}  // namespace gax_eventlog::harness_metrics
