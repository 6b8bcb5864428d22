// The concurrency guard on its own, and as the commit barrier of isolated
// parallel swarms.
#include "gax_multi/internal/concurrency.hpp"

#include <gtest/gtest.h>

#include "gax_multi/test_support.hpp"
#include "gax_testing/manual_clock.hpp"

// Swarms are written with aggregate initializers naming only the fields a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_multi/internal/scripted_runner.hpp"
#include "gax_multi/patterns.hpp"
#include "gax_state/state_store.hpp"

namespace gax_multi {
namespace {

using testing::test_infra;

namespace gv = gax_verify;

gv::AnomalyFinding finding(std::string explanation) {
  gv::AnomalyFinding f;
  f.explanation = std::move(explanation);
  return f;
}

gv::GatedRemediation rem(gv::Remediation r, gv::Disposition d) {
  return {gv::ConcurrencyAnomaly::stale_generation, std::move(r), d};
}

TEST(ConcurrencyGuard, DecisionsBlockedOpsAndTexts) {
  gv::ConcurrencyReport report;
  report.level = gv::ConsistencyLevel::l1;
  report.anomalies = {finding("x read stale k"), finding("y reordered t")};
  gv::ConcurrencyGate gate;
  gate.remediations = {rem(gv::EnforceCausalOrder{"dep", "cause"}, gv::Disposition::require_approval),
                       rem(gv::SerializeWriters{{}, "k"}, gv::Disposition::require_approval),
                       rem(gv::RereadAndRegenerate{"r", "k"}, gv::Disposition::auto_remediate)};
  auto g = ConcurrencyGuard::from_gate(report, gate);
  EXPECT_EQ(g.blocked(), (std::set<std::string>{"dep"}));
  EXPECT_EQ(g.decision(), "needs_approval");
  EXPECT_EQ(g.anomaly_summary(), "x read stale k; y reordered t");
  EXPECT_EQ(
      g.rejection_reason("dep"),
      "concurrency gate rejected this commit (lost-update/stale generation) \u2014 x read stale k; y reordered t");
  EXPECT_FALSE(g.rejection_reason("cause"));

  gate.remediations.push_back(rem(gv::PinToolRegistry{"p", "tool"}, gv::Disposition::abort));
  auto a = ConcurrencyGuard::from_gate(report, gate);
  EXPECT_EQ(a.decision(), "reject");
  EXPECT_EQ(a.blocked(), (std::set<std::string>{"dep"}));
  EXPECT_EQ(a.rejection_reason("anyone"),
            "concurrency gate aborted the batch at consistency level L1: x read stale k; y reordered t");

  auto clean = ConcurrencyGuard::from_gate({}, {});
  EXPECT_EQ(clean.decision(), "allow");
  EXPECT_EQ(clean.anomaly_summary(), "no anomalies");
}

TEST(ConcurrencyGuard, AuditEventKeys) {
  auto infra = test_infra();
  gax_async::block_on(ConcurrencyGuard::from_gate({}, {}).audit(infra.event_log));
  gv::ConcurrencyReport report;
  report.anomalies = {finding("e")};
  gv::ConcurrencyGate gate;
  gate.remediations = {rem(gv::RereadAndRegenerate{"b", "k"}, gv::Disposition::require_approval),
                       rem(gv::RereadAndRegenerate{"a", "k"}, gv::Disposition::require_approval)};
  gax_async::block_on(ConcurrencyGuard::from_gate(report, gate).audit(infra.event_log));
  const auto& ev = infra.event_log->value.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, gax_eventlog::EventKind::admission_gate_decision);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ev[0].data) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"abort", "decision", "gate", "level", "phase"}));
  EXPECT_EQ(gax_json::to_string(ev[0].data.at("decision")), R"("allow")");
  EXPECT_EQ(gax_json::to_string(ev[1].data.at("decision")), R"("needs_approval")");
  EXPECT_EQ(gax_json::to_string(ev[1].data.at("blocked")), R"(["a","b"])");
  EXPECT_EQ(gax_json::to_string(ev[1].data.at("reason")), R"("e")");
  EXPECT_TRUE(ev[1].data.contains("remediations"));
  EXPECT_EQ(gax_json::to_string(ev[1].data.at("phase")), R"("commit_barrier")");
}

