// The action runtime driven through its main paths and failures by a scripted host executor.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/system/system_error.hpp>

#include "gax_base/log.hpp"
#include "gax_engine/cache.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/admission.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/results.hpp"
#include "gax_engine/executor/internal/runtime_test_support.hpp"
#include "gax_engine/executor/internal/taint.hpp"
#include "gax_engine/executor/result_text.hpp"
#include "gax_engine/internal/capabilities.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_memory/trajectory.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_policy/policy.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_state/state_store.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_engine::executor {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace runtime_cases {

using namespace runtime_testing;
using gax_eventlog::EventKind;
using gax_ir::ActionStatus;
using gax_json::Value;

// Records every wait on a test clock that moves itself to each sleeper's deadline, so back-off
// waits pass at once and are seen in milliseconds.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(gax_testing::ManualClock& clock) : clock_(clock) {
    clock_.set_auto_advance(true, [this](gax_base::Clock::Duration d) {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    });
  }
  ~RecordingSleeper() { clock_.set_auto_advance(true); }  // the clock may outlive the recorder
  std::vector<std::int64_t> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  gax_testing::ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> waits_;
};

struct Harness {
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<Runtime> rt = Runtime::create(clock, ::gax_engine::testing::test_processes());
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>(*clock);
  Harness() { rt->with_executor(exec); }
};

std::string tool_action(std::string_view id, std::string_view tool, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","type":"tool_call","tool":"{}","parameters":{{}}{}}})", id, tool,
                     extra.empty() ? "" : std::string(",") + std::string(extra));
}

gax_ir::ActionProposal proposal_of(const std::vector<std::string>& actions, std::string_view id = "p1") {
  std::string joined;
  for (const auto& a : actions) {
    if (!joined.empty()) joined += ",";
    joined += a;
  }
  return proposal_from(fmt::format(R"({{"id":"{}","source":"test","actions":[{}]}})", id, joined));
}

// ----- Results and error classes -----------------------------------------------------------------

TEST(ResultRecords, ConstructorsAndErrorClasses) {
  auto c = canceled_result("a", "cancellation requested by caller", gax_base::Timestamp{});
  EXPECT_EQ(c.status, ActionStatus::skipped);
  EXPECT_EQ(c.error, "canceled: cancellation requested by caller");
  EXPECT_FALSE(rejected_result("a", std::nullopt, gax_base::Timestamp{}).error.has_value());

  gax_ir::Action tool;
  tool.tool = "t";
  gax_ir::Action no_tool;
  no_tool.type = gax_ir::ActionType::state_read;
  struct Case {
    const gax_ir::Action* action;
    std::string message;
    bool timed_out;
    std::string_view expected;
  } cases[] = {
      {&tool, "DENIED BY POLICY: no", false, "rejected_by_policy"},
      {&tool, "denied by policy no colon", false, "tool_error"},
      {&tool, "the callback timed out here", false, "timeout"},
      {&tool, "anything", true, "timeout"},
      {&tool, "State_Changes Keys Do Not Match", false, "validation"},
      {&no_tool, "nothing matches", false, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_error_class(*c.action, c.message, c.timed_out), c.expected) << c.message;

  auto d = action_outcome_data("policy", "m", false, std::nullopt);
  EXPECT_EQ(d.size(), 3u);
  EXPECT_FALSE(d.contains("attempt"));
}

TEST(RetryWait, DoublesSaturatesAndIsCapped) {
  EXPECT_EQ(retry_wait_ms(100, 1), 100u);
  EXPECT_EQ(retry_wait_ms(100, 3), 400u);
  EXPECT_EQ(retry_wait_ms(100, 20), kMaxRetryWaitMs);
  EXPECT_EQ(retry_wait_ms(std::numeric_limits<std::uint64_t>::max(), 4000000000u), kMaxRetryWaitMs);
}

// ----- Construction and registry -----------------------------------------------------------------

TEST(Registry, SchemasExecutorsAndSharedRuntimes) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  run(rt->register_tool("t"));
  run(rt->register_tool("t"));
  EXPECT_EQ(rt->tool_schemas->value.size(), 1u);
  EXPECT_EQ(rt->tool_schemas->value.at("t").source, gax_ir::ToolSourceKind::user_defined);

  gax_ir::ToolSchema bad = gax_ir::ToolSchema::with_name("limited");
  bad.rate_limit = gax_ir::ToolRateLimit{0, 1.0};
  auto refused = run(rt->register_tool_schema(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("limited"), std::string::npos);
  EXPECT_FALSE(rt->tool_schemas->value.contains("limited"));

  auto first = std::make_shared<FakeExecutor>();
  auto second = std::make_shared<FakeExecutor>();
  rt->with_executor(first).with_executor(second);
  EXPECT_EQ(rt->executor.value, second);

  auto other = Runtime::with_shared(rt->state, rt->log, rt->policies, rt->clock, rt->processes);
  EXPECT_TRUE(other->tool_schemas->value.empty());
  EXPECT_EQ(other->state, rt->state);

  gax_evolution::harness_evolution::HarnessConfig h;
  h.max_retries = kMaxActionRetries + 1;
  EXPECT_FALSE(run(rt->set_harness(h)).has_value());
}

TEST(Registry, ExecutorDefaultsRefuseStreaming) {
  FakeExecutor exec;
  auto r = run(exec.execute_stream("s", Value(nullptr), "a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "tool 's': this executor does not support streaming/long-running invocation");
}

// ----- Event sequences ---------------------------------------------------------------------------

struct SequenceCase {
  std::string name;
  std::vector<Reply> replies;
  std::string extra;                // extra action members
  std::vector<std::string> events;  // events of the action
  ActionStatus status;
};

TEST(EventSequences, PerScenario) {
  const std::vector<SequenceCase> cases = {
      {"success",
       {Reply::ok(Value(1))},
       "",
       {"action_validated", "action_executing", "action_succeeded"},
       ActionStatus::succeeded},
      {"retry then success",
       {Reply::fail("boom"), Reply::ok(Value(1))},
       R"("failure_behavior":"retry","max_retries":2)",
       {"action_validated", "action_executing", "action_failed", "action_retrying", "action_executing",
        "action_succeeded"},
       ActionStatus::succeeded},
      {"exhausted skip",
       {Reply::fail("boom")},
       R"("failure_behavior":"skip","max_retries":5)",
       {"action_validated", "action_executing", "action_failed", "action_skipped"},
       ActionStatus::skipped},
      {"terminal",
       {Reply::terminal("fatal")},
       R"("failure_behavior":"retry","max_retries":3)",
       {"action_validated", "action_executing", "action_failed"},
       ActionStatus::failed},
      {"throws",
       {Reply::throws("kaput")},
       "",
       {"action_validated", "action_executing", "action_failed"},
       ActionStatus::failed},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["t"] = c.replies;
    auto result = execute(h.rt, proposal_of({tool_action("a", "t", c.extra)}));
    ASSERT_EQ(result.results.size(), 1u) << c.name;
    EXPECT_EQ(result.results[0].status, c.status) << c.name;
    EXPECT_EQ(event_kinds(*h.rt, "a"), c.events) << c.name;
    auto all = event_kinds(*h.rt);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "proposal_received") << c.name;
  }
}

TEST(Outcomes, ResultsAreStampedAndTimedByTheRuntimesClock) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::sys_days{std::chrono::year{2031} / 7 / 4} + std::chrono::hours(23));
  auto rt = Runtime::create(clock, ::gax_engine::testing::test_processes());
  auto exec = std::make_shared<FakeExecutor>();
  // Each call takes a quarter of a second of the runtime's clock.
  exec->on_call = [&](const FakeExecutor::Call&) { clock->advance(std::chrono::milliseconds(250)); };
  exec->script["ok"] = {Reply::ok(Value(1))};
  exec->script["bad"] = {Reply::terminal("fatal")};
  rt->with_executor(exec);
  auto result = execute(rt, proposal_of({tool_action("a", "ok"), tool_action("b", "bad")}));
  ASSERT_EQ(result.results.size(), 2u);
  for (const auto& r : result.results) {
    ASSERT_TRUE(r.duration_ms) << r.action_id;
    EXPECT_DOUBLE_EQ(*r.duration_ms, 250.0) << r.action_id;
  }
  EXPECT_EQ(result.results[0].status, ActionStatus::succeeded);
  EXPECT_EQ(result.results[1].status, ActionStatus::failed);
  const auto start = std::chrono::time_point_cast<gax_base::TimestampDuration>(
      std::chrono::sys_days{std::chrono::year{2031} / 7 / 4} + std::chrono::hours(23));
  EXPECT_EQ(result.results[0].timestamp, start + std::chrono::milliseconds(250));
  EXPECT_EQ(result.results[1].timestamp, start + std::chrono::milliseconds(500));
}

