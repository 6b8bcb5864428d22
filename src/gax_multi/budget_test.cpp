// The coordination budget, the shared infrastructure, isolated agent
// contexts and the mailbox.
#include "gax_multi/budget.hpp"

#include <gtest/gtest.h>

#include "gax_multi/test_support.hpp"
#include "gax_testing/manual_clock.hpp"

#include "gax_multi/runner.hpp"

// Limits are written with designated initializers naming only the limits a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <thread>

#include "gax_async/channel.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_multi/shared.hpp"
#include "gax_state/state_store.hpp"

namespace gax_multi {
namespace {

using testing::test_infra;

AgentOutput usage(std::uint64_t in, std::uint64_t out, double cost) {
  AgentOutput o;
  o.name = "a";
  o.tokens = TokenAccounting{in, out, cost, std::nullopt};
  return o;
}

TEST(Budget, AgentCapAdmitsExactlyMaxAgents) {
  CoordinationBudget b(BudgetLimits{.max_agents = 2});
  EXPECT_FALSE(b.try_begin_agent());
  EXPECT_FALSE(b.try_begin_agent());
  auto refused = b.try_begin_agent();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->display(), "coordination budget agent cap reached: 2 of 2 agents already started");
  EXPECT_EQ(b.agents_started(), 2u);
  CoordinationBudget zero(BudgetLimits{.max_agents = 0});
  EXPECT_EQ(zero.try_begin_agent()->display(), "coordination budget agent cap reached: 0 of 0 agents already started");
}

TEST(Budget, RacingAdmissionsNeverPassTheCap) {
  CoordinationBudget b(BudgetLimits{.max_agents = 100});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (!b.try_begin_agent()) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(b.agents_started(), 100u);
}

TEST(Budget, SpendLimitsInOrderWithExactTexts) {
  struct Case {
    BudgetLimits limits;
    AgentOutput spent;
    const char* reason;  // null: admitted
  } cases[] = {
      {{.max_input_tokens = 1000}, usage(1000, 0, 0), "input tokens 1000 >= limit 1000"},
      {{.max_input_tokens = 1000}, usage(999, 0, 0), nullptr},
      {{.max_input_tokens = 10, .max_output_tokens = 10}, usage(10, 10, 0), "input tokens 10 >= limit 10"},
      {{.max_output_tokens = 5}, usage(0, 7, 0), "output tokens 7 >= limit 5"},
      {{.max_total_tokens = 10}, usage(4, 6, 0), "total tokens 10 >= limit 10"},
      {{.max_cost_usd = 0.0}, usage(0, 0, 0), "cost $0.0000 >= limit $0.0000"},
      {{.max_cost_usd = 1.5}, usage(0, 0, 1.234567), nullptr},
      {{.max_cost_usd = 1.5}, usage(0, 0, 1.5), "cost $1.5000 >= limit $1.5000"},
      {{.max_cost_usd = -1.0}, usage(0, 0, 0), "cost $0.0000 >= limit $-1.0000"},
  };
  for (const auto& c : cases) {
    CoordinationBudget b(c.limits);
    b.record(c.spent);
    auto r = b.try_begin_agent();
    if (!c.reason) {
      EXPECT_FALSE(r) << r->display();
      continue;
    }
    ASSERT_TRUE(r) << c.reason;
    EXPECT_EQ(r->display(), std::string("coordination budget exhausted: ") + c.reason);
    EXPECT_EQ(b.agents_started(), 0u) << "a refusal admits nothing";
    EXPECT_TRUE(b.snapshot().exhausted);
  }
}

TEST(Budget, MicroDollarsAndRecording) {
  EXPECT_EQ(micro_usd(0.25), 250000u);
  EXPECT_EQ(micro_usd(0.0000005), 1u);  // half away from zero
  EXPECT_EQ(micro_usd(-1.0), 0u);
  EXPECT_EQ(micro_usd(std::nan("")), 0u);
  EXPECT_EQ(micro_usd(INFINITY), 0u);
  EXPECT_EQ(micro_usd(1e300), std::numeric_limits<std::uint64_t>::max());
  CoordinationBudget b;
  AgentOutput none;
  b.record(none);
  EXPECT_EQ(b.input_tokens(), 0u);
  b.record(usage(3, 4, 0.25));
  b.record(usage(1, 1, -2));
  EXPECT_EQ(b.input_tokens(), 4u);
  EXPECT_EQ(b.output_tokens(), 5u);
  EXPECT_EQ(b.cost_micro_usd(), 250000u);
  auto s = b.snapshot();
  EXPECT_EQ(s.total_tokens, 9u);
  EXPECT_DOUBLE_EQ(s.cost_usd, 0.25);
}

TEST(Budget, SkippedOutputCarriesTheRefusal) {
  CoordinationBudget b(BudgetLimits{.max_agents = 0});
  auto o = budget_skipped_output("worker", *b.try_begin_agent());
  EXPECT_EQ(o.name, "worker");
  EXPECT_EQ(o.answer, "");
  EXPECT_EQ(o.error, "coordination budget agent cap reached: 0 of 0 agents already started");
  EXPECT_FALSE(o.tokens);
  ASSERT_TRUE(o.outcome);
  EXPECT_EQ(o.outcome->status, gax_ir::OutcomeStatus::give_up);
  ASSERT_EQ(o.outcome->evidence.size(), 2u);
  EXPECT_EQ(o.outcome->evidence[0].kind, gax_ir::EvidenceKind::self_assessment);
  EXPECT_EQ(o.outcome->evidence[1].kind, gax_ir::EvidenceKind::stop_reason);
  EXPECT_EQ(gax_json::to_string(*o.outcome->evidence[1].data), R"({"budget_skipped":true})");
}

TEST(Budget, LimitsReadObjectsArraysAndRefuseBadShapes) {
  auto empty = gax_json::from_str<BudgetLimits>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->max_agents);
  auto obj = gax_json::from_str<BudgetLimits>(R"({"max_agents":1,"other":5,"max_cost_usd":null})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->max_agents, 1u);
  EXPECT_FALSE(obj->max_cost_usd);
  auto arr = gax_json::from_str<BudgetLimits>("[10, null, 30]");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->max_input_tokens, 10u);
  EXPECT_EQ(arr->max_total_tokens, 30u);
  for (const char* bad : {"null", "5", R"({"max_agents":-1})", R"({"max_agents":4294967296})",
                          R"({"max_agents":1,"max_agents":2})", R"({"max_cost_usd":"x"})"}) {
    EXPECT_FALSE(gax_json::from_str<BudgetLimits>(bad)) << bad;
  }
}