// Isolated agents write the key "k" (and "own.{name}") into their own stores.
class WritingRunner : public testing::ScriptedRunner {
 public:
  gax_async::Task<AgentResult> run_in(const AgentSpec& spec, std::string task, std::shared_ptr<Runtime> rt,
                                      std::shared_ptr<Mailbox> mailbox) override {
    (void)rt->state->set("k", gax_json::Value(spec.name), "t");
    (void)rt->state->set("own." + spec.name, gax_json::Value(1), "t");
    co_return co_await ScriptedRunner::run_in(spec, std::move(task), rt, mailbox);
  }
};

std::vector<AgentSpec> two_agents() { return {AgentSpec::make("b", ""), AgentSpec::make("a", "")}; }

TEST(IsolatedSwarm, WithoutGatingMergesInAgentOrder) {
  auto runner = std::make_shared<WritingRunner>();
  auto infra = test_infra();
  Swarm s{two_agents()};
  s.isolated = true;
  auto r = gax_async::block_on(s.run("T", runner, infra));
  ASSERT_TRUE(r);
  EXPECT_EQ(gax_json::to_string(*infra.state->get("k")), R"("a")");  // b merged first, a last
  EXPECT_TRUE(infra.state->get("own.b"));
  EXPECT_TRUE(infra.event_log->value.events().empty() ||
              infra.event_log->value.events().back().kind != gax_eventlog::EventKind::admission_gate_decision);
}

TEST(IsolatedSwarm, WithGatingWritesTheGateEventAndHonoursItsDecision) {
  auto runner = std::make_shared<WritingRunner>();
  auto infra = test_infra().with_concurrency_gating();
  Swarm s{two_agents()};
  s.isolated = true;
  auto r = gax_async::block_on(s.run("T", runner, infra));
  const gax_eventlog::Event* gate_event = nullptr;
  for (const auto& e : infra.event_log->value.events())
    if (e.kind == gax_eventlog::EventKind::admission_gate_decision) gate_event = &e;
  ASSERT_TRUE(gate_event);
  const std::string decision = gax_json::to_string(gate_event->data.at("decision"));
  if (decision == R"("reject")") {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("concurrency gate aborted the run: "));
    EXPECT_FALSE(infra.state->get("agent.a.answer"));
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  if (decision == R"("allow")") {
    EXPECT_EQ(gax_json::to_string(*infra.state->get("k")), R"("b")");  // merged by name: a, then b
    return;
  }
  // needs_approval: a blocked agent keeps its usage, loses its answer and its writes.
  for (const auto& o : r->outputs) {
    if (!o.error) continue;
    EXPECT_TRUE(o.error->starts_with("concurrency gate rejected this commit")) << *o.error;
    EXPECT_EQ(o.answer, "");
    EXPECT_FALSE(infra.state->get("own." + o.name));
    EXPECT_FALSE(infra.state->get("agent." + o.name + ".answer"));
  }
}

TEST(IsolatedSwarm, EmptyGatedBatchStillAudits) {
  auto infra = test_infra().with_concurrency_gating();
  Swarm s;
  s.isolated = true;
  auto r = gax_async::block_on(s.run("T", std::make_shared<WritingRunner>(), infra));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_summary, "[no agent produced an answer]");
  ASSERT_EQ(infra.event_log->value.events().size(), 1u);
  EXPECT_EQ(gax_json::to_string(infra.event_log->value.events()[0].data.at("decision")), R"("allow")");
}

TEST(WorkspaceSwarm, ProvisioningFailureIsAFailedOutputAndAdmitsNothing) {
  auto runner = std::make_shared<testing::ScriptedRunner>();
  auto infra = test_infra();
  Swarm s{two_agents()};
  s.workspace = WorkspaceConfig{"/proc/no-such-dir/ws", std::nullopt, std::nullopt, false};
  auto r = gax_async::block_on(s.run("T", runner, infra));
  ASSERT_TRUE(r);
  for (const auto& o : r->outputs)
    EXPECT_TRUE(o.error->starts_with("workspace provisioning failed: create workspace dir "));
  EXPECT_EQ(infra.budget->agents_started(), 0u);
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace gax_multi