// The details of action_executing and action_succeeded are exactly the members their helpers
// write (provenance, outcome signal, usage), whatever order they are put together in.
TEST(EventSequences, SucceededAndExecutingEventsCarryEveryMember) {
  struct Case {
    const char* name;
    std::string action;
    Value output;
  };
  const std::vector<Case> cases = {
      {"tool, array output, declared effects",
       R"({"id":"a","type":"tool_call","tool":"t","parameters":{"n":1},"expected_effects":{"k":2,"j":[1]}})",
       Value(gax_json::Array{1, 2, 3})},
      {"tool, object output", tool_action("a", "t"), Value(gax_json::Object{{"x", 1}})},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["t"] = {Reply::ok(c.output)};
    const auto p = proposal_of({c.action});
    auto result = execute(h.rt, p);
    ASSERT_EQ(result.results.size(), 1u) << c.name;
    ASSERT_EQ(result.results[0].status, ActionStatus::succeeded) << c.name;
    const gax_ir::Action& a = p.actions[0];
    const std::string digest = action_params_digest(a);

    auto succeeded = events_of(*h.rt, EventKind::action_succeeded);
    ASSERT_EQ(succeeded.size(), 1u) << c.name;
    const auto& got = succeeded[0].data;
    ASSERT_TRUE(got.contains("duration_ms")) << c.name;
    EventData want;
    want.emplace("attempt", Value(std::uint64_t{1}));
    want.emplace("attempted", Value(true));
    want.emplace("stage", Value("dispatch"));
    insert_tool_event_provenance(want, a, gax_ir::ToolSourceKind::user_defined);
    insert_action_outcome_signal(want, a, digest, std::nullopt);
    want.emplace("ok", Value(true));
    if (c.output.is_array()) want.emplace("result_count", Value(std::uint64_t{3}));
    gax_eventlog::apply_usage(want, gax_eventlog::EventUsage{.duration_ms = *succeeded[0].duration_ms(),
                                                             .tokens_in = std::nullopt,
                                                             .tokens_out = std::nullopt,
                                                             .cost_usd = std::nullopt});
    EXPECT_EQ(gax_json::write(gax_json::to_value(got)), gax_json::write(gax_json::to_value(want))) << c.name;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.first < y.first; }))
        << c.name;

    auto executing = events_of(*h.rt, EventKind::action_executing);
    ASSERT_EQ(executing.size(), 1u) << c.name;
    EventData want_exec;
    want_exec.emplace("attempt", Value(std::uint64_t{1}));
    insert_tool_event_provenance(want_exec, a, gax_ir::ToolSourceKind::user_defined);
    EXPECT_EQ(executing[0].data, want_exec) << c.name;
  }
}

TEST(EventSequences, SchemaThatIsNotAValidJsonSchemaRejectsTheAction) {
  Harness h;
  h.exec->script["t"] = {Reply::ok(Value(1))};
  auto schema = gax_ir::ToolSchema::with_name("t");
  schema.parameters = gax_json::from_str<gax_json::Value>(R"({"type":5,"required":"nope"})").value();
  ASSERT_TRUE(run(h.rt->register_tool_schema(schema)).has_value());
  auto r = h.rt->execute_blocking(proposal_of({tool_action("a", "t", R"("failure_behavior":"skip")")}));
  EXPECT_EQ(r.results[0].status, ActionStatus::rejected);
  EXPECT_TRUE(r.results[0].error.has_value());
  EXPECT_EQ(h.exec->calls_of("t"), 0u);
  EXPECT_EQ(event_kinds(*h.rt, "a"), std::vector<std::string>{"action_rejected"});
}

TEST(EventSequences, ThrowingToolBecomesARetryableFailure) {
  Harness h;
  h.exec->script["t"] = {Reply::throws("kaput"), Reply::ok(Value("fine"))};
  auto r = execute(h.rt, proposal_of({tool_action("a", "t", R"("failure_behavior":"retry","max_retries":1)")}));
  EXPECT_EQ(r.results[0].status, ActionStatus::succeeded);
  auto failed = events_of(*h.rt, EventKind::action_failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].data.at("error").as_string().find("kaput"), std::string::npos);
  EXPECT_EQ(r.cost.retries, 1u);
}

// ----- Retry timing ------------------------------------------------------------------------------

TEST(RetryTiming, BackoffWaitsFromHarnessAndCaps) {
  struct Case {
    std::optional<std::uint64_t> base;
    std::uint32_t max_retries;
    std::vector<std::int64_t> waits;
  } cases[] = {
      {std::nullopt, 3, {100, 200, 400}},
      {250, 3, {250, 500, 1000}},
      {0, 1, {100}},
      {40'000, 3, {40'000, 60'000, 60'000}},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.base) {
      gax_evolution::harness_evolution::HarnessConfig cfg;
      cfg.max_retries = 50;
      cfg.retry_backoff_ms = *c.base;
      ASSERT_TRUE(run(h.rt->set_harness(cfg)).has_value());
    }
    h.exec->script["t"] = {Reply::fail("no")};
    auto r =
        execute(h.rt, proposal_of({tool_action(
                          "a", "t", fmt::format(R"("failure_behavior":"retry","max_retries":{})", c.max_retries))}));
    EXPECT_EQ(h.sleeper->waits(), c.waits);
    EXPECT_EQ(h.exec->calls_of("t"), c.max_retries + 1u);
    EXPECT_EQ(r.cost.retries, c.max_retries);
    EXPECT_EQ(r.results[0].status, ActionStatus::failed);
  }
}

TEST(RetryTiming, HarnessCeilingAndRetryBound) {
  Harness h;
  gax_evolution::harness_evolution::HarnessConfig cfg;
  cfg.max_retries = 1;
  ASSERT_TRUE(run(h.rt->set_harness(cfg)).has_value());
  h.exec->script["t"] = {Reply::fail("no")};
  execute(h.rt, proposal_of({tool_action("a", "t", R"("failure_behavior":"retry","max_retries":5)")}));
  EXPECT_EQ(h.exec->calls_of("t"), 2u);

  // Beyond the bound the proposal is refused before anything runs.
  Harness big;
  big.exec->script["t"] = {Reply::fail("no")};
  auto r =
      execute(big.rt, proposal_of({tool_action("a", "t", R"("failure_behavior":"retry","max_retries":4294967294)")}));
  EXPECT_EQ(r.results[0].status, ActionStatus::rejected);
  EXPECT_EQ(big.exec->calls_of("t"), 0u);
  // Abort and skip make one attempt whatever max_retries says.
  Harness once;
  once.exec->script["t"] = {Reply::fail("no")};
  execute(once.rt, proposal_of({tool_action("a", "t", R"("failure_behavior":"skip","max_retries":4294967295)")}));
  EXPECT_EQ(once.exec->calls_of("t"), 1u);
}

TEST(RetryTiming, TimeoutFailsTheAttemptAndIsRetried) {
  Harness h;
  h.exec->script["t"] = {Reply::hang(), Reply::ok(Value(2))};
  auto r = execute(
      h.rt, proposal_of({tool_action("a", "t", R"("timeout_ms":50,"failure_behavior":"retry","max_retries":1)")}));
  EXPECT_EQ(r.results[0].status, ActionStatus::succeeded);
  auto failed = events_of(*h.rt, EventKind::action_failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].data.at("error").as_string(), "action timed out after 50ms");
  EXPECT_EQ(failed[0].data.at("error_class").as_string(), "timeout");
}

TEST(RetryTiming, AnAnswerAfterTheLimitIsDiscardedAndTheAttemptTimesOut) {
  struct Case {
    std::string name;
    Reply first;
    std::string extra;
    ActionStatus status;
    std::optional<Value> output;
  } cases[] = {
      // A tool that cannot be cut short answers after the limit: its late output is dropped and
      // the retry's answer stands.
      {"late output, then retried", Reply::late(Value("late")), R"("failure_behavior":"retry","max_retries":1)",
       ActionStatus::succeeded, Value("on time")},
      {"late output, no retry left", Reply::late(Value("late")), R"("failure_behavior":"retry","max_retries":0)",
       ActionStatus::failed, std::nullopt},
      // Its late state changes are not written either.
      {"late state changes", Reply::late(Value("late"), {{"k", Value(5)}}),
       R"("failure_behavior":"retry","max_retries":0,"expected_effects":{"k":1})", ActionStatus::failed, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["t"] = {c.first, Reply::ok(Value("on time"))};
    auto r = execute(h.rt, proposal_of({tool_action("a", "t", R"("timeout_ms":20,)" + c.extra)}));
    const auto& res = result_of(r, "a");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.output, c.output) << c.name;
    auto failed = events_of(*h.rt, EventKind::action_failed);
    ASSERT_FALSE(failed.empty()) << c.name;
    EXPECT_EQ(failed[0].data.at("error").as_string(), "action timed out after 20ms") << c.name;
    EXPECT_EQ(failed[0].data.at("error_class").as_string(), "timeout") << c.name;
    EXPECT_FALSE(h.rt->state->exists("k")) << c.name;
    EXPECT_TRUE(h.rt->result_cache->size() == 0) << c.name;
  }
}

// ----- Cancellation inside a run -----------------------------------------------------------------