TEST(SharedInfra, MeteredRecordingAppendsOneEventWithUsage) {
  auto infra = test_infra();
  AgentOutput o = usage(3, 4, 0.5);
  o.name = "w";
  o.duration_ms = 12.5;
  o.tools_used = {"read", "write"};
  gax_async::block_on(infra.record_output_metered(o));
  AgentOutput plain;
  plain.name = "p";
  gax_async::block_on(infra.record_output_metered(plain));  // no tokens: nothing
  o.tools_used.clear();
  gax_async::block_on(infra.record_output_metered(o));
  const auto& events = infra.event_log->value.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, gax_eventlog::EventKind::inference_metered);
  const auto& d = events[0].data;
  EXPECT_EQ(gax_json::to_string(d.at("agent")), R"("w")");
  EXPECT_EQ(gax_json::to_string(d.at("tools")), R"("read,write")");
  EXPECT_EQ(gax_json::to_string(d.at("tokens_in")), "3");
  EXPECT_EQ(events[0].cost_usd(), 0.5);
  EXPECT_FALSE(events[1].data.contains("tools"));
  EXPECT_EQ(infra.budget->input_tokens(), 6u);
}

TEST(SharedInfra, WithBudgetStartsFreshCounters) {
  auto infra = test_infra();
  EXPECT_FALSE(infra.begin_agent());
  EXPECT_EQ(infra.budget->agents_started(), 1u);
  auto old = infra.budget;
  auto limited = std::move(infra).with_budget(BudgetLimits{.max_agents = 1}).with_concurrency_gating();
  EXPECT_EQ(limited.budget->agents_started(), 0u);
  EXPECT_EQ(old->agents_started(), 1u);
  ASSERT_TRUE(limited.concurrency);
  EXPECT_EQ(limited.concurrency->policy.require_approval_at_or_below, gax_verify::ConsistencyLevel::l1);
}

TEST(SharedInfra, IsolatedWritesReachTheParentOnlyOnMerge) {
  auto infra = test_infra();
  (void)infra.state->set("kept", gax_json::Value(1), "x");
  auto [rt, ctx] = infra.make_isolated_runtime("agent-a");
  (void)rt->state->set("k", gax_json::Value("v"), "t");
  EXPECT_FALSE(infra.state->get("k"));
  ctx->merge_to_parent();
  EXPECT_EQ(gax_json::to_string(*infra.state->get("k")), R"("v")");
  EXPECT_EQ(infra.state->transitions_since(0).back().action_id, "agent-a");
  EXPECT_TRUE(infra.state->get("kept"));
  auto [rt2, empty] = infra.make_isolated_runtime("b");
  const auto before = infra.state->transition_count();
  empty->merge_to_parent();
  EXPECT_EQ(infra.state->transition_count(), before);
}

TEST(Mailbox, ReRegisteringClosesTheFirstChannel) {
  Mailbox m;
  EXPECT_EQ(m.capacity(), 64u);
  auto first = gax_async::block_on(m.register_agent("a"));
  auto second = gax_async::block_on(m.register_agent("a"));
  EXPECT_TRUE(first->is_closed());
  EXPECT_FALSE(second->is_closed());
  EXPECT_TRUE(m.is_registered("a"));
  gax_async::block_on(m.unregister("a"));
  EXPECT_FALSE(m.is_registered("a"));
  EXPECT_TRUE(second->is_closed());
}

TEST(MultiErrorText, EveryKind) {
  EXPECT_EQ(MultiError::no_output().display(), "no agents produced output");
  EXPECT_EQ(MultiError::advisor_exhausted(3, 3).display(), "advisor exhausted: used 3 of 3 allowed consultations");
  EXPECT_EQ(MultiError::mailbox_send("x").display(), "mailbox send error: x");
  EXPECT_EQ(MultiError::mailbox_recv_timeout("a").display(), "mailbox recv timeout for agent 'a'");
  EXPECT_EQ(MultiError::unknown_specialist("s").display(), "unknown specialist: 's'");
  EXPECT_EQ(MultiError::max_rounds_exceeded(4).display(), "max rounds exceeded: 4");
  EXPECT_EQ(MultiError::budget_exhausted("r").display(), "coordination budget exhausted: r");
  EXPECT_EQ(MultiError::concurrency_gate_aborted("s").display(), "concurrency gate aborted the run: s");
}

}  // namespace
}  // namespace gax_multi
