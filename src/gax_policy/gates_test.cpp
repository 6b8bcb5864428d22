// Intent and flow gates over the approval ledger, and their finding fingerprints.
#include <gtest/gtest.h>

#include "gax_json/value.hpp"
#include "gax_policy/flow_gate.hpp"
#include "gax_policy/intent_gate.hpp"
#include "gax_policy/permission/internal/partition.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_policy {
namespace {

using gax_verify::FlowViolation;
using gax_verify::FlowViolationKind;
using gax_verify::IntentViolation;
using gax_verify::IntentViolationKind;
using permission::ApprovalDecision;
using permission::ApprovalLedger;
using permission::PermissionTier;

IntentViolation intent(std::string action, IntentViolationKind kind, std::string detail, std::string why = "e") {
  return IntentViolation{std::move(action), kind, std::move(detail), false, std::move(why)};
}

FlowViolation flow(FlowViolationKind kind, std::vector<std::string> actions, std::optional<std::string> key) {
  return FlowViolation{kind, std::move(actions), std::move(key), "x", "m"};
}

void decide(ApprovalLedger& ledger, const std::string& fp, ApprovalDecision d) {
  ASSERT_TRUE(ledger
                  .record_decision(fp, PermissionTier::full_access, d, "rev", "why", std::nullopt,
                                   gax_testing::ManualClock().utc_now())
                  .has_value());
}

TEST(FindingFingerprints, OrdinaryIdsKeepTheirPlainForm) {
  EXPECT_EQ(intent_gate::intent_fingerprint(intent("a1", IntentViolationKind::tool_out_of_intent, "shell")),
            "intent:tool:a1:shell");
  EXPECT_EQ(intent_gate::intent_fingerprint(intent("a1", IntentViolationKind::target_out_of_intent, "/etc/x")),
            "intent:target:a1:/etc/x");
  EXPECT_EQ(intent_gate::intent_fingerprint(intent("a1", IntentViolationKind::forbidden_capability, "net:egress")),
            "intent:capability:a1:net:egress");
  EXPECT_EQ(flow_gate::flow_fingerprint(flow(FlowViolationKind::sensitive_to_sink, {"b", "a", "b"}, "secret")),
            "flow:sensitive_to_sink:a,b,b:secret");
  EXPECT_EQ(flow_gate::flow_fingerprint(flow(FlowViolationKind::forbidden_sequence, {"z", "y"}, std::nullopt)),
            "flow:forbidden_sequence:y,z:");
}

TEST(FindingFingerprints, CraftedIdsCannotCollide) {
  // Without escaping both would read "intent:tool:a:b:c".
  const auto plain = intent_gate::intent_fingerprint(intent("a", IntentViolationKind::tool_out_of_intent, "b:c"));
  const auto crafted = intent_gate::intent_fingerprint(intent("a:b", IntentViolationKind::tool_out_of_intent, "c"));
  EXPECT_NE(plain, crafted);
  EXPECT_EQ(crafted, "intent:tool:a\\:b:c");
  // Without escaping both would read "flow:sensitive_to_sink:a,b:k".
  EXPECT_NE(flow_gate::flow_fingerprint(flow(FlowViolationKind::sensitive_to_sink, {"a", "b"}, "k")),
            flow_gate::flow_fingerprint(flow(FlowViolationKind::sensitive_to_sink, {"a,b"}, "k")));
  EXPECT_NE(flow_gate::flow_fingerprint(flow(FlowViolationKind::sensitive_to_sink, {"a:b"}, "k")),
            flow_gate::flow_fingerprint(flow(FlowViolationKind::sensitive_to_sink, {"a"}, "b:k")));
  EXPECT_EQ(permission::escape_fingerprint_component("x\\y:z,w"), "x\\\\y\\:z\\,w");
}

TEST(FindingFingerprints, CraftedIdCannotBorrowAnApproval) {
  ApprovalLedger ledger;
  decide(ledger, intent_gate::intent_fingerprint(intent("a", IntentViolationKind::tool_out_of_intent, "b:c")),
         ApprovalDecision::approved);
  gax_verify::IntentGateDecision d;
  d.needs_approval = {intent("a:b", IntentViolationKind::tool_out_of_intent, "c")};
  const auto e = intent_gate::enforce_intent(d, ledger);
  EXPECT_FALSE(e.commit);
  ASSERT_EQ(e.pending.size(), 1u);
}

TEST(IntentGate, ReasonsAndLedgerOutcomes) {
  const auto approved = intent("a1", IntentViolationKind::tool_out_of_intent, "shell");
  const auto rejected = intent("a2", IntentViolationKind::target_out_of_intent, "/etc");
  const auto undecided = intent("a3", IntentViolationKind::forbidden_capability, "net");
  const auto hard = intent("a4", IntentViolationKind::tool_out_of_intent, "rm");
  ApprovalLedger ledger;
  decide(ledger, intent_gate::intent_fingerprint(approved), ApprovalDecision::approved);
  decide(ledger, intent_gate::intent_fingerprint(rejected), ApprovalDecision::rejected);
  decide(ledger, intent_gate::intent_fingerprint(hard), ApprovalDecision::approved);

  gax_verify::IntentGateDecision none;
  auto e = intent_gate::enforce_intent(none, ledger);
  EXPECT_TRUE(e.commit);
  EXPECT_EQ(e.reason, "no out-of-intent actions require action \u2014 may commit");

  gax_verify::IntentGateDecision only_approved;
  only_approved.needs_approval = {approved};
  e = intent_gate::enforce_intent(only_approved, ledger);
  EXPECT_TRUE(e.commit);
  EXPECT_TRUE(e.pending.empty());
  EXPECT_TRUE(e.blocked.empty());

  gax_verify::IntentGateDecision pending_only;
  pending_only.needs_approval = {undecided, approved};
  e = intent_gate::enforce_intent(pending_only, ledger);
  EXPECT_FALSE(e.commit);
  EXPECT_EQ(e.reason, "1 out-of-intent action(s) await human approval");

  gax_verify::IntentGateDecision mixed;
  mixed.blocked = {hard};  // an approval under a hard block's fingerprint changes nothing
  mixed.needs_approval = {rejected, undecided, approved};
  e = intent_gate::enforce_intent(mixed, ledger);
  EXPECT_FALSE(e.commit);
  ASSERT_EQ(e.blocked.size(), 2u);
  EXPECT_EQ(e.blocked[0].action, "a4");
  EXPECT_EQ(e.blocked[1].action, "a2");
  ASSERT_EQ(e.pending.size(), 1u);
  EXPECT_EQ(e.pending[0].fingerprint, "intent:capability:a3:net");
  EXPECT_EQ(e.reason, "blocked: 2 out-of-intent action(s) refused (1 pending approval)");
}

TEST(IntentGate, FindingsDifferingOnlyInExplanationShareAFingerprint) {
  EXPECT_EQ(intent_gate::intent_fingerprint(intent("a", IntentViolationKind::tool_out_of_intent, "t", "one")),
            intent_gate::intent_fingerprint(intent("a", IntentViolationKind::tool_out_of_intent, "t", "two")));
}

TEST(IntentGate, JsonForm) {
  gax_verify::IntentGateDecision d;
  d.needs_approval = {intent("a1", IntentViolationKind::tool_out_of_intent, "shell")};
  const auto text = gax_json::to_string(intent_gate::enforce_intent(d, ApprovalLedger{}));
  EXPECT_TRUE(text.starts_with(
      R"({"commit":false,"blocked":[],"pending":[{"fingerprint":"intent:tool:a1:shell","violation":{)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("reason":"1 out-of-intent action(s) await human approval"})")) << text;
}

TEST(FlowGate, OneDecisionCoversReorderedActionLists) {
  ApprovalLedger ledger;
  decide(ledger, flow_gate::flow_fingerprint(flow(FlowViolationKind::sensitive_to_sink, {"a", "b"}, "k")),
         ApprovalDecision::approved);
  gax_verify::FlowGateDecision d;
  d.needs_approval = {flow(FlowViolationKind::sensitive_to_sink, {"b", "a"}, "k")};
  auto e = flow_gate::enforce_flow(d, ledger);
  EXPECT_TRUE(e.allow);
  EXPECT_EQ(e.reason, "no flow hazards require action \u2014 may proceed");

  d.blocked = {flow(FlowViolationKind::forbidden_sequence, {"x"}, std::nullopt)};
  d.needs_approval.push_back(flow(FlowViolationKind::forbidden_sequence, {"q"}, std::nullopt));
  e = flow_gate::enforce_flow(d, ledger);
  EXPECT_FALSE(e.allow);
  EXPECT_EQ(e.reason, "blocked: 1 flow hazard(s) refused (1 pending approval)");
  ASSERT_EQ(e.pending.size(), 1u);
  EXPECT_EQ(e.pending[0].fingerprint, "flow:forbidden_sequence:q:");

  gax_verify::FlowGateDecision p;
  p.needs_approval = {flow(FlowViolationKind::forbidden_sequence, {"q"}, std::nullopt),
                      flow(FlowViolationKind::sensitive_to_sink, {"r"}, "k")};
  e = flow_gate::enforce_flow(p, ledger);
  EXPECT_EQ(e.reason, "2 flow hazard(s) await human approval");
  const auto json = gax_json::to_string(e);
  EXPECT_TRUE(json.starts_with(R"({"allow":false,"blocked":[],"pending":[{"fingerprint":)")) << json;
}

}  // namespace
}  // namespace gax_policy