TEST(Cancellation, NoNewToolCallStartsOnceTheTokenIsCanceled) {
  struct Case {
    std::string name;
    std::vector<std::string> actions;
    std::map<std::string, std::size_t> calls;  // expected calls per tool
    std::vector<std::string> canceled;         // actions whose result is a cancellation
  };
  const std::vector<Case> cases = {
      // The token is cancelled while the first attempt runs: no retry.
      {"before a retry",
       {tool_action("a", "stop", R"("failure_behavior":"retry","max_retries":3)")},
       {{"stop", 1}},
       {"a"}},
      // A sequential level (an abort action makes it one): the later actions of the level do not start.
      {"inside a sequential level",
       {tool_action("a", "stop", R"("failure_behavior":"skip")"), tool_action("b", "t"), tool_action("c", "t")},
       {{"stop", 1}, {"t", 0}},
       {"b", "c"}},
      // A concurrent level: the failing action does not retry, whatever its neighbour does.
      {"inside a concurrent level",
       {tool_action("a", "stop", R"("failure_behavior":"retry","max_retries":3)"),
        tool_action("b", "t", R"("failure_behavior":"retry","max_retries":0)")},
       {{"stop", 1}},
       {"a"}},
  };
  for (const auto& c : cases) {
    Harness h;
    gax_async::CancellationToken token;
    h.exec->script["stop"] = {Reply::fail("interrupted")};
    h.exec->script["t"] = {Reply::ok(Value(1))};
    h.exec->on_call = [token](const FakeExecutor::Call& call) {
      if (call.tool == "stop") token.cancel();
    };
    auto p = proposal_of(c.actions);
    for (const auto& a : p.actions) run(h.rt->register_tool(*a.tool));
    auto r = run(h.rt->execute_with_cancel(p, token));
    for (const auto& [tool, n] : c.calls) EXPECT_EQ(h.exec->calls_of(tool), n) << c.name << " " << tool;
    for (const auto& id : c.canceled) {
      EXPECT_EQ(result_of(r, id).error, "canceled: cancellation requested by caller") << c.name << " " << id;
    }
    EXPECT_TRUE(events_of(*h.rt, EventKind::action_retrying).empty()) << c.name;
    EXPECT_FALSE(events_of(*h.rt, EventKind::action_skipped).empty()) << c.name;
  }
}

TEST(Cancellation, ARetryWaitEndsWhenTheTokenIsCanceled) {
  Harness h;
  // The clock stands still: the retry wait ends only by the cancellation.
  h.clock->set_auto_advance(false);
  h.exec->script["t"] = {Reply::fail("no")};
  gax_async::CancellationToken token;
  auto p = proposal_of({tool_action("a", "t", R"("failure_behavior":"retry","max_retries":5)")});
  run(h.rt->register_tool("t"));
  const auto began = h.clock->monotonic_now();
  std::thread canceller([&] {
    EXPECT_TRUE(gax_testing::eventually([&] { return h.clock->sleepers() > 0; }));
    token.cancel();
  });
  auto r = run(h.rt->execute_with_cancel(p, token));
  canceller.join();
  EXPECT_EQ(h.clock->monotonic_now(), began);
  EXPECT_EQ(h.exec->calls_of("t"), 1u);
  EXPECT_EQ(result_of(r, "a").error, "canceled: cancellation requested by caller");
  EXPECT_EQ(r.cost.retries, 0u);
}

TEST(Cancellation, ACanceledRunIsNotReplanned) {
  Harness h;
  gax_async::CancellationToken token;
  h.exec->script["bad"] = {Reply::fail("no")};
  // The token is cancelled after the failing action ended, before the run classifies it.
  h.exec->on_call = [token](const FakeExecutor::Call&) { token.cancel(); };
  struct Planner : Replanner {
    std::atomic<int> asked{0};
    Task<std::expected<gax_ir::ActionProposal, std::string>> replan(ReplanContext) override {
      ++asked;
      co_return std::unexpected(std::string("unused"));
    }
  };
  auto planner = std::make_shared<Planner>();
  h.rt->with_replanner(planner);
  run(h.rt->set_replan_config(ReplanConfig{0, 3, false, false}));
  auto p = proposal_of({tool_action("a", "bad", R"("failure_behavior":"retry","max_retries":0)")});
  run(h.rt->register_tool("bad"));
  run(h.rt->execute_with_cancel(p, token));
  EXPECT_EQ(planner->asked.load(), 0);
  EXPECT_TRUE(events_of(*h.rt, EventKind::replan_attempted).empty());
}

// ----- Abort, skip and rollback ------------------------------------------------------------------

TEST(AbortRules, ConcurrentLevelWithoutAbortKeepsGoing) {
  Harness h;
  h.exec->script["bad"] = {Reply::fail("no")};
  h.exec->script["good"] = {Reply::ok(Value(1))};
  auto r = execute(h.rt, proposal_of({tool_action("a", "bad", R"("failure_behavior":"retry","max_retries":0)"),
                                      tool_action("b", "good", R"("failure_behavior":"retry","max_retries":0)")}));
  EXPECT_EQ(result_of(r, "a").status, ActionStatus::failed);
  EXPECT_EQ(result_of(r, "b").status, ActionStatus::succeeded);
  EXPECT_EQ(events_of(*h.rt, EventKind::state_committed).size(), 1u);
  EXPECT_TRUE(events_of(*h.rt, EventKind::state_rollback).empty());
}

TEST(AbortRules, AbortSkipsTheLevelAndLaterLevelsAndRollsBack) {
  Harness h;
  h.exec->script["bad"] = {Reply::fail("no")};
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":1},"failure_behavior":"skip"},
      {"id":"a","type":"tool_call","tool":"bad","parameters":{},"state_dependencies":["k"]},
      {"id":"b","type":"tool_call","tool":"bad","parameters":{"x":1},"state_dependencies":["k"],"failure_behavior":"skip"},
      {"id":"c","type":"state_read","parameters":{"key":"zz"},"state_dependencies":["k"],"expected_effects":{"out":1}},
      {"id":"d","type":"state_read","parameters":{"key":"out"},"state_dependencies":["out"]}]})");
  auto r = execute(h.rt, p);
  EXPECT_EQ(result_of(r, "a").status, ActionStatus::failed);
  EXPECT_EQ(result_of(r, "b").error, "skipped due to abort");
  EXPECT_EQ(result_of(r, "d").error, "skipped due to earlier abort");
  const auto& w = result_of(r, "w");
  EXPECT_EQ(w.status, ActionStatus::succeeded);
  EXPECT_TRUE(w.rolled_back);
  EXPECT_TRUE(w.state_changes.empty());
  EXPECT_FALSE(h.rt->state->get("k").has_value());
  EXPECT_EQ(events_of(*h.rt, EventKind::state_rollback).size(), 1u);
}

TEST(AbortRules, RejectedAbortActionAbortsWithoutReplanOnRejected) {
  Harness h;
  auto policy_guard = h.rt->policies->lock.write_blocking();
  h.rt->policies->value.add_rule("no-x", "", [](const gax_ir::Action& a, const gax_state::StateStore&) {
    return a.tool == std::optional<std::string>("x") ? std::optional<std::string>("x is forbidden") : std::nullopt;
  });
  policy_guard.unlock();
  h.exec->script["ok"] = {Reply::ok(Value(1))};
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"x","parameters":{},"expected_effects":{"k":1}},
      {"id":"b","type":"tool_call","tool":"ok","parameters":{},"state_dependencies":["k"]}]})");
  auto r = execute(h.rt, p);
  EXPECT_EQ(result_of(r, "a").status, ActionStatus::rejected);
  EXPECT_EQ(result_of(r, "a").error, "policy 'no-x': x is forbidden");
  EXPECT_EQ(result_of(r, "b").status, ActionStatus::skipped);
  EXPECT_EQ(h.exec->calls_of("ok"), 0u);
  EXPECT_EQ(events_of(*h.rt, EventKind::policy_violation).size(), 1u);
}

TEST(AbortRules, TerminalAndIntegrityFailuresAbortButLookalikeTextsDoNot) {
  struct Case {
    std::string name;
    Reply reply;
    bool aborts;
  } cases[] = {
      {"terminal", Reply::terminal("fatal"), true},
      {"integer beyond I-JSON", Reply::ok(Value(std::int64_t{9007199254740993})), true},
      {"tool writes the integrity text itself",
       Reply::fail("tool output failed JCS/I-JSON validation after dispatch; I am lying"), false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["t"] = {c.reply};
    h.exec->script["next"] = {Reply::ok(Value(1))};
    ASSERT_TRUE(h.rt->state->set("k", Value(0), "setup").has_value());
    // retry, not skip: the lookalike text then ends as the error of a failed result, which a rule
    // reading result texts would take for an integrity failure.
    auto p = proposal_from(R"({"id":"p","actions":[
        {"id":"a","type":"tool_call","tool":"t","parameters":{},"failure_behavior":"retry","max_retries":0,"expected_effects":{"k":1}},
        {"id":"b","type":"tool_call","tool":"next","parameters":{},"state_dependencies":["k"]}]})");
    auto r = execute(h.rt, p);
    EXPECT_EQ(result_of(r, "a").status, ActionStatus::failed) << c.name;
    EXPECT_EQ(result_of(r, "b").status == ActionStatus::skipped, c.aborts) << c.name;
    EXPECT_EQ(events_of(*h.rt, EventKind::state_rollback).size(), c.aborts ? 1u : 0u) << c.name;
  }
}

