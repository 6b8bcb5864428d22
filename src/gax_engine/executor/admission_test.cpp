#include "gax_engine/executor/internal/admission.hpp"

#include <gtest/gtest.h>

#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventKind;
using gax_json::Value;
using gax_policy::permission::ApprovalDecision;

// A gate with a fixed answer that remembers what it saw.
class FixedGate final : public AdmissionGate {
 public:
  FixedGate(std::string name, GateOutcome outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  std::string name() const override { return name_; }
  Task<GateOutcome> evaluate(const gax_ir::ActionProposal& proposal, const AdmissionSnapshot& snapshot) override {
    seen_proposal = proposal.id;
    seen_values = std::map<std::string, Value>(snapshot.values.begin(), snapshot.values.end());
    seen_version = snapshot.versions.contains("k") ? snapshot.versions.at("k") : 0;
    seen_session = snapshot.policy_session_id;
    seen_tenant = snapshot.scope ? snapshot.scope->tenant_id : std::nullopt;
    co_return outcome_;
  }
  std::string seen_proposal;
  std::map<std::string, Value> seen_values;
  std::uint64_t seen_version = 0;
  std::optional<std::string> seen_session;
  std::optional<std::string> seen_tenant;

 private:
  std::string name_;
  GateOutcome outcome_;
};

GateOutcome allow() { return GateOutcome{GateOutcome::Allow{}}; }
GateOutcome reject(std::string reason, std::set<std::string> blocked) {
  return GateOutcome{GateOutcome::Reject{std::move(reason), std::move(blocked)}};
}
GateOutcome approval(std::string fp, std::string reason, std::set<std::string> blocked) {
  return GateOutcome{GateOutcome::NeedsApproval{std::move(fp), std::move(reason), std::move(blocked)}};
}

gax_ir::ActionProposal proposal() {
  gax_ir::ActionProposal p;
  p.id = "p1";
  return p;
}

AdmissionDecision admit_with(Runtime& rt, std::vector<std::pair<std::string, GateOutcome>> gates) {
  for (auto& [name, outcome] : gates) {
    gax_async::block_on(rt.add_admission_gate(std::make_shared<FixedGate>(name, outcome)));
  }
  return gax_async::block_on(run_admission_gates(rt, proposal(), std::nullopt, std::nullopt));
}

TEST(AdmissionGates, NoGatesAdmitWithoutEvents) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  const auto d = admit_with(*rt, {});
  EXPECT_TRUE(d.admitted);
  EXPECT_FALSE(d.rejected);
  EXPECT_TRUE(d.escalations.empty());
  EXPECT_FALSE(d.blocking_gate);
  EXPECT_TRUE(rt->log->value.events().empty());
}

TEST(AdmissionGates, FoldingTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, GateOutcome>> gates;
    bool admitted;
    bool rejected;
    std::optional<std::string> blocking_gate;
    std::optional<std::string> reason;
    std::set<std::string> blocked;
    std::vector<std::string> escalation_gates;
  };
  const Case cases[] = {
      {"all allow", {{"g1", allow()}, {"g2", allow()}}, true, false, std::nullopt, std::nullopt, {}, {}},
      {"reject then approval",
       {{"g1", reject("r1", {"a"})}, {"g2", approval("f", "r2", {"b"})}},
       false,
       true,
       "g1",
       "r1",
       {"a", "b"},
       {"g2"}},
      {"approval then reject",
       {{"g1", approval("f", "r1", {"a"})}, {"g2", reject("r2", {})}},
       false,
       true,
       "g1",
       "r1",
       {"a"},
       {"g1"}},
      {"allow then two approvals",
       {{"g0", allow()}, {"g1", approval("f1", "r1", {})}, {"g2", approval("f2", "r2", {"c"})}},
       false,
       false,
       "g1",
       "r1",
       {"c"},
       {"g1", "g2"}},
  };
  for (const auto& c : cases) {
    auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
    const auto d = admit_with(*rt, c.gates);
    EXPECT_EQ(d.admitted, c.admitted) << c.name;
    EXPECT_EQ(d.rejected, c.rejected) << c.name;
    EXPECT_EQ(d.blocking_gate, c.blocking_gate) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.blocked, c.blocked) << c.name;
    std::vector<std::string> gates;
    for (const auto& e : d.escalations) gates.push_back(e.gate);
    EXPECT_EQ(gates, c.escalation_gates) << c.name;
    // Every gate is consulted and writes one event, in gate order.
    const auto& events = rt->log->value.events();
    ASSERT_EQ(events.size(), c.gates.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, EventKind::admission_gate_decision);
      EXPECT_FALSE(events[i].action_id);
      EXPECT_EQ(events[i].proposal_id, "p1");
      EXPECT_EQ(events[i].data.at("gate"), Value(c.gates[i].first)) << c.name;
    }
  }
}

