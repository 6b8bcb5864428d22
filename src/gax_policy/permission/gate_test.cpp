#include "gax_policy/permission/gate.hpp"

#include <gtest/gtest.h>

#include "gax_policy/internal/test_util.hpp"
#include "gax_policy/permission/fingerprint.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_policy::permission {
namespace {

using testing::action;
using testing::tool_call;
using T = PermissionTier;

const gax_ir::Action kRead = action(R"({"id":"r","type":"state_read","parameters":{"key":"k"}})");
const gax_ir::Action kPlainQuiet = tool_call("summarise", R"({"text":"hi"})");
const gax_ir::Action kEmail = tool_call("send_email", R"({"to":"a@b"})");

TEST(PermissionTierText, FromStrOpt) {
  struct Case {
    std::string_view text;
    std::optional<T> tier;
  };
  const Case cases[] = {{"read", T::read_only},
                        {"readonly", T::read_only},
                        {"read_only", T::read_only},
                        {"edit", T::sandbox_edit},
                        {"sandbox", T::sandbox_edit},
                        {"sandbox_edit", T::sandbox_edit},
                        {"full", T::full_access},
                        {"full_access", T::full_access},
                        {"Full_Access", std::nullopt},
                        {" full", std::nullopt},
                        {"", std::nullopt},
                        {"admin", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(permission_tier_from_str_opt(c.text), c.tier) << c.text;
}

TEST(PermissionTierText, JsonForms) {
  EXPECT_EQ(gax_json::to_string(T::sandbox_edit), "\"sandbox_edit\"");
  EXPECT_EQ(gax_json::from_str<T>(R"({"full_access":null})").value(), T::full_access);
  EXPECT_EQ(gax_json::from_str<T>("\"full\"").error().text,
            "unknown variant `full`, expected one of `read_only`, `sandbox_edit`, `full_access`");
}

TEST(PermissionGate, SandboxSessionWithEmptyLedger) {
  PermissionGate gate(T::sandbox_edit, gax_testing::ManualClock::make());
  EXPECT_EQ(gate_decision_json(gate.evaluate_axes(kRead).decision),
            R"({"decision":"allow","granted":"sandbox_edit","required":"read_only"})");
  EXPECT_EQ(gate_decision_json(gate.evaluate_axes(kPlainQuiet).decision),
            R"({"decision":"allow","granted":"sandbox_edit","required":"sandbox_edit"})");
  const auto email = gate.evaluate_axes(kEmail);
  EXPECT_EQ(
      gate_decision_json(email.decision),
      R"({"decision":"needs_approval","fingerprint":"tool_call|send_email|{\"to\":\"a@b\"}","granted":"sandbox_edit","reason":"full_access actions require human approval before execution","required":"full_access"})");
  EXPECT_EQ(email.reversibility, gax_ir::Reversibility::irreversible);
}

TEST(PermissionGate, DeclaredOrderOfTheDecisionMembers) {
  const GateDecision d = GateNeedsApproval{T::full_access, T::read_only, "fp", "why"};
  EXPECT_EQ(
      gax_json::to_string(d),
      R"({"decision":"needs_approval","required":"full_access","granted":"read_only","fingerprint":"fp","reason":"why"})");
  EXPECT_EQ(gate_decision_json(GateDeny{T::read_only, "fp", "no"}),
            R"({"decision":"deny","fingerprint":"fp","reason":"no","required":"read_only"})");
}

TEST(PermissionGate, ReadOnlySessionNeedsApprovalForEdits) {
  PermissionGate gate(T::read_only, gax_testing::ManualClock::make());
  const auto d = std::get<GateNeedsApproval>(gate.evaluate_axes(kPlainQuiet).decision);
  EXPECT_EQ(d.reason, "action requires sandbox_edit but session is granted only read_only");
  EXPECT_EQ(d.fingerprint, action_fingerprint(kPlainQuiet));
}

TEST(PermissionGate, FullAccessNeedsApprovalUntilApproved) {
  PermissionGate gate(T::full_access, gax_testing::ManualClock::make());
  EXPECT_TRUE(std::holds_alternative<GateNeedsApproval>(gate.evaluate_axes(kEmail).decision));
  auto rec = gate.approve(kEmail, "alice", "fine", "ticket 7");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->required_tier, T::full_access);
  EXPECT_EQ(rec->decision, ApprovalDecision::approved);
  EXPECT_EQ(rec->evidence, "ticket 7");
  const auto allow = std::get<GateAllow>(gate.evaluate_axes(kEmail).decision);
  EXPECT_EQ(allow.required, T::full_access);
  EXPECT_EQ(allow.granted, T::full_access);
  // An approval admits the action even above a narrower session tier.
  const auto narrowed = std::get<GateAllow>(gate.evaluate_axes(kEmail, T::read_only).decision);
  EXPECT_EQ(narrowed.granted, T::read_only);
}

TEST(PermissionGate, DecisionsAreStampedByTheGatesClock) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::sys_days{std::chrono::year{2032} / 2 / 29});
  PermissionGate gate(T::full_access, clock);
  const auto day = std::chrono::time_point_cast<gax_base::TimestampDuration>(clock->system_now());
  EXPECT_EQ(gate.approve(kEmail, "alice", "fine", std::nullopt)->decided_at, day);
  clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(gate.record_for_fingerprint("fp", T::read_only, ApprovalDecision::rejected, "bob", "no", std::nullopt)
                ->decided_at,
            day + std::chrono::minutes(5));
}