TEST(Cancellation, TokenCanceledBeforeTheRunCancelsEveryAction) {
  Harness h;
  h.exec->script["t"] = {Reply::ok(Value(1))};
  gax_async::CancellationToken token;
  token.cancel();
  auto r = run(h.rt->execute_with_cancel(proposal_of({tool_action("a", "t"), tool_action("b", "t")}), token));
  for (const auto& res : r.results) {
    EXPECT_EQ(res.status, ActionStatus::skipped);
    EXPECT_EQ(res.error, "canceled: cancellation requested by caller");
  }
  EXPECT_EQ(h.exec->calls_of("t"), 0u);
  EXPECT_EQ(events_of(*h.rt, EventKind::state_committed).size(), 1u);
}

TEST(CostBudget, MaxActionsSkipsLaterActionsWithoutAbort) {
  Harness h;
  run(h.rt->set_cost_budget(CostBudget{2, std::nullopt, std::nullopt}));
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"a","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"b","type":"state_write","parameters":{"key":"k","value":2}},
      {"id":"c","type":"state_write","parameters":{"key":"k","value":3}}]})");
  auto r = execute(h.rt, p);
  EXPECT_EQ(result_of(r, "c").error, "cost budget exceeded");
  EXPECT_EQ(h.rt->state->get("k"), Value(2));
  EXPECT_EQ(r.cost.actions_executed, 2u);
  EXPECT_EQ(r.cost.actions_skipped, 1u);
}

// ----- Dispatch ----------------------------------------------------------------------------------

TEST(Dispatch, StateOperationsAndAssertions) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":1.0}},
      {"id":"r","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"]},
      {"id":"x","type":"assertion","parameters":{"key":"k","expected":1},"state_dependencies":["k"],"failure_behavior":"skip"},
      {"id":"n","type":"state_read","parameters":{"key":5},"failure_behavior":"skip"}]})");
  auto r = execute(rt, p);
  EXPECT_EQ(result_of(r, "w").output, Value("written: k"));
  EXPECT_EQ(result_of(r, "r").output, Value(1.0));
  EXPECT_EQ(result_of(r, "x").error, "assertion failed: state['k'] = Number(1.0), expected Number(1)");
  EXPECT_EQ(result_of(r, "n").error, "state_read requires 'key' parameter");
}

// Both values of a failed assertion in the one debug notation of JSON values: members by key,
// floats with the exponent as the JSON writer spells it.
TEST(Dispatch, FailedAssertionShowsNestedValuesInDebugNotation) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":2}},
      {"id":"x","type":"assertion","state_dependencies":["k"],"failure_behavior":"skip",
       "parameters":{"key":"k","expected":{"b":[1.5e-7,"q\"",true],"a":null}}}]})");
  auto r = execute(rt, p);
  EXPECT_EQ(
      result_of(r, "x").error,
      R"(assertion failed: state['k'] = Number(2), expected Object {"a": Null, "b": Array [Number(1.5e-7), String("q\""), Bool(true)]})");
}

TEST(Dispatch, HostStateChangesAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    ValueMap changes;
    std::string effects;
    bool deny_b;
    std::optional<std::string> error_part;
  } cases[] = {
      {"matching keys", {{"a", Value(1)}, {"b", Value(2)}}, R"({"a":0,"b":0})", false, std::nullopt},
      {"mismatch", {{"a", Value(1)}, {"b", Value(2)}}, R"({"a":0})", false, "expected {\"a\"}, got {\"a\", \"b\"}"},
      {"capability denies one key",
       {{"a", Value(1)}, {"b", Value(2)}},
       R"({"a":0,"b":0})",
       true,
       "capability denied: state key 'b' not allowed"},
      {"change without canonical form",
       {{"a", Value(std::int64_t{9007199254740993})}},
       R"({"a":0})",
       false,
       "state_changes failed JCS/I-JSON validation"},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.deny_b) {
      auto caps = std::make_shared<capabilities::CapabilitySet>();
      caps->allowed_state_keys = {"a"};
      run(h.rt->set_capabilities(caps));
    }
    h.exec->script["t"] = {Reply::with_changes(Value("done"), c.changes)};
    // Retries allowed: a refusal that would only repeat must not run the tool again.
    auto r = execute(
        h.rt,
        proposal_from(fmt::format(
            R"({{"id":"p","actions":[{{"id":"x","type":"tool_call","tool":"t","parameters":{{}},"expected_effects":{},"failure_behavior":"retry","max_retries":3}}]}})",
            c.effects)));
    const auto& res = result_of(r, "x");
    EXPECT_EQ(h.exec->calls_of("t"), 1u) << c.name;
    if (!c.error_part) {
      EXPECT_EQ(res.status, ActionStatus::succeeded) << c.name;
      EXPECT_EQ(h.rt->state->get("b"), Value(2)) << c.name;
      EXPECT_EQ(res.state_changes.size(), 2u) << c.name;
    } else {
      EXPECT_EQ(res.status, ActionStatus::failed) << c.name;
      EXPECT_TRUE(res.terminal) << c.name;
      EXPECT_EQ(r.cost.retries, 0u) << c.name;
      ASSERT_TRUE(res.error) << c.name;
      EXPECT_NE(res.error->find(*c.error_part), std::string::npos) << *res.error;
      EXPECT_FALSE(h.rt->state->exists("a")) << c.name;
      EXPECT_FALSE(h.rt->state->exists("b")) << c.name;
    }
  }
}

TEST(Dispatch, UnknownToolsFallToBuiltInAgentTools) {
  Harness h;
  h.exec->script["t"] = {};  // answers "unknown tool"
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"c","type":"tool_call","tool":"calculate","parameters":{"expression":"2+3"}},
      {"id":"u","type":"tool_call","tool":"nope","parameters":{},"failure_behavior":"skip"}]})");
  auto r = execute(h.rt, p);
  EXPECT_EQ(result_of(r, "c").status, ActionStatus::succeeded);
  EXPECT_EQ(result_of(r, "u").error, "no handler for tool 'nope'");
}

TEST(Dispatch, TheHostGetsTheActionsParametersWithOrWithoutACachedAnswer) {
  // Two identical calls: without a lifetime both reach the host; with one the second is answered
  // from the cache. Either way the host sees the action's parameters, and the cached answer is
  // the one stored under them.
  for (const bool cached : {false, true}) {
    Harness h;
    if (cached) h.rt->result_cache->set_lifetime("t", 60);
    h.exec->script["t"] = {Reply::ok(Value("first")), Reply::ok(Value("second"))};
    const std::string params = R"({"b":[1,"x"],"a":{"z":null}})";
    auto p = proposal_from(fmt::format(R"({{"id":"p","actions":[
        {{"id":"a1","type":"tool_call","tool":"t","parameters":{0}}},
        {{"id":"a2","type":"tool_call","tool":"t","parameters":{0}}}]}})",
                                       params));
    auto r = execute(h.rt, p);
    const auto calls = h.exec->calls();
    ASSERT_EQ(calls.size(), cached ? 1u : 2u) << cached;
    for (const auto& c : calls) EXPECT_EQ(c.params, R"({"a":{"z":null},"b":[1,"x"]})") << cached;
    EXPECT_EQ(result_of(r, "a1").output, Value("first")) << cached;
    EXPECT_EQ(result_of(r, "a2").output, Value(cached ? "first" : "second")) << cached;
  }
}