TEST(AdmissionGates, EventDataByDecision) {
  const auto a = gate_decision_data("g", allow());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.at("gate"), Value("g"));
  EXPECT_EQ(a.at("phase"), Value("admission"));
  EXPECT_EQ(a.at("decision"), Value("allow"));
  const auto r = gate_decision_data("g", reject("why", {"b", "a"}));
  EXPECT_EQ(r.at("decision"), Value("reject"));
  EXPECT_EQ(r.at("reason"), Value("why"));
  EXPECT_EQ(r.at("blocked").as_array().size(), 2u);
  EXPECT_FALSE(r.contains("fingerprint"));
  const auto n = gate_decision_data("g", approval("fp", "why", {}));
  EXPECT_EQ(n.at("decision"), Value("needs_approval"));
  EXPECT_EQ(n.at("fingerprint"), Value("fp"));
  EXPECT_EQ(n.at("blocked"), Value(gax_json::Array{}));
}

TEST(AdmissionGates, GatesShareOneSnapshotWithSessionAndScope) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  ASSERT_TRUE(rt->state->set("k", Value(5), "setup"));
  auto gate = std::make_shared<FixedGate>("g", allow());
  gax_async::block_on(rt->add_admission_gate(gate));
  const RuntimeScope scope{std::nullopt, "t1", {}};
  gax_async::block_on(run_admission_gates(*rt, proposal(), std::string("s1"), scope));
  EXPECT_EQ(gate->seen_proposal, "p1");
  EXPECT_EQ(gate->seen_values.at("k"), Value(5));
  EXPECT_EQ(gate->seen_version, rt->state->version("k"));
  EXPECT_EQ(gate->seen_session, "s1");
  EXPECT_EQ(gate->seen_tenant, "t1");
}

TEST(AdmissionDecisionLookup, LedgerAnswersOrNothing) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  EXPECT_FALSE(gax_async::block_on(admission_decision(*rt, "fp")));
  auto ledger = std::make_shared<gax_policy::permission::ApprovalLedger>();
  ASSERT_TRUE(ledger->record_decision("yes", gax_policy::permission::PermissionTier::full_access,
                                      ApprovalDecision::approved, "op", "ok", std::nullopt,
                                      gax_testing::ManualClock().utc_now()));
  ASSERT_TRUE(ledger->record_decision("no", gax_policy::permission::PermissionTier::full_access,
                                      ApprovalDecision::rejected, "op", "no", std::nullopt,
                                      gax_testing::ManualClock().utc_now()));
  gax_async::block_on(rt->set_approvals(ledger));
  EXPECT_EQ(gax_async::block_on(admission_decision(*rt, "yes")), ApprovalDecision::approved);
  EXPECT_EQ(gax_async::block_on(admission_decision(*rt, "no")), ApprovalDecision::rejected);
  EXPECT_FALSE(gax_async::block_on(admission_decision(*rt, "unknown")));
  EXPECT_FALSE(ledger_decision(nullptr, "yes"));
}

}  // namespace
}  // namespace gax_engine::executor