TEST(PermissionGate, RejectionDeniesAndALaterApprovalLiftsIt) {
  PermissionGate gate(T::full_access, gax_testing::ManualClock::make());
  ASSERT_TRUE(gate.reject(kRead, "bob", "not today").has_value());
  const auto deny = std::get<GateDeny>(gate.evaluate_axes(kRead).decision);
  EXPECT_EQ(deny.reason, "previously rejected by bob (not today)");
  EXPECT_EQ(deny.required, T::read_only);
  ASSERT_TRUE(gate.approve(kRead, "bob", "ok now").has_value());
  EXPECT_TRUE(std::holds_alternative<GateAllow>(gate.evaluate_axes(kRead).decision));
}

TEST(PermissionGate, ApprovalBelowTheCurrentTierNeedsReapproval) {
  PermissionGate gate(T::full_access, gax_testing::ManualClock::make());
  ASSERT_TRUE(gate.record_for_fingerprint(action_fingerprint(kEmail), T::sandbox_edit, ApprovalDecision::approved,
                                          "carol", "old")
                  .has_value());
  const auto d = std::get<GateNeedsApproval>(gate.evaluate_axes(kEmail).decision);
  EXPECT_EQ(d.reason,
            "operation reclassified sandbox_edit \u2192 full_access since it was approved; re-approval required");
}

TEST(PermissionGate, SessionTierOnlyNarrows) {
  PermissionGate full(T::full_access, gax_testing::ManualClock::make());
  const auto a = std::get<GateNeedsApproval>(full.evaluate_axes(kPlainQuiet, T::read_only).decision);
  EXPECT_EQ(a.granted, T::read_only);
  PermissionGate ro(T::read_only, gax_testing::ManualClock::make());
  const auto b = std::get<GateNeedsApproval>(ro.evaluate_axes(kPlainQuiet, T::full_access).decision);
  EXPECT_EQ(b.granted, T::read_only);
}

TEST(PermissionGate, ExternalLedgerIsConsulted) {
  PermissionGate gate(T::sandbox_edit, gax_testing::ManualClock::make());
  ApprovalLedger other;
  ASSERT_TRUE(other
                  .record_decision(action_fingerprint(kPlainQuiet), T::sandbox_edit, ApprovalDecision::rejected, "d",
                                   "r", std::nullopt, gax_testing::ManualClock().utc_now())
                  .has_value());
  EXPECT_TRUE(std::holds_alternative<GateDeny>(gate.evaluate_axes(kPlainQuiet, std::nullopt, &other).decision));
  EXPECT_TRUE(std::holds_alternative<GateAllow>(gate.evaluate_axes(kPlainQuiet).decision));
  PermissionGate swapped =
      PermissionGate(T::sandbox_edit, gax_testing::ManualClock::make()).with_ledger(std::move(other));
  EXPECT_TRUE(std::holds_alternative<GateDeny>(swapped.evaluate_axes(kPlainQuiet).decision));
}

TEST(PermissionGate, DecisionRecordIsNotStored) {
  PermissionGate gate(T::sandbox_edit, gax_testing::ManualClock::make());
  const auto rec = gate.decision_record(kEmail, ApprovalDecision::rejected, "r", "why", std::nullopt);
  EXPECT_EQ(rec.fingerprint, action_fingerprint(kEmail));
  EXPECT_EQ(rec.required_tier, T::full_access);
  EXPECT_TRUE(gate.ledger().empty());
}

}  // namespace
}  // namespace gax_policy::permission