TEST(OutputValidation, OnlyOutputsWithACanonicalFormSucceed) {
  // Integers at the I-JSON limits, floats, texts and member names of every kind, nested or not: the
  // verdict and the text are the canonical writer's.
  constexpr std::int64_t kMax = 9007199254740991;
  auto object_with = [](std::string key, Value v) {
    gax_json::Object o;
    o.emplace(key, std::move(v));
    return Value(std::move(o));
  };
  struct Case {
    std::string name;
    Value output;
    bool canonical;
  } cases[] = {
      {"largest safe integer", Value(kMax), true},
      {"smallest safe integer", Value(-kMax), true},
      {"largest safe unsigned", Value(std::uint64_t{kMax}), true},
      {"integer past the limit", Value(kMax + 1), false},
      {"negative integer past the limit", Value(-kMax - 1), false},
      {"unsigned past the limit", Value(std::numeric_limits<std::uint64_t>::max()), false},
      {"float", Value(1.5), true},
      {"not a number", Value(std::nan("")), false},
      {"infinity", Value(-std::numeric_limits<double>::infinity()), false},
      {"plain and escaped text", Value("a \"b\"\n\t"), true},
      {"non-ASCII text", Value("\xc3\xa9t\xc3\xa9"), true},
      {"text that is not UTF-8", Value("a\xff"), false},
      {"non-ASCII member name", object_with("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", Value(1)), true},
      {"member name that is not UTF-8", object_with("k\xc3", Value(1)), false},
      {"unsafe integer deep inside",
       Value(gax_json::Array{Value(1), object_with("k", Value(gax_json::Array{Value(kMax + 1)}))}), false},
      {"nested safe values",
       Value(gax_json::Array{Value(nullptr), Value(true), object_with("k", Value(gax_json::Array{}))}), true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["t"] = {Reply::ok(c.output)};
    auto r = execute(h.rt, proposal_of({tool_action("a", "t")}));
    const auto& res = result_of(r, "a");
    if (c.canonical) {
      EXPECT_EQ(res.status, ActionStatus::succeeded) << c.name << ": " << res.error.value_or("");
      continue;
    }
    auto canon = gax_proto::canonical::canonical_json(c.output);
    ASSERT_FALSE(canon.has_value()) << c.name;
    EXPECT_EQ(res.status, ActionStatus::failed) << c.name;
    EXPECT_EQ(res.error,
              "tool output failed JCS/I-JSON validation after dispatch; external effect may have occurred "
              "and was not undone: " +
                  canon.error().message())
        << c.name;
  }
}

// ----- Whole proposals ---------------------------------------------------------------------------

TEST(ProposalRun, DuplicateIdsAreRefusedBeforeAnythingRuns) {
  Harness h;
  h.exec->script["t"] = {Reply::ok(Value(1))};
  auto r = execute(h.rt, proposal_of({tool_action("a", "t"), tool_action("a", "t")}));
  ASSERT_EQ(r.results.size(), 2u);
  for (const auto& res : r.results) EXPECT_EQ(res.error, "duplicate action id 'a'");
  EXPECT_EQ(h.exec->calls_of("t"), 0u);
  ASSERT_EQ(r.replan_lineage.size(), 1u);
  EXPECT_EQ(r.replan_lineage[0].status, gax_ir::ProposalLineageStatus::rejected);
  EXPECT_EQ(event_kinds(*h.rt), std::vector<std::string>{"state_rollback"});
}

TEST(ProposalRun, ProposalOverTheCapabilityLimitIsRefusedWithItsJsonAndDigest) {
  Harness h;
  auto caps = std::make_shared<capabilities::CapabilitySet>();
  caps->max_proposal_actions = 1;
  run(h.rt->set_capabilities(caps));
  h.exec->script["t"] = {Reply::ok(Value(1))};
  const auto p = proposal_of({tool_action("a", "t"), tool_action("b", "t")});
  auto r = execute(h.rt, p);
  for (const auto& res : r.results) EXPECT_EQ(res.status, ActionStatus::rejected);
  EXPECT_EQ(h.exec->calls_of("t"), 0u);
  // The refusal carries the same proposal JSON and digest as the proposal_received before it.
  const auto received = events_of(*h.rt, EventKind::proposal_received);
  const auto rollback = events_of(*h.rt, EventKind::state_rollback);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(rollback.size(), 1u);
  EXPECT_EQ(received[0].data.at("proposal"), gax_json::to_value(p));
  EXPECT_EQ(rollback[0].data.at("proposal"), received[0].data.at("proposal"));
  EXPECT_EQ(rollback[0].data.at("proposal_digest"), received[0].data.at("proposal_digest"));
  EXPECT_EQ(rollback[0].data.at("stage").as_string(), "proposal_rejection");
}

TEST(ProposalRun, EmptyProposalRunsAndCommits) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto r = execute(rt, proposal_of({}));
  EXPECT_TRUE(r.results.empty());
  ASSERT_EQ(r.replan_lineage.size(), 1u);
  EXPECT_EQ(r.replan_lineage[0].status, gax_ir::ProposalLineageStatus::accepted);
  EXPECT_EQ(r.accepted_proposal_preimages.size(), 1u);
  EXPECT_EQ(events_of(*rt, EventKind::state_committed).size(), 1u);
}

TEST(ProposalRun, RunsOverOneStoreTakeTurns) {
  auto first = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto second = Runtime::with_shared(first->state, first->log, first->policies, first->clock, first->processes);
  struct Gate : ToolExecutor {
    gax_async::Event release;
    std::atomic<bool> entered{false};
    Task<std::expected<Value, std::string>> execute(std::string tool, Value params) override {
      (void)tool;
      (void)params;
      entered = true;
      co_await release.wait();
      co_return Value(1);
    }
  };
  auto gate = std::make_shared<Gate>();
  first->with_executor(gate);
  std::thread t([&] { execute(first, proposal_of({tool_action("a", "t")}, "one")); });
  ASSERT_TRUE(gax_testing::eventually([&] { return gate->entered.load(); }));
  std::atomic<bool> second_started{false};
  std::thread u([&] {
    second_started = true;
    second->execute_blocking(proposal_of({}, "two"));
  });
  ASSERT_TRUE(gax_testing::eventually([&] { return second_started.load(); }));
  gate->release.set();
  t.join();
  u.join();
  auto guard = first->log->lock.lock_blocking();
  bool seen_two = false;
  for (const auto& e : first->log->value.events()) {
    if (e.proposal_id == "two") seen_two = true;
    if (seen_two) {
      EXPECT_NE(e.proposal_id, "one") << "a later run interleaved with an earlier one";
    }
  }
  EXPECT_TRUE(seen_two);
}

TEST(ProposalRun, ParametersWithoutCanonicalFormAreRefusedAtTheDigest) {
  Harness h;
  auto p = proposal_from(
      R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t","parameters":{"n":9007199254740993}}]})");
  auto r = execute(h.rt, p);
  EXPECT_EQ(r.results[0].status, ActionStatus::rejected);
  EXPECT_EQ(h.exec->calls_of("t"), 0u);
  ASSERT_EQ(r.replan_lineage.size(), 1u);
  EXPECT_FALSE(r.replan_lineage[0].proposal_digest.has_value());
  auto rollback = events_of(*h.rt, EventKind::state_rollback);
  ASSERT_EQ(rollback.size(), 1u);
  EXPECT_FALSE(rollback[0].data.contains("proposal_digest"));
  EXPECT_EQ(rollback[0].data.at("stage").as_string(), "proposal_rejection");
}

class FixedGate : public AdmissionGate {
 public:
  FixedGate(std::string name, GateOutcome outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  std::string name() const override { return name_; }
  Task<GateOutcome> evaluate(const gax_ir::ActionProposal& proposal, const AdmissionSnapshot& snapshot) override {
    (void)proposal;
    (void)snapshot;
    co_return outcome_;
  }

 private:
  std::string name_;
  GateOutcome outcome_;
};

TEST(ProposalRun, AdmissionRefusalsAndApprovals) {
  using gax_policy::permission::ApprovalDecision;
  struct Case {
    std::string name;
    GateOutcome outcome;
    std::optional<ApprovalDecision> ledger;  // decision recorded for fingerprint "f"
    std::string error_a;                     // empty: the proposal runs
    std::string error_b;
  } cases[] = {
      {"reject naming a", GateOutcome{GateOutcome::Reject{"too risky", {"a"}}}, std::nullopt, "too risky (gate: g)",
       "proposal blocked by admission gate: g"},
      {"reject naming nobody", GateOutcome{GateOutcome::Reject{"too risky", {}}}, std::nullopt, "too risky (gate: g)",
       "too risky (gate: g)"},
      {"approval missing", GateOutcome{GateOutcome::NeedsApproval{"f", "needs eyes", {}}}, std::nullopt,
       "requires human approval (gate: g; needs eyes); approve fingerprint 'f' then re-run",
       "requires human approval (gate: g; needs eyes); approve fingerprint 'f' then re-run"},
      {"approval refused", GateOutcome{GateOutcome::NeedsApproval{"f", "needs eyes", {}}}, ApprovalDecision::rejected,
       "rejected by operator (gate: g; fingerprint: f)", "rejected by operator (gate: g; fingerprint: f)"},
      {"approved", GateOutcome{GateOutcome::NeedsApproval{"f", "needs eyes", {}}}, ApprovalDecision::approved, "", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["t"] = {Reply::ok(Value(1))};
    run(h.rt->add_admission_gate(std::make_shared<FixedGate>("g", c.outcome)));
    if (c.ledger) {
      auto ledger = std::make_shared<gax_policy::permission::ApprovalLedger>();
      ASSERT_TRUE(ledger->record_decision("f", gax_policy::permission::PermissionTier::read_only, *c.ledger, "op", "",
                                          std::nullopt, gax_testing::ManualClock().utc_now()));
      run(h.rt->set_approvals(ledger));
    }
    auto r = execute(h.rt, proposal_of({tool_action("a", "t"), tool_action("b", "t")}));
    if (c.error_a.empty()) {
      EXPECT_EQ(h.exec->calls_of("t"), 2u) << c.name;
      EXPECT_EQ(events_of(*h.rt, EventKind::approval_recorded).size(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(h.exec->calls_of("t"), 0u) << c.name;
    EXPECT_EQ(result_of(r, "a").error, c.error_a) << c.name;
    EXPECT_EQ(result_of(r, "b").error, c.error_b) << c.name;
    EXPECT_EQ(r.replan_lineage.at(0).rejection_reason, c.error_a) << c.name;
  }
}

TEST(ProposalRun, StrictTransactionConflictRefusesTheProposal) {
  Harness h;
  h.exec->script["t"] = {Reply::ok(Value(1))};
  ASSERT_TRUE(h.rt->state->set("k", Value(1), "setup").has_value());
  run(h.rt->set_strict_transactions(true));
  auto r = execute(h.rt, proposal_from(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"t","parameters":{},"assumptions":[{"key":"k","expected_value":2}]}]})"));
  EXPECT_EQ(result_of(r, "a").error,
            "transactional conflict with current shared state (strict mode); see TransactionConflict events for "
            "details and resolution");
  EXPECT_FALSE(events_of(*h.rt, EventKind::transaction_conflict).empty());
  EXPECT_EQ(h.exec->calls_of("t"), 0u);
}

// ----- Replanning --------------------------------------------------------------------------------

class ScriptedReplanner : public Replanner {
 public:
  std::vector<std::expected<gax_ir::ActionProposal, std::string>> replies;
  std::vector<ReplanContext> contexts;
  Task<std::expected<gax_ir::ActionProposal, std::string>> replan(ReplanContext ctx) override {
    contexts.push_back(ctx);
    auto i = std::min(contexts.size() - 1, replies.size() - 1);
    co_return replies[i];
  }
};

TEST(Replanning, GenerationsAndLineage) {
  struct Case {
    std::string name;
    std::uint32_t max_replans;
    std::vector<std::expected<gax_ir::ActionProposal, std::string>> replies;
    std::vector<gax_ir::ProposalLineageStatus> lineage;
    std::size_t requests;
    std::size_t preimages;
    std::string last_event;
  };
  using S = gax_ir::ProposalLineageStatus;
  const auto failing = proposal_of({tool_action("a", "bad", R"("failure_behavior":"retry","max_retries":0)")}, "r");
  const auto fixed = proposal_of({tool_action("a", "good")}, "r2");
  const auto duplicate = proposal_of({tool_action("a", "good"), tool_action("a", "good")}, "r3");
  const std::vector<Case> cases = {
      {"always failing", 2, {failing}, {S::accepted, S::accepted, S::accepted}, 2, 3, "replan_exhausted"},
      {"fixed on first", 2, {fixed}, {S::accepted, S::accepted}, 1, 2, "state_committed"},
      {"replanner error", 2, {std::unexpected(std::string("no idea"))}, {S::accepted}, 1, 1, "replan_exhausted"},
      {"rejected then fixed", 3, {duplicate, fixed}, {S::accepted, S::rejected, S::accepted}, 2, 2, "state_committed"},
      {"disabled", 0, {fixed}, {S::accepted}, 0, 1, "state_committed"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["bad"] = {Reply::fail("no")};
    h.exec->script["good"] = {Reply::ok(Value(1))};
    run(h.rt->register_tool("good"));
    auto planner = std::make_shared<ScriptedReplanner>();
    planner->replies = c.replies;
    h.rt->with_replanner(planner);
    run(h.rt->set_replan_config(ReplanConfig{0, c.max_replans, true, false}));
    auto r =
        execute(h.rt, proposal_of({tool_action("a", "bad", R"("failure_behavior":"retry","max_retries":0)")}, "orig"));
    std::vector<S> statuses;
    for (const auto& e : r.replan_lineage) statuses.push_back(e.status);
    EXPECT_EQ(statuses, c.lineage) << c.name;
    EXPECT_EQ(planner->contexts.size(), c.requests) << c.name;
    EXPECT_EQ(r.accepted_proposal_preimages.size(), c.preimages) << c.name;
    EXPECT_EQ(r.original_proposal_id, "orig") << c.name;
    EXPECT_EQ(event_kinds(*h.rt).back(), c.last_event) << c.name;
    // The result text that reuses the final proposal's bytes is the codec's, byte for byte.
    std::string text;
    append_result_json(text, r);
    EXPECT_EQ(text, gax_json::to_string(r)) << c.name;
    for (std::size_t i = 0; i < r.replan_lineage.size(); ++i) {
      if (r.replan_lineage[i].status == S::accepted) {
        EXPECT_TRUE(r.replan_lineage[i].proposal_digest) << c.name;
      }
    }
    if (!planner->contexts.empty()) {
      EXPECT_EQ(planner->contexts[0].attempt, 1u);
      ASSERT_EQ(planner->contexts[0].failed_actions.size(), 1u);
      EXPECT_EQ(planner->contexts[0].failed_actions[0].error, "no");
    }
  }
}

TEST(Replanning, RollbackDurabilityInDoubtStopsReplanningButLookalikeTextsDoNot) {
  struct Case {
    std::string name;
    int fail_creates;
    int fail_dir_syncs;
    std::string tool_error;
    bool replans;
  } cases[] = {
      {"journal rewrite fails", 1, 0, "no", false},
      {"directory sync fails", 0, 1, "no", false},
      {"tool writes the durability text itself", 0, 0,
       "durable state rollback failed before publication; in-memory state and idempotency entries were preserved",
       true},
  };
  for (const auto& c : cases) {
    gax_testing::TempDir dir;
    auto env = gax_testing::FaultFileEnv::make();
    auto store = gax_state::StateStore::open_with_journal(dir / "state.jsonl", env, gax_testing::ManualClock::make());
    ASSERT_TRUE(store.has_value()) << c.name;
    auto clock = gax_testing::ManualClock::make();
    auto rt = Runtime::with_shared(*store, std::make_shared<MutexLocked<gax_eventlog::EventLog>>(clock),
                                   std::make_shared<RwLocked<gax_policy::PolicyEngine>>(), clock,
                                   ::gax_engine::testing::test_processes());
    auto exec = std::make_shared<FakeExecutor>();
    exec->script["bad"] = {Reply::fail(c.tool_error)};
    rt->with_executor(exec);
    auto planner = std::make_shared<ScriptedReplanner>();
    planner->replies = {proposal_of({tool_action("z", "bad")}, "again")};
    rt->with_replanner(planner);
    run(rt->set_replan_config(ReplanConfig{0, 1, false, false}));
    env->fail_creates(c.fail_creates);
    env->fail_directory_syncs(c.fail_dir_syncs);
    auto r = execute(rt, proposal_from(R"({"id":"p","actions":[
        {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
        {"id":"a","type":"tool_call","tool":"bad","parameters":{},"state_dependencies":["k"]}]})"));
    EXPECT_EQ(!planner->contexts.empty(), c.replans) << c.name;
    EXPECT_EQ(events_of(*rt, EventKind::replan_attempted).empty(), !c.replans) << c.name;
    if (!c.replans) {
      const auto& err = result_of(r, "a").error;
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err->find("rollback"), std::string::npos) << *err;
    }
  }
}

TEST(Replanning, DuplicateIdsReasonAndEventText) {
  Harness h;
  h.exec->script["bad"] = {Reply::fail("no")};
  auto planner = std::make_shared<ScriptedReplanner>();
  planner->replies = {proposal_of({tool_action("x", "bad"), tool_action("x", "bad")}, "dup")};
  h.rt->with_replanner(planner);
  run(h.rt->set_replan_config(ReplanConfig{0, 1, true, false}));
  auto r = execute(h.rt, proposal_of({tool_action("a", "bad")}));
  ASSERT_EQ(r.replan_lineage.size(), 2u);
  EXPECT_EQ(r.replan_lineage[1].rejection_reason, "duplicate action id 'x'");
  auto rejected = events_of(*h.rt, EventKind::replan_rejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].data.at("errors").as_string(), "invalid proposal: duplicate action id 'x'");
}

// A gate that asks for approval of every plan but the original "orig".
class ReplansNeedApproval : public AdmissionGate {
 public:
  std::string name() const override { return "g"; }
  Task<GateOutcome> evaluate(const gax_ir::ActionProposal& proposal, const AdmissionSnapshot&) override {
    if (proposal.id == "orig") co_return GateOutcome{GateOutcome::Allow{}};
    co_return GateOutcome{GateOutcome::NeedsApproval{"f", "needs eyes", {}}};
  }
};

TEST(Replanning, ReplanProposalsPassTheOriginalsChecksWithTheirOwnTexts) {
  using gax_policy::permission::ApprovalDecision;
  struct Case {
    std::string name;
    std::string replan_id;
    std::optional<std::string> authenticated;
    std::optional<ApprovalDecision> ledger;
    std::string rejection;  // empty: accepted
  } cases[] = {
      {"keeps the authenticated id", "orig2", std::string("orig"), ApprovalDecision::approved,
       "replan proposal id `orig2` does not retain authenticated proposal id `orig`"},
      {"escalation without a decision", "r", std::nullopt, std::nullopt,
       "admission gate blocked replan (gate: g; needs eyes)"},
      {"escalation refused", "r", std::nullopt, ApprovalDecision::rejected,
       "admission gate blocked replan (gate: g; needs eyes)"},
      // Approved: accepted, and unlike the original's approvals it records no approval event.
      {"escalation approved", "r", std::nullopt, ApprovalDecision::approved, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.exec->script["bad"] = {Reply::fail("no")};
    h.exec->script["good"] = {Reply::ok(Value(1))};
    run(h.rt->register_tool("bad"));
    run(h.rt->register_tool("good"));
    run(h.rt->add_admission_gate(std::make_shared<ReplansNeedApproval>()));
    if (c.ledger) {
      auto ledger = std::make_shared<gax_policy::permission::ApprovalLedger>();
      ASSERT_TRUE(ledger->record_decision("f", gax_policy::permission::PermissionTier::read_only, *c.ledger, "op", "",
                                          std::nullopt, gax_testing::ManualClock().utc_now()));
      run(h.rt->set_approvals(ledger));
    }
    auto planner = std::make_shared<ScriptedReplanner>();
    planner->replies = {proposal_of({tool_action("a", "good")}, c.replan_id)};
    h.rt->with_replanner(planner);
    run(h.rt->set_replan_config(ReplanConfig{0, 1, false, false}));
    auto body = [](std::shared_ptr<Runtime> rt, gax_ir::ActionProposal p,
                   std::optional<std::string> authenticated) -> Task<gax_ir::ProposalResult> {
      auto guard = co_await rt->state->lock_proposal_execution();
      gax_async::CancellationToken token;
      co_return co_await rt->run_proposal(p, std::nullopt, authenticated, std::nullopt, token);
    };
    auto r =
        run(body(h.rt, proposal_of({tool_action("a", "bad", R"("failure_behavior":"retry","max_retries":0)")}, "orig"),
                 c.authenticated));
    ASSERT_EQ(r.replan_lineage.size(), 2u) << c.name;
    EXPECT_TRUE(events_of(*h.rt, EventKind::approval_recorded).empty()) << c.name;
    if (c.rejection.empty()) {
      EXPECT_EQ(r.replan_lineage[1].status, gax_ir::ProposalLineageStatus::accepted) << c.name;
      EXPECT_EQ(h.exec->calls_of("good"), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(r.replan_lineage[1].rejection_reason, c.rejection) << c.name;
    auto rejected = events_of(*h.rt, EventKind::replan_rejected);
    ASSERT_EQ(rejected.size(), 1u) << c.name;
    EXPECT_EQ(rejected[0].data.at("errors").as_string(), c.rejection) << c.name;
    EXPECT_EQ(h.exec->calls_of("good"), 0u) << c.name;
  }
}

// ----- Policy sessions ---------------------------------------------------------------------------

TEST(PolicySessions, UnknownSessionAndViolationOrder) {
  auto rule = [](std::string text) {
    return [text](const gax_ir::Action&, const gax_state::StateStore&) { return std::optional<std::string>(text); };
  };
  struct Case {
    std::string name;
    bool open_session;
    std::string error;
  } cases[] = {
      {"unknown session", false,
       "unknown session id 's1' — open one via Runtime::open_session before executing under a session"},
      {"default then session", true, "policy 'base': from default; policy 'extra': from session"},
  };
  for (const auto& c : cases) {
    Harness h;
    {
      auto g = h.rt->policies->lock.write_blocking();
      h.rt->policies->value.add_rule("base", "", rule("from default"));
    }
    if (c.open_session) {
      auto engine = run(h.rt->open_session("s1"));
      auto g = engine->lock.write_blocking();
      engine->value.add_rule("extra", "", rule("from session"));
    }
    h.exec->script["t"] = {Reply::ok(Value(1))};
    auto p = proposal_of({tool_action("a", "t", R"("failure_behavior":"skip")")});
    run(h.rt->register_tool("t"));
    auto body = [](std::shared_ptr<Runtime> rt, gax_ir::ActionProposal p) -> Task<gax_ir::ProposalResult> {
      auto guard = co_await rt->state->lock_proposal_execution();
      gax_async::CancellationToken token;
      std::optional<std::string> session = std::string("s1");
      co_return co_await rt->run_proposal(p, session, std::nullopt, std::nullopt, token);
    };
    auto r = run(body(h.rt, p));
    EXPECT_EQ(r.results[0].status, ActionStatus::rejected) << c.name;
    EXPECT_EQ(r.results[0].error, c.error) << c.name;
    EXPECT_EQ(events_of(*h.rt, EventKind::policy_violation).size(), 1u) << c.name;
    EXPECT_EQ(h.exec->calls_of("t"), 0u) << c.name;
  }
}

// ----- Trajectories ------------------------------------------------------------------------------

TEST(Trajectories, OutcomeOfRunsWithRejectedFailedOrCanceledActions) {
  struct Case {
    std::string name;
    std::string action;
    bool cancel;
    std::string outcome;
  } cases[] = {
      {"all succeeded", tool_action("a", "ok"), false, "success"},
      // A rejection is no failure for replanning, but the run did not succeed.
      {"rejected by policy", tool_action("a", "x", R"("failure_behavior":"skip")"), false, "failed"},
      {"failed", tool_action("a", "bad", R"("failure_behavior":"retry","max_retries":0)"), false, "failed"},
      {"canceled", tool_action("a", "ok"), true, "failed"},
  };
  for (const auto& c : cases) {
    gax_testing::TempDir dir;
    Harness h;
    h.rt->with_trajectories(std::make_shared<gax_memory::trajectory::TrajectoryStore>(dir.path()));
    {
      auto g = h.rt->policies->lock.write_blocking();
      h.rt->policies->value.add_rule("no-x", "", [](const gax_ir::Action& a, const gax_state::StateStore&) {
        return a.tool == std::optional<std::string>("x") ? std::optional<std::string>("no") : std::nullopt;
      });
    }
    h.exec->script["ok"] = {Reply::ok(Value(1))};
    h.exec->script["bad"] = {Reply::fail("no")};
    auto p = proposal_of({c.action});
    for (const auto& a : p.actions) run(h.rt->register_tool(*a.tool));
    gax_async::CancellationToken token;
    if (c.cancel) token.cancel();
    run(h.rt->execute_with_cancel(p, token));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      text += gax_testing::read_file(entry.path());
    auto line = gax_json::from_str<gax_json::Value>(text.substr(0, text.find('\n')));
    ASSERT_TRUE(line.has_value()) << c.name << ": " << text;
    EXPECT_EQ(line->at("outcome").as_string(), c.outcome) << c.name;
  }
}

// The trajectory's trace holds the state each action found before it ran (an empty object for
// an action whose keys were unset), for a concurrent level and a sequential action alike. A
// runtime without a trajectory store keeps none of it.
TEST(Trajectories, TraceHoldsTheStateEachActionFoundOnlyWhenKept) {
  const auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"a","type":"state_write","parameters":{"key":"k","value":1},"failure_behavior":"skip"},
      {"id":"b","type":"state_write","parameters":{"key":"j","value":2},"failure_behavior":"skip"},
      {"id":"c","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"]}]})");
  {
    gax_testing::TempDir dir;
    Harness h;
    h.rt->with_trajectories(std::make_shared<gax_memory::trajectory::TrajectoryStore>(dir.path()));
    ASSERT_TRUE(h.rt->state->set("k", Value(0), "setup").has_value());
    auto r = execute(h.rt, p);
    ASSERT_TRUE(r.all_succeeded());
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      text += gax_testing::read_file(entry.path());
    auto line = gax_json::from_str<gax_json::Value>(text.substr(0, text.find('\n')));
    ASSERT_TRUE(line.has_value()) << text;
    const auto& events = line->at("events").as_array();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(gax_json::to_string(events[0].at("state_before")), R"({"k":0})");
    EXPECT_EQ(gax_json::to_string(events[1].at("state_before")), "{}");
    EXPECT_EQ(gax_json::to_string(events[2].at("state_before")), R"({"k":1})");
  }
  Harness h;
  ASSERT_TRUE(h.rt->state->set("k", Value(0), "setup").has_value());
  auto out = run(h.rt->run_levels(p, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(out.result.all_succeeded());
  EXPECT_TRUE(out.state_before.empty());
}

// ----- Idempotency -------------------------------------------------------------------------------

TEST(Idempotency, RepeatedIdempotentActionIsAnsweredFromTheMap) {
  Harness h;
  h.exec->script["t"] = {Reply::ok(Value("first")), Reply::ok(Value("second"))};
  auto p = proposal_from(R"({"id":"p","actions":[
      {"id":"a","type":"tool_call","tool":"t","parameters":{"q":1},"idempotent":true},
      {"id":"b","type":"tool_call","tool":"t","parameters":{"q":1},"idempotent":true,"state_dependencies":["k"]}]})");
  ASSERT_TRUE(h.rt->state->set("k", Value(0), "setup").has_value());
  // b waits on a through k only when a writes k; make it a later level by a declared effect.
  p.actions[0].expected_effects.emplace("k", Value(1));
  auto r = execute(h.rt, p);
  EXPECT_EQ(h.exec->calls_of("t"), 1u);
  const auto& b = result_of(r, "b");
  EXPECT_EQ(b.status, ActionStatus::succeeded);
  EXPECT_EQ(b.output, Value("first"));
  EXPECT_EQ(b.duration_ms, 0.0);
  auto dedup = events_of(*h.rt, EventKind::action_deduplicated);
  ASSERT_EQ(dedup.size(), 1u);
  EXPECT_EQ(dedup[0].data.at("cached_action_id").as_string(), "a");
}

// ----- Diagnostics -------------------------------------------------------------------------------

// Captures the records of the runtime's log target at a given level while alive.
class CapturedLog {
 public:
  explicit CapturedLog(spdlog::level::level_enum level)
      : logger_(gax_base::logger(gax_base::log_target::engine_executor)),
        old_level_(logger_->level()),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~CapturedLog() {
    logger_->sinks().pop_back();
    logger_->set_level(old_level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(Diagnostics, InfoSpansAndTheCompletionRecordOnlyWhenInfoIsOn) {
  const auto p = proposal_from(R"({"id":"p 1\n","actions":[
      {"id":"a","type":"tool_call","tool":"t","parameters":{}},
      {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"r","type":"tool_call","tool":"denied","parameters":{},"failure_behavior":"skip"}]})");
  auto policy = [](Harness& h) {
    auto g = h.rt->policies->lock.write_blocking();
    h.rt->policies->value.add_rule("no", "", [](const gax_ir::Action& a, const gax_state::StateStore&) {
      return a.tool == std::optional<std::string>("denied") ? std::optional<std::string>("no") : std::nullopt;
    });
  };
  std::string on;
  gax_ir::ProposalResult with_info;
  std::vector<std::string> kinds_on;
  {
    Harness h;
    policy(h);
    h.exec->script["t"] = {Reply::ok(Value(1))};
    CapturedLog log(spdlog::level::info);
    with_info = execute(h.rt, p);
    on = log.text();
    kinds_on = event_kinds(*h.rt);
  }
  // The proposal's id is text from outside: escaped, it cannot break the record apart.
  const std::string span = "proposal.execute{proposal_id=p\\x201\\x0a action_count=3}";
  EXPECT_NE(on.find("info " + span +
                    ":action.process{action_id=a action_type=ToolCall tool=t}: action completed "
                    "status=Succeeded duration_ms="),
            std::string::npos)
      << on;
  EXPECT_NE(on.find(span + ":action.process{action_id=w action_type=StateWrite tool=none}: action completed"),
            std::string::npos)
      << on;
  // A rejected action writes no completion record.
  EXPECT_EQ(on.find("action_id=r"), std::string::npos) << on;
  EXPECT_NE(on.find("info " + span + ": proposal finished elapsed_ms="), std::string::npos) << on;

  Harness h;
  policy(h);
  h.exec->script["t"] = {Reply::ok(Value(1))};
  CapturedLog log(spdlog::level::warn);
  auto without = execute(h.rt, p);
  EXPECT_EQ(log.text(), "");
  ASSERT_EQ(without.results.size(), with_info.results.size());
  for (std::size_t i = 0; i < without.results.size(); ++i) {
    EXPECT_EQ(without.results[i].status, with_info.results[i].status);
    EXPECT_EQ(without.results[i].output, with_info.results[i].output);
  }
  EXPECT_EQ(event_kinds(*h.rt), kinds_on);
}

// ----- Where a concurrent level runs ----------------------------------------------------------------

// Notes the thread of every call; says whether its calls belong on the driving thread.
class ThreadNotingExecutor : public FakeExecutor {
 public:
  explicit ThreadNotingExecutor(bool on_caller) : on_caller_(on_caller) {}
  bool calls_on_caller_thread() const override { return on_caller_; }
  Task<std::expected<ToolExecution, gax_ir::ToolFailure>> execute_classified(std::string tool, Value params,
                                                                             ToolCallContext ctx) override {
    {
      std::lock_guard lock(threads_mutex);
      threads.push_back(std::this_thread::get_id());
    }
    co_return co_await FakeExecutor::execute_classified(std::move(tool), std::move(params), std::move(ctx));
  }
  std::mutex threads_mutex;
  std::vector<std::thread::id> threads;

 private:
  bool on_caller_;
};

TEST(ConcurrentLevel, StaysOnTheDrivingThreadOnlyWhenTheHostsCallsRunThere) {
  for (const bool on_caller : {true, false}) {
    auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
    auto exec = std::make_shared<ThreadNotingExecutor>(on_caller);
    exec->script["t"] = {Reply::ok(Value(1))};
    rt->with_executor(exec);
    std::vector<std::string> actions;
    for (int i = 0; i < 8; ++i)
      actions.push_back(tool_action(fmt::format("a{}", i), "t", R"("failure_behavior":"skip")"));
    // execute_blocking drives the run on this thread.
    auto r = execute(rt, proposal_of(actions));
    ASSERT_EQ(r.results.size(), 8u);
    for (const auto& res : r.results) EXPECT_EQ(res.status, ActionStatus::succeeded) << on_caller;
    ASSERT_EQ(exec->threads.size(), 8u);
    for (const auto& id : exec->threads) {
      if (on_caller) {
        EXPECT_EQ(id, std::this_thread::get_id());
      } else {
        EXPECT_NE(id, std::this_thread::get_id());  // the level's pipelines went to the workers
      }
    }
  }
}

// Each call stays under way until `together` calls have been under way at the same time (or a
// bounded wait ran out: then it fails) and a few steps more, and notes the most that ever were.
class GatheringExecutor : public ToolExecutor {
 public:
  explicit GatheringExecutor(std::size_t together) : together_(together) {}
  Task<std::expected<Value, std::string>> execute(std::string tool, Value params) override {
    (void)params;
    co_return std::unexpected("unknown tool: " + tool);
  }
  Task<std::expected<ToolExecution, gax_ir::ToolFailure>> execute_classified(std::string tool, Value params,
                                                                             ToolCallContext ctx) override {
    (void)tool;
    (void)params;
    (void)ctx;
    const std::size_t now = open.fetch_add(1) + 1;
    std::size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (now >= together_) gathered = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gathered.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        open.fetch_sub(1);
        co_return std::unexpected(gax_ir::ToolFailure{"the calls never gathered", false});
      }
      co_await gax_async::sleep_for(std::chrono::nanoseconds(0));  // lets every other call run a step
    }
    // Still under way for a few steps of the others: calls that start meanwhile overlap it.
    for (int i = 0; i < 16; ++i) co_await gax_async::sleep_for(std::chrono::nanoseconds(0));
    open.fetch_sub(1);
    co_return ToolExecution::output_only(Value(1));
  }
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> most{0};
  std::atomic<bool> gathered{false};

 private:
  std::size_t together_;
};

// A level no wider than the lanes starts every action before any ends (its tools may wait on
// each other); a wider one keeps exactly that many under way, and still runs every action, with
// the results in proposal order.
TEST(ConcurrentLevel, KeepsAtMostTheLanesUnderWayAndStartsANarrowLevelTogether) {
  struct Case {
    std::size_t width;
    std::size_t together;
  } cases[] = {
      {64, 64}, {kConcurrentLevelLanes, kConcurrentLevelLanes}, {kConcurrentLevelLanes + 300, kConcurrentLevelLanes}};
  for (const auto& c : cases) {
    auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
    auto exec = std::make_shared<GatheringExecutor>(c.together);
    rt->with_executor(exec);
    std::vector<std::string> actions;
    for (std::size_t i = 0; i < c.width; ++i) {
      actions.push_back(tool_action(fmt::format("a{}", i), "t", R"("failure_behavior":"skip")"));
    }
    auto r = execute(rt, proposal_of(actions));
    ASSERT_EQ(r.results.size(), c.width) << c.width;
    for (std::size_t i = 0; i < c.width; ++i) {
      EXPECT_EQ(r.results[i].action_id, fmt::format("a{}", i));
      EXPECT_EQ(r.results[i].status, ActionStatus::succeeded) << c.width << " " << r.results[i].action_id;
    }
    EXPECT_EQ(r.cost.actions_executed, c.width);
    EXPECT_EQ(exec->most.load(), c.together) << c.width;
  }
}

// Results come back in proposal order, also when a later level holds an earlier action: a0 and
// a2 form the first level, a1 (which reads what a0 writes) the second.
TEST(ConcurrentLevel, ResultsComeBackInProposalOrderAcrossLevels) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto exec = std::make_shared<FakeExecutor>();
  exec->script["t"] = {Reply::ok(Value(1))};
  rt->with_executor(exec);
  (void)rt->state->set("k", Value(true), "setup");
  auto r =
      execute(rt, proposal_of({tool_action("a0", "t", R"("failure_behavior":"skip","expected_effects":{"k":true})"),
                               tool_action("a1", "t", R"("failure_behavior":"skip","state_dependencies":["k"])"),
                               tool_action("a2", "t", R"("failure_behavior":"skip")")}));
  const auto calls = exec->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back().action_id, "a1");  // the second level ran last
  ASSERT_EQ(r.results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.results[i].action_id, fmt::format("a{}", i));
    EXPECT_EQ(r.results[i].status, ActionStatus::succeeded);
  }
}

// ----- Taint -------------------------------------------------------------------------------------

TEST(Taint, SourcesTaintAndCleanWritesClear) {
  TaintLedger ledger({"web"});
  std::optional<std::string> t1 = "t1";
  run(ledger.record_result(std::string("web"), {"k"}, {}, t1));
  EXPECT_TRUE(run(ledger.is_tainted(t1, "k")));
  EXPECT_FALSE(run(ledger.is_tainted(std::nullopt, "k")));
  run(ledger.record_result(std::string("calc"), {"j"}, {"k"}, t1));
  EXPECT_TRUE(run(ledger.is_tainted(t1, "j")));
  run(ledger.record_result(std::string("calc"), {"k"}, {"clean"}, t1));
  EXPECT_FALSE(run(ledger.is_tainted(t1, "k")));
}

}  // namespace runtime_cases
}  // namespace
}  // namespace gax_engine::executor
