#include "gax_workflow/engine.hpp"
#include "gax_workflow/internal/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_home/env.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_workflow {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace engine_cases {

// Answers every agent with "{name}:{task}" and counts the calls.
class EchoRunner : public gax_multi::AgentRunner {
 public:
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string task) override {
    ++calls;
    // "slow" never answers within a test's lifetime: only a deadline ends it.
    if (spec.name == "slow") co_await gax_async::sleep_for(std::chrono::hours(1));
    gax_multi::AgentOutput o;
    o.name = spec.name;
    o.answer = spec.name + ":" + task;
    o.turns = 1;
    co_return o;
  }
  std::atomic<int> calls{0};
};

Value js(std::string_view text) { return *gax_json::from_str<Value>(text); }

std::string write(const std::string& key, const std::string& value_json) {
  return R"({"type":"state_write","parameters":{"key":")" + key + R"(","value":)" + value_json + "}}";
}
// An action that fails with the given key in its error text.
std::string failing(const std::string& key) {
  return R"({"type":"assertion","parameters":{"key":")" + key + R"(","expected":"never"}})";
}
std::string proposal(const std::string& id, const std::vector<std::string>& actions) {
  std::string out = R"({"type":"proposal","proposal":{"id":")" + id + R"(","actions":[)";
  for (std::size_t i = 0; i < actions.size(); ++i) out += (i ? "," : "") + actions[i];
  return out + "]}}";
}
std::string stage(const std::string& id, const std::string& step, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","step":)" + step + extra + "}";
}
std::string stage_ref(const std::string& id) {
  return R"(,"compensation":{"type":"stage_ref","stage_id":")" + id + R"("})";
}

struct Harness {
  std::shared_ptr<EchoRunner> runner = std::make_shared<EchoRunner>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  gax_multi::SharedInfra infra = gax_multi::SharedInfra::make(clock, gax_services::test_services({}).processes);
  // No home: the dedup folder is always given.
  std::shared_ptr<const gax_home::Env> env = std::make_shared<gax_home::MapEnv>();
  std::filesystem::path dir;
  WorkflowEngine engine;

  Harness()
      : dir(std::filesystem::temp_directory_path() / ("gax_wf_" + new_run_id())), engine(infra, runner, env, dir) {}
  ~Harness() { std::filesystem::remove_all(dir); }

  RunOutcome run(const std::string& wf_json, State state = {}) {
    auto wf = gax_json::from_str<Workflow>(wf_json);
    EXPECT_TRUE(wf) << wf.error().message();
    return gax_async::block_on(engine.run_with_state(*wf, std::move(state)));
  }
};

std::string workflow(const std::vector<std::string>& stages, const std::string& edges, const std::string& extra = "") {
  std::string out = R"({"id":"w","name":"W","start":"a","stages":[)";
  for (std::size_t i = 0; i < stages.size(); ++i) out += (i ? "," : "") + stages[i];
  return out + R"(],"edges":)" + edges + extra + "}";
}

// Tools for proposals: "echo" answers its parameters at once; "hang" marks
// `hung` and waits until cancelled.
class FakeTools : public gax_engine::executor::ToolExecutor {
 public:
  gax_async::Task<std::expected<Value, std::string>> execute(std::string tool, Value params) override {
    calls.fetch_add(1);
    if (tool == "hang") {
      hung.cancel();
      co_await gax_async::sleep_for(std::chrono::hours(1));
    }
    co_return params;
  }
  gax_async::CancellationToken hung;
  std::atomic<int> calls{0};
};

std::string tool_sink(const std::string& id, const std::string& tool) {
  return R"({"id":")" + id + R"(","actions":[{"type":"tool_call","tool":")" + tool +
         R"(","parameters":{"text":"{{payload}}"},"max_retries":0}]})";
}

std::vector<std::string> stage_ids(const WorkflowResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.stages) out.push_back(s.stage_id + (s.status == StageStatus::failed ? "!" : ""));
  return out;
}

TEST(DriveLoop, FollowsTheFirstEdgeWhoseConditionsHold) {
  struct Case {
    const char* name;
    std::string edges;
    std::vector<std::string> order;
  } cases[] = {
      {"no edges", "[]", {"a"}},
      {"unconditional first wins", R"([{"from":"a","to":"b"},{"from":"a","to":"c"}])", {"a", "b"}},
      {"condition false falls through",
       R"([{"from":"a","to":"b","conditions":[{"key":"x","operator":"eq","value":2}]},{"from":"a","to":"c"}])",
       {"a", "c"}},
      {"condition true",
       R"([{"from":"a","to":"b","conditions":[{"key":"x","operator":"eq","value":1}]},{"from":"a","to":"c"}])",
       {"a", "b"}},
      {"nothing holds completes",
       R"([{"from":"a","to":"b","conditions":[{"key":"x","operator":"gt","value":5}]}])",
       {"a"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.run(workflow(
        {stage("a", proposal("p", {write("x", "1")})), stage("b", proposal("p", {})), stage("c", proposal("p", {}))},
        c.edges));
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->status, WorkflowStatus::completed) << c.name;
    EXPECT_EQ(stage_ids(*r), c.order) << c.name;
  }
}

TEST(DriveLoop, ConditionOperators) {
  State s{{"n", Value(7)},   {"f", Value(1.0)},       {"str7", Value("7")},
          {"c", Value("c")}, {"nul", Value(nullptr)}, {"text", Value("hello world")}};
  struct Case {
    const char* key;
    const char* op;
    Value value;
    bool holds;
  } cases[] = {
      {"missing", "neq", Value(1), false}, {"str7", "gt", Value(5), false},  {"c", "gt", Value("b"), true},
      {"f", "eq", Value(1), false},        {"nul", "exists", Value(), true}, {"missing", "not_exists", Value(), true},
      {"n", "gte", Value(7), true},        {"n", "lt", Value(7.5), true},    {"text", "contains", Value("lo w"), true},
      {"n", "weird", Value(7), false},     {"n", "eq", Value(7), true},      {"n", "neq", Value(8), true},
  };
  for (const auto& c : cases) {
    gax_ir::Precondition p;
    p.key = c.key;
    p.op = c.op;
    p.value = c.value;
    EXPECT_EQ(check_conditions({p}, s), c.holds) << c.key << " " << c.op;
  }
  EXPECT_TRUE(check_conditions({}, s));
}

TEST(DriveLoop, StateBookkeepingAndGoal) {
  Harness h;
  auto r = h.run(workflow({stage("a", proposal("p", {write("goal", R"("hijack")"), write("k", R"({"v":1})")}))}, "[]",
                          R"(,"goal":"the goal")"),
                 State{{"goal", Value("caller")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_state.at("goal"), Value("the goal"));
  EXPECT_EQ(r->final_state.at("stage.a.succeeded"), Value(true));
  EXPECT_EQ(r->final_state.at("stage.a.answer"), Value(R"("written: k")"));
  EXPECT_EQ(gax_json::to_string(r->final_state.at("k")), R"({"v":1})");
  // Without a goal the caller's "goal" is dropped.
  Harness h2;
  auto r2 = h2.run(workflow({stage("a", proposal("p", {}))}, "[]"), State{{"goal", Value("caller")}});
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->final_state.contains("goal"));
}

TEST(DriveLoop, StateChangesOfAProposalBecomeUpdates) {
  gax_ir::ProposalResult pr;
  gax_ir::ActionResult first, second;
  first.status = second.status = gax_ir::ActionStatus::succeeded;
  first.state_changes["same"] = gax_ir::StateMutation::encode(gax_ir::StateMutation::set(Value(1)));
  first.state_changes["gone"] = gax_ir::StateMutation::encode(gax_ir::StateMutation::remove());
  first.state_changes["plain"] = Value(5);
  second.state_changes["same"] = js(R"(["set",2])");
  second.state_changes["arr_delete"] = js(R"(["delete"])");
  pr.results = {first, second};
  StepResult out;
  add_state_changes(pr, out);
  EXPECT_EQ(out.updates.at("same"), Value(2));
  EXPECT_EQ(out.updates.at("plain"), Value(5));
  EXPECT_FALSE(out.updates.contains("gone"));
  EXPECT_EQ(out.deletes, (std::vector<std::string>{"gone", "arr_delete"}));
}

TEST(Compensation, RunsNewestFirstAndDecidesTheStatus) {
  struct Case {
    const char* name;
    std::string undo_b;
    WorkflowStatus status;
    std::vector<std::string> comp_order;
  } cases[] = {
      {"all succeed", proposal("ub", {write("undone_b", "true")}), WorkflowStatus::compensated, {"b", "a"}},
      {"one fails", proposal("ub", {failing("undo")}), WorkflowStatus::partially_compensated, {"b", "a"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r =
        h.run(workflow({stage("a", proposal("p", {}), stage_ref("undo_a")),
                        stage("b", proposal("p", {}), stage_ref("undo_b")), stage("c", proposal("p", {failing("z")})),
                        stage("undo_a", proposal("ua", {write("undone_a", "true")})), stage("undo_b", c.undo_b)},
                       R"([{"from":"a","to":"b"},{"from":"b","to":"c"}])"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    std::vector<std::string> order;
    for (const auto& cr : r->compensations) order.push_back(cr.for_stage_id);
    EXPECT_EQ(order, c.comp_order) << c.name;
    EXPECT_EQ(stage_ids(*r), (std::vector<std::string>{"a", "b", "c!"})) << c.name;
    EXPECT_EQ(r->final_state.at("stage.c.succeeded"), Value(false));
    EXPECT_EQ(std::string(r->final_state.at("stage.c.error").as_string())
                  .rfind("stage 'proposal' failed: assertion failed: state['z']", 0),
              0u);
    EXPECT_FALSE(r->final_state.contains("undone_a")) << "compensation never changes the workflow state";
  }
}

// The caller hears when a failed run starts undoing its stages, before the
// first handler runs, and never for a run that completes.
TEST(Compensation, TheCallerIsToldBeforeTheHandlersRun) {
  Harness h;
  std::atomic<int> told{0};
  auto tools = std::make_shared<FakeTools>();
  h.engine.set_tools(tools, {"echo"});
  h.engine.set_on_compensation([&] {
    EXPECT_EQ(tools->calls.load(), 0) << "told after a handler ran";
    told.fetch_add(1);
  });
  auto ok = h.run(workflow({stage("a", proposal("p", {}))}, "[]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(told.load(), 0);
  const std::string undo = R"(,"compensation":{"type":"proposal","proposal":)" + tool_sink("u", "echo") + "}";
  auto r = h.run(workflow({stage("a", proposal("p", {}), undo), stage("b", proposal("p", {failing("z")}))},
                          R"([{"from":"a","to":"b"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::compensated);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(tools->calls.load(), 1);
}

TEST(Compensation, FirstStageFailureAndMissingHandlerStage) {
  Harness h;
  auto r = h.run(workflow({stage("a", proposal("p", {failing("z")}))}, "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::failed);
  EXPECT_TRUE(r->compensations.empty());
  auto r2 =
      h.run(workflow({stage("a", proposal("p", {}), stage_ref("ghost")), stage("b", proposal("p", {failing("z")}))},
                     R"([{"from":"a","to":"b"}])"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, WorkflowStatus::partially_compensated);
  ASSERT_EQ(r2->compensations.size(), 1u);
  EXPECT_EQ(r2->compensations[0].error, "stage not found: 'ghost'");
}

TEST(StructuralFaults, CompensateAndReturnThePartialResult) {
  struct Case {
    const char* name;
    std::string wf;
    std::vector<std::string> stages;
    std::string error;
  } cases[] = {
      {"cycle limit",
       workflow({stage("a", proposal("p", {}), stage_ref("u")), stage("b", proposal("p", {})),
                 stage("u", proposal("p", {}))},
                R"([{"from":"a","to":"b"},{"from":"b","to":"a"}])", R"(,"max_iterations":3)"),
       {"a", "b", "a"},
       "cycle limit reached after 3 iterations"},
      {"edge to no stage",
       workflow({stage("a", proposal("p", {}), stage_ref("u")), stage("u", proposal("p", {}))},
                R"([{"from":"a","to":"nowhere"}])"),
       {"a"},
       "stage not found: 'nowhere'"},
      {"gate without output key",
       workflow({stage("a", proposal("p", {}), stage_ref("u")),
                 stage("g", R"({"type":"approval","prompt":"p","output_key":"  "})"), stage("u", proposal("p", {}))},
                R"([{"from":"a","to":"g"}])"),
       {"a"},
       "stage 'g' failed: approval stage has empty output_key"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.run(c.wf);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->status, WorkflowStatus::compensated) << c.name;
    EXPECT_EQ(stage_ids(*r), c.stages) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
    EXPECT_FALSE(r->compensations.empty()) << c.name;
  }
  Harness h;
  auto zero = h.run(workflow({stage("a", proposal("p", {}))}, "[]", R"(,"max_iterations":0)"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->stages.empty());
  EXPECT_EQ(zero->error, "cycle limit reached after 0 iterations");
}

TEST(StructuralFaults, SetUpErrorsRunNothing) {
  Harness h;
  auto none = h.run(R"({"id":"w","name":"W","start":"a","stages":[],"edges":[]})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no start stage defined");
  std::string step = proposal("p", {});
  for (int i = 0; i < 32; ++i) step = R"({"type":"loop_until","max_iterations":1,"body":)" + step + "}";
  auto deep = h.run(workflow({stage("a", step)}, "[]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "stage 'a' failed: loop/foreach/sub-workflow nesting exceeds the limit of 32");
}

TEST(ApprovalPause, CheckpointsTheRun) {
  Harness h;
  auto r = h.run(
      workflow(
          {stage("a", proposal("p", {write("x", "1")})),
           stage(
               "g",
               R"({"type":"approval","prompt":"ship?","fields":[{"name":"ok","required":true}],"output_key":"goal"})")},
          R"([{"from":"a","to":"g"}])"),
      State{{"in", Value(1)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::paused);
  ASSERT_TRUE(r->paused.has_value());
  const auto& cp = **r->paused;
  EXPECT_EQ(cp.paused_stage_id, "g");
  EXPECT_EQ(cp.prompt, "ship?");
  EXPECT_EQ(cp.output_key, "goal");
  EXPECT_EQ(cp.iterations, 2u);
  EXPECT_EQ(cp.completed_stage_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(cp.run_id.size(), 32u);
  EXPECT_EQ(stage_ids(*r), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(r->final_state.contains("stage.g.succeeded"));
  // The checkpoint reads back as it was written.
  auto text = gax_json::to_string(cp);
  auto back = gax_json::from_str<PausedWorkflow>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(gax_json::to_value(*back), gax_json::to_value(cp));
}

// A stage's time is measured on the run's clock: it is up when the clock has moved by the
// stage's timeout while the stage runs.
TEST(StageTimeout, FailsTheStageAndCompensates) {
  Harness h;
  auto slow =
      R"({"type":"pattern","pattern":"pipeline","task":"t","agents":[{"name":"slow","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}]})";
  std::thread time_passes([&] {
    EXPECT_TRUE(gax_testing::eventually([&] { return h.clock->sleepers() > 0; }));
    h.clock->advance(std::chrono::milliseconds(50));
  });
  auto r = h.run(workflow({stage("a", proposal("p", {}), stage_ref("u")), stage("b", slow, R"(,"timeout_ms":50)"),
                           stage("u", proposal("p", {}))},
                          R"([{"from":"a","to":"b"}])"));
  time_passes.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::compensated);
  ASSERT_EQ(r->stages.size(), 2u);
  EXPECT_EQ(r->stages[1].error, "stage 'b' timed out after 50ms");
  EXPECT_EQ(r->final_state.at("stage.b.error"), Value("stage 'b' timed out after 50ms"));
}

// The deliver stage runs out of time while a later sink hangs: the stage fails
// with the timeout, keeps the results of the sinks already delivered and the
// run compensates. The stage's time is up exactly when the hanging sink has
// started (the test moves the clock then), so the order never depends on the machine.
TEST(StageTimeout, ADeliverStageKeepsTheSinksDeliveredBeforeItsTime) {
  Harness h;
  auto tools = std::make_shared<FakeTools>();
  h.engine.set_tools(tools, {"echo", "hang"});
  std::thread time_passes([&] {
    EXPECT_TRUE(gax_testing::eventually([&] { return tools->hung.cancelled() && h.clock->sleepers() > 0; }));
    h.clock->advance(std::chrono::milliseconds(60000));
  });
  const std::string deliver = R"({"type":"deliver","payload_key":"msg","sinks":[)" + tool_sink("first", "echo") + "," +
                              tool_sink("second", "hang") + "," + tool_sink("third", "echo") + "]}";
  auto r = h.run(workflow({stage("a", proposal("p", {write("msg", R"("hello")")}), stage_ref("u")),
                           stage("d", deliver, R"(,"timeout_ms":60000)"), stage("u", proposal("p", {}))},
                          R"([{"from":"a","to":"d"}])"));
  time_passes.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, WorkflowStatus::compensated);
  EXPECT_EQ(stage_ids(*r), (std::vector<std::string>{"a", "d!"}));
  EXPECT_EQ(r->stages[1].error, "stage 'd' timed out after 60000ms");
  const auto* out = std::get_if<DeliverOutput>(&r->stages[1].output);
  ASSERT_NE(out, nullptr) << gax_json::to_string(r->stages[1]);
  ASSERT_EQ(out->results.size(), 1u);
  EXPECT_EQ(out->results[0].sink_id, "first");
  EXPECT_TRUE(out->results[0].ok);
  ASSERT_TRUE(out->results[0].result);
  EXPECT_EQ(gax_json::to_string(*out->results[0].result->results.at(0).output), R"({"text":"hello"})");
  EXPECT_EQ(tools->calls.load(), 2);  // the third sink never started
  EXPECT_FALSE(r->final_state.contains("stage.d.delivered_count"));
}

TEST(StageTimeout, ABodyThatFinishesInTimeSucceeds) {
  Harness h;
  auto r = h.run(workflow({stage("a", proposal("p", {}), R"(,"timeout_ms":60000)")}, "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::completed);
}

TEST(Steps, LoopUntilRunsUntilItsConditionHolds) {
  Harness h;
  auto r = h.run(workflow(
      {stage(
          "a",
          R"({"type":"loop_until","max_iterations":5,"until":[{"key":"stage.a.iteration","operator":"gte","value":3}],"body":)" +
              proposal("p", {write("last", "\"v\"")}) + "}")},
      "[]"));
  ASSERT_TRUE(r);
  const auto& loop = std::get<LoopOutput>(r->stages[0].output);
  EXPECT_EQ(loop.iterations, 3u);
  EXPECT_TRUE(loop.satisfied);
  EXPECT_EQ(r->final_state.at("stage.a.iteration"), Value(3u));
  EXPECT_EQ(r->final_state.at("stage.a.answer"), Value(R"("written: last")"));

  auto r2 = h.run(
      workflow({stage("a", R"({"type":"loop_until","max_iterations":3,"body":)" + proposal("p", {}) + "}")}, "[]"));
  ASSERT_TRUE(r2);
  const auto& loop2 = std::get<LoopOutput>(r2->stages[0].output);
  EXPECT_EQ(loop2.iterations, 3u);
  EXPECT_FALSE(loop2.satisfied);
  EXPECT_EQ(r2->stages[0].status, StageStatus::succeeded);
}

TEST(Steps, ForEachFillsItemsAndKeepsIndexOrder) {
  Harness h;
  auto r = h.run(workflow({stage("a", R"({"type":"for_each","items_from":"xs","max_concurrent":3,"body":)" +
                                          proposal("p", {write("out", R"("{{item}}#{{index}}")")}) + "}")},
                          "[]"),
                 State{{"xs", js(R"(["a",{"x":true},null,"{{index}}"])")}});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->status, WorkflowStatus::completed);
  const auto& fe = std::get<ForEachOutput>(r->stages[0].output);
  EXPECT_EQ(fe.items, (std::vector<std::string>{"a", R"({"x":true})", "null", "{{index}}"}));
  EXPECT_EQ(r->final_state.at("foreach.a.count"), Value(4u));
  EXPECT_EQ(r->final_state.at("foreach.a.0.state.out"), Value("a#0"));
  EXPECT_EQ(r->final_state.at("foreach.a.1.state.out"), Value(R"({"x":true}#1)"));
  EXPECT_EQ(r->final_state.at("foreach.a.3.state.out"), Value("3#3"));
  EXPECT_FALSE(r->final_state.contains("out"));
  EXPECT_EQ(r->final_state.at("stage.a.answer"), Value("4 item(s) processed"));
}

TEST(Steps, TemplatedItemsNeverChangeWhatRuns) {
  // An item cannot turn an action into another kind or name another tool.
  auto step = gax_json::from_str<StageStep>(
      proposal("p", {R"({"type":"state_write","tool":"{{item}}","parameters":{"key":"{{item}}"}})"}));
  ASSERT_TRUE(step);
  auto filled = template_step(*step, "evil", 0);
  ASSERT_TRUE(filled);
  const auto& a = filled->get_if<ProposalStep>()->proposal.actions[0];
  EXPECT_EQ(a.tool, std::optional<std::string>("{{item}}"));
  EXPECT_EQ(a.parameters.at("key"), Value("evil"));
}

TEST(Steps, TemplatingFillsParametersWhateverTheirNames) {
  struct Case {
    const char* name;
    std::string step;
    std::function<void(const StageStep&)> check;
  } cases[] = {
      {"a tool call's parameters named type, tool and pattern",
       proposal(
           "p",
           {R"({"type":"tool_call","tool":"grep","parameters":{"pattern":"{{item}}","type":"{{item}}","tool":"{{index}}","deep":{"pattern":["{{item}}"]}}})"}),
       [](const StageStep& s) {
         const auto& a = s.get_if<ProposalStep>()->proposal.actions[0];
         EXPECT_EQ(a.tool, std::optional<std::string>("grep"));
         EXPECT_EQ(a.type, gax_ir::ActionType::tool_call);
         EXPECT_EQ(a.parameters.at("pattern"), Value("x*"));
         EXPECT_EQ(a.parameters.at("type"), Value("x*"));
         EXPECT_EQ(a.parameters.at("tool"), Value("2"));
         EXPECT_EQ(gax_json::to_string(a.parameters.at("deep")), R"({"pattern":["x*"]})");
       }},
      {"a pattern step keeps its pattern, its config is data",
       R"({"type":"pattern","pattern":"pipeline","task":"do {{item}}","agents":[],"config":{"pattern":"{{item}}","type":"{{item}}"}})",
       [](const StageStep& s) {
         const auto* p = s.get_if<PatternStep>();
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->pattern, PatternKind::pipeline);
         EXPECT_EQ(p->task, "do x*");
         EXPECT_EQ(p->config.at("pattern"), Value("x*"));
         EXPECT_EQ(p->config.at("type"), Value("x*"));
       }},
      {"a nested body keeps its kind and tool",
       R"({"type":"loop_until","max_iterations":1,"body":)" +
           proposal(
               "p",
               {R"({"type":"state_write","tool":"{{item}}","parameters":{"key":"k","value":{"type":"{{item}}"}}})"}) +
           "}",
       [](const StageStep& s) {
         const auto* l = s.get_if<LoopUntilStep>();
         ASSERT_NE(l, nullptr);
         const auto& a = l->body->get_if<ProposalStep>()->proposal.actions[0];
         EXPECT_EQ(a.type, gax_ir::ActionType::state_write);
         EXPECT_EQ(a.tool, std::optional<std::string>("{{item}}"));
         EXPECT_EQ(gax_json::to_string(a.parameters.at("value")), R"({"type":"x*"})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = gax_json::from_str<StageStep>(c.step);
    ASSERT_TRUE(step) << step.error().message();
    auto filled = template_step(*step, "x*", 2);
    ASSERT_TRUE(filled) << filled.error().display();
    c.check(*filled);
  }
  // A deliver sink's payload fills its parameters the same way.
  auto sink = gax_json::from_str<gax_ir::ActionProposal>(
      R"({"id":"s","actions":[{"type":"tool_call","tool":"send","parameters":{"type":"{{payload}}","tool":"{{payload}}"}}]})");
  ASSERT_TRUE(sink);
  auto filled = template_proposal_payload(*sink, "hi");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->actions[0].tool, std::optional<std::string>("send"));
  EXPECT_EQ(filled->actions[0].parameters.at("type"), Value("hi"));
  EXPECT_EQ(filled->actions[0].parameters.at("tool"), Value("hi"));
}

TEST(DriveLoop, ACycleKeepsTheResultsOfItsLatestStageRuns) {
  Harness h;
  const std::uint32_t runs = static_cast<std::uint32_t>(kKeptStageResults) + 300;
  auto r = h.run(workflow({stage("a", proposal("p", {write("n", "1")}))}, R"([{"from":"a","to":"a"}])",
                          R"(,"max_iterations":)" + std::to_string(runs)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, WorkflowStatus::failed);
  EXPECT_EQ(r->error, "cycle limit reached after " + std::to_string(runs) + " iterations");
  EXPECT_EQ(r->stages.size(), kKeptStageResults);
}

TEST(Steps, DeliverFansOutAndFailsOnlyWhenEverySinkFails) {
  auto sink = [](const std::string& id, bool ok) {
    return std::string(R"({"id":")") + id + R"(","actions":[)" +
           (ok ? write("sent_" + id, R"("{{payload}}")") : failing(id)) + "]}";
  };
  Harness h;
  auto r = h.run(workflow({stage("a", R"({"type":"deliver","payload_key":"msg","sinks":[)" + sink("s1", true) + "," +
                                          sink("s2", false) + "," + sink("s3", true) + "]}")},
                          "[]"),
                 State{{"msg", Value("hello")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::completed);
  EXPECT_EQ(r->final_state.at("stage.a.answer"), Value("delivered to 2/3 sink(s)"));
  EXPECT_EQ(r->final_state.at("stage.a.failed_count"), Value(1u));
  const auto& d = std::get<DeliverOutput>(r->stages[0].output);
  ASSERT_EQ(d.results.size(), 3u);
  EXPECT_FALSE(d.results[1].ok);

  auto all_fail = h.run(workflow(
      {stage("a", R"({"type":"deliver","sinks":[)" + sink("a", false) + "," + sink("b", false) + "]}")}, "[]"));
  ASSERT_TRUE(all_fail);
  EXPECT_EQ(all_fail->status, WorkflowStatus::failed);
  const std::string err = *all_fail->stages[0].error;
  EXPECT_EQ(err.rfind("stage 'a' failed: all 2 delivery sink(s) failed: a: assertion failed: state['a']", 0), 0u)
      << err;
  EXPECT_NE(err.find("; b: assertion failed: state['b']"), std::string::npos) << err;
  EXPECT_EQ(std::get<DeliverOutput>(all_fail->stages[0].output).results.size(), 2u);
}

TEST(Steps, SubWorkflowRunsAChildAndRefusesItsGate) {
  Harness h;
  auto child = R"({"id":"child","name":"Child","start":"x","stages":[)" + stage("x", proposal("p", {write("c", "1")})) +
               R"(],"edges":[]})";
  auto r = h.run(workflow({stage("a", R"({"type":"sub_workflow","workflow":)" + child + "}")}, "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::completed);
  EXPECT_FALSE(r->final_state.contains("c"));
  EXPECT_EQ(r->final_state.at("stage.a.answer"), Value(R"("written: c")"));
  auto gated = R"({"id":"child","name":"Child","start":"x","stages":[)" +
               stage("x", R"({"type":"approval","prompt":"p","output_key":"o"})") + R"(],"edges":[]})";
  auto r2 = h.run(workflow({stage("a", R"({"type":"sub_workflow","workflow":)" + gated + "}")}, "[]"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2->stages[0].error, "approval gates inside sub-workflows are not yet supported (stage 'child')");
}

TEST(Steps, PatternStepsRunThroughTheRunner) {
  auto agents =
      R"([{"name":"A","system_prompt":"","tools":[],"max_turns":1,"metadata":{}},{"name":"B","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}])";
  Harness h;
  auto r = h.run(workflow(
      {stage("a", std::string(R"({"type":"pattern","pattern":"pipeline","task":"do it","agents":)") + agents + "}")},
      "[]", R"(,"goal":"G")"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->status, WorkflowStatus::completed) << *r->stages[0].error;
  EXPECT_EQ(h.runner->calls.load(), 2);
  EXPECT_NE(
      std::get<PatternOutput>(r->stages[0].output).outputs[0].answer.find("Overall goal: G\n\nCurrent step: do it"),
      std::string::npos);
  struct Case {
    const char* pattern;
    const char* agents;
    const char* error;
  } cases[] = {
      {"map_reduce", "[]", "stage 'map_reduce' failed: requires at least 2 agents (mapper + reducer)"},
      {"tournament", agents, "stage 'tournament' failed: requires at least 3 agents (>=2 competitors + 1 judge)"},
      {"adversarial_review", "[]", "stage 'adversarial_review' failed: requires a reviewer agent (agents[0])"},
      {"supervisor", "[]", "stage 'supervisor' failed: requires at least 1 agent"},
  };
  for (const auto& c : cases) {
    auto f = h.run(workflow({stage("a", std::string(R"({"type":"pattern","pattern":")") + c.pattern +
                                            R"(","task":"t","agents":)" + c.agents + "}")},
                            "[]"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stages[0].error, c.error) << c.pattern;
  }
  // A review with nothing to review fails without running the reviewer.
  auto review = h.run(workflow(
      {stage("a",
             std::string(R"({"type":"pattern","pattern":"adversarial_review","task":"t","agents":)") + agents + "}")},
      "[]"));
  ASSERT_TRUE(review);
  EXPECT_EQ(review->final_state.at("stage.a.review_blockers"), Value(1u));
  EXPECT_EQ(review->final_state.at("stage.a.review_passed"), Value(false));
}

TEST(Dedup, PassesNewItemsOnceAcrossRuns) {
  Harness h;
  auto wf = workflow({stage("a", R"({"type":"dedup","items_from":"in","into":"new","store":"inbox"})")}, "[]");
  auto r1 = h.run(wf, State{{"in", js(R"(["A","B","A"])")}});
  ASSERT_TRUE(r1);
  EXPECT_EQ(gax_json::to_string(r1->final_state.at("new")), R"(["A","B"])");
  EXPECT_EQ(r1->final_state.at("stage.a.answer"), Value("2/3 item(s) new"));
  auto r2 = h.run(wf, State{{"in", js(R"(["B","C"])")}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(gax_json::to_string(r2->final_state.at("new")), R"(["C"])");
}

TEST(Dedup, ItemsOfAFailedRunAreOfferedAgain) {
  Harness h;
  auto wf = workflow({stage("a", R"({"type":"dedup","items_from":"in","into":"new","store":"s"})"),
                      stage("b", proposal("p", {failing("deliver")}))},
                     R"([{"from":"a","to":"b"}])");
  auto r1 = h.run(wf, State{{"in", js(R"(["A"])")}});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, WorkflowStatus::failed);
  auto r2 = h.run(wf, State{{"in", js(R"(["A"])")}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(gax_json::to_string(r2->final_state.at("new")), R"(["A"])");
}

TEST(Dedup, ItemsOfACompletedOrPausedRunAreSeenForGood) {
  Harness h;
  const std::string dedup = R"({"type":"dedup","items_from":"in","into":"new","store":"s"})";
  const std::string gate = R"({"type":"approval","prompt":"ok?","fields":[],"output_key":"ok"})";
  auto paused = h.run(workflow({stage("a", dedup), stage("g", gate)}, R"([{"from":"a","to":"g"}])"),
                      State{{"in", js(R"(["A","B"])")}});
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->status, WorkflowStatus::paused);
  auto done = h.run(workflow({stage("a", dedup)}, "[]"), State{{"in", js(R"(["C"])")}});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, WorkflowStatus::completed);
  auto store = DedupStore::open(h.dir, "s");
  ASSERT_TRUE(store);
  auto set = store->read();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->hashes.size(), 3u);
  EXPECT_TRUE(set->pending.empty());
}

// Cancels `stop` when the agent "slow" starts (it then hangs like EchoRunner's).
class StopOnSlowRunner : public EchoRunner {
 public:
  explicit StopOnSlowRunner(gax_async::CancellationToken stop) : stop_(std::move(stop)) {}
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string task) override {
    if (spec.name == "slow") stop_.cancel();
    co_return co_await EchoRunner::run(spec, std::move(task));
  }

 private:
  gax_async::CancellationToken stop_;
};

std::size_t seen_count(const std::filesystem::path& dir, const std::string& store) {
  auto s = DedupStore::open(dir, store);
  EXPECT_TRUE(s) << s.error();
  auto set = s->read();
  EXPECT_TRUE(set) << set.error();
  return set ? set->hashes.size() : 0;
}

// A seen item's window is measured on the run's clock: it is still seen just inside it and
// offered again once the clock has passed it.
TEST(Dedup, WindowRunsOnTheRunsClock) {
  Harness h;
  auto wf =
      workflow({stage("a", R"({"type":"dedup","items_from":"in","into":"new","store":"s","ttl_secs":60})")}, "[]");
  auto first = h.run(wf, State{{"in", js(R"(["A"])")}});
  ASSERT_TRUE(first);
  EXPECT_EQ(gax_json::to_string(first->final_state.at("new")), R"(["A"])");
  h.clock->advance(std::chrono::seconds(59));
  auto inside = h.run(wf, State{{"in", js(R"(["A"])")}});
  ASSERT_TRUE(inside);
  EXPECT_EQ(gax_json::to_string(inside->final_state.at("new")), "[]");
  h.clock->advance(std::chrono::seconds(2));
  auto after = h.run(wf, State{{"in", js(R"(["A"])")}});
  ASSERT_TRUE(after);
  EXPECT_EQ(gax_json::to_string(after->final_state.at("new")), R"(["A"])");
}

// Without a folder given, the seen-sets live under the home the engine's lookup names.
TEST(Dedup, DefaultFolderIsUnderTheHomeOfTheLookupHandedIn) {
  Harness h;
  std::filesystem::create_directories(h.dir / "home");
  auto env =
      std::make_shared<gax_home::MapEnv>(std::map<std::string, std::string>{{"GAX_HOME", (h.dir / "home").string()}});
  WorkflowEngine engine(h.infra, h.runner, env);
  auto wf = gax_json::from_str<Workflow>(
      workflow({stage("a", R"({"type":"dedup","items_from":"in","into":"new","store":"s"})")}, "[]"));
  ASSERT_TRUE(wf);
  auto r = gax_async::block_on(engine.run_with_state(*wf, State{{"in", js(R"(["A","B"])")}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, WorkflowStatus::completed);
  EXPECT_EQ(seen_count(std::filesystem::canonical(h.dir / "home") / "workflow-dedup", "s"), 2u);
}

// Advances the clock by 1.5 s while it answers.
class TakesTimeRunner : public EchoRunner {
 public:
  explicit TakesTimeRunner(std::shared_ptr<gax_testing::ManualClock> clock) : clock_(std::move(clock)) {}
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string task) override {
    clock_->advance(std::chrono::milliseconds(1500));
    co_return co_await EchoRunner::run(spec, std::move(task));
  }

 private:
  std::shared_ptr<gax_testing::ManualClock> clock_;
};

// Durations and the stamps of results and checkpoints come from the infrastructure's clock.
TEST(RunClock, DurationsAndStampsComeFromTheInfrastructuresClock) {
  Harness h;
  WorkflowEngine engine(h.infra, std::make_shared<TakesTimeRunner>(h.clock), h.env, h.dir);
  const std::string agent =
      R"({"type":"pattern","pattern":"pipeline","task":"t","agents":[{"name":"x","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}]})";
  const std::string gate = R"({"type":"approval","prompt":"ok?","fields":[],"output_key":"ok"})";
  auto done = gax_json::from_str<Workflow>(workflow({stage("a", agent)}, "[]"));
  ASSERT_TRUE(done);
  auto r = gax_async::block_on(engine.run_with_state(*done, {}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, WorkflowStatus::completed);
  EXPECT_EQ(r->duration_ms, 1500.0);
  EXPECT_EQ(r->stages.at(0).duration_ms, 1500.0);
  EXPECT_EQ(r->timestamp, h.clock->utc_now());

  auto gated =
      gax_json::from_str<Workflow>(workflow({stage("a", agent), stage("g", gate)}, R"([{"from":"a","to":"g"}])"));
  ASSERT_TRUE(gated);
  auto paused = gax_async::block_on(engine.run_with_state(*gated, {}));
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->status, WorkflowStatus::paused);
  ASSERT_TRUE(paused->paused);
  EXPECT_EQ((*paused->paused)->created_at, h.clock->utc_now());
  EXPECT_EQ((*paused->paused)->prior_duration_ms, 1500.0);
}

// A child workflow that writes `items_json` under "in", passes it through the
// dedup store "s", then runs `then` (edges given by `edges`).
std::string dedup_child(const std::string& items_json, const std::string& then, const std::string& edges) {
  return R"({"type":"sub_workflow","workflow":{"id":"c","name":"C","start":"seed","edges":)" + edges +
         R"(,"stages":[)" + stage("seed", proposal("p", {write("in", items_json), write("x", R"("good")")})) + "," +
         stage("d", R"({"type":"dedup","items_from":"in","into":"new","store":"s"})") + "," + then + "]}}";
}

// Items a step takes and then fails in that same step (a later iteration, a
// sibling item, an interrupt) are not kept as seen: the next run gets them.
TEST(Dedup, ItemsTakenInsideAStepThatFailsAreOfferedAgain) {
  const std::string check =
      stage("check", proposal("p", {R"({"type":"assertion","parameters":{"key":"x","expected":"{{item}}"}})"}));
  const std::string boom = stage("boom", proposal("p", {failing("boom")}));
  const std::string agent = stage(
      "work",
      R"({"type":"pattern","pattern":"pipeline","task":"t","agents":[{"name":"{{item}}","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}]})");
  struct Case {
    const char* name;
    std::string step;
    State state;
    bool interrupt;
    std::string error_part;
  } cases[] = {
      {"a sibling for-each item fails",
       R"({"type":"for_each","items_from":"xs","max_concurrent":1,"body":)" +
           dedup_child(R"(["{{item}}"])", check, R"([{"from":"seed","to":"d"},{"from":"d","to":"check"}])") + "}",
       State{{"xs", js(R"(["good","bad"])")}}, false, "sub-workflow failed"},
      {"a later loop iteration fails",
       R"({"type":"loop_until","max_iterations":2,"body":)" +
           dedup_child(
               R"(["A","B"])", boom,
               R"([{"from":"seed","to":"d"},{"from":"d","to":"boom","conditions":[{"key":"stage.d.unseen_count","operator":"eq","value":0}]}])") +
           "}",
       State{}, false, "sub-workflow failed"},
      {"the run is interrupted while a later item runs",
       R"({"type":"for_each","items_from":"xs","max_concurrent":1,"body":)" +
           dedup_child(R"(["{{item}}"])", agent, R"([{"from":"seed","to":"d"},{"from":"d","to":"work"}])") + "}",
       State{{"xs", js(R"(["fast","slow"])")}}, true, "interrupted"},
  };
  for (auto& c : cases) {
    Harness h;
    gax_async::CancellationToken stop;
    std::shared_ptr<gax_multi::AgentRunner> runner = h.runner;
    if (c.interrupt) runner = std::make_shared<StopOnSlowRunner>(stop);
    WorkflowEngine engine(h.infra, runner, h.env, h.dir);
    engine.set_stop_token(stop);
    auto wf = gax_json::from_str<Workflow>(workflow({stage("a", c.step)}, "[]"));
    ASSERT_TRUE(wf) << c.name << ": " << wf.error().message();
    auto r = gax_async::block_on(engine.run_with_state(*wf, c.state));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, WorkflowStatus::failed) << c.name;
    ASSERT_TRUE(r->stages.back().error) << c.name;
    EXPECT_NE(r->stages.back().error->find(c.error_part), std::string::npos)
        << c.name << ": " << *r->stages.back().error;
    EXPECT_EQ(seen_count(h.dir, "s"), 0u) << c.name;
  }
  // The same child, run to success, keeps its items.
  Harness h;
  auto ok = h.run(workflow({stage("a", dedup_child(R"(["A","B"])", check, R"([{"from":"seed","to":"d"}])"))}, "[]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, WorkflowStatus::completed);
  EXPECT_EQ(seen_count(h.dir, "s"), 2u);
}

TEST(Dedup, TooLargeTimeToLiveFailsCleanly) {
  Harness h;
  auto r = h.run(workflow(
      {stage("a", R"({"type":"dedup","items_from":"in","into":"new","store":"s","ttl_secs":18446744073709551615})")},
      "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, WorkflowStatus::failed);
  EXPECT_NE(r->stages[0].error->find("exceeds the largest window"), std::string::npos);
}

}  // namespace engine_cases
}  // namespace
}  // namespace gax_workflow

namespace gax_workflow {
namespace {
namespace engine_cases {

TEST(ApprovalResume, RefusesBadCheckpointsAndContinuesGoodOnes) {
  Harness h;
  auto paused = h.run(workflow({stage("a", R"({"type":"approval","prompt":"p","output_key":"goal"})"),
                                stage("n", proposal("p", {write("after", "1")}))},
                               R"([{"from":"a","to":"n"}])"));
  ASSERT_TRUE(paused);
  ASSERT_TRUE(paused->paused.has_value());
  const PausedWorkflow cp = **paused->paused;
  auto resume = [&](PausedWorkflow c, std::string_view answers) {
    return gax_async::block_on(h.engine.resume(std::move(c), js(answers).as_object()));
  };
  auto reserved = resume(cp, "{}");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().display(),
            "invalid resume: approval output_key 'goal' is reserved (it is the drift anchor)");
  PausedWorkflow missing = cp;
  missing.paused_stage_id = "zz";
  EXPECT_EQ(resume(missing, "{}").error().display(), "invalid resume: paused stage 'zz' not found in workflow");
  PausedWorkflow not_gate = cp;
  not_gate.paused_stage_id = "n";
  EXPECT_EQ(resume(not_gate, "{}").error().display(), "invalid resume: stage 'n' is not an approval gate");
  PausedWorkflow good = cp;
  std::get<ApprovalStep>(good.workflow.stages[0].step).output_key = "ans";
  auto done = resume(good, R"({"b":2,"a":1})");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->status, WorkflowStatus::completed);
  EXPECT_EQ(done->final_state.at("ans.a"), Value(1));
  EXPECT_EQ(done->final_state.at("stage.a.answer"), Value(R"({"a":1,"b":2})"));
  EXPECT_EQ(done->final_state.at("after"), Value(1));
  EXPECT_EQ(stage_ids(*done), (std::vector<std::string>{"a", "n"}));
}

TEST(ApprovalResume, ValidatesAnswers) {
  std::vector<ApprovalField> fields(2);
  fields[0].name = "pick";
  fields[0].field_type = "options";
  fields[0].options = {"x", "y"};
  fields[1].name = "why";
  fields[1].required = true;
  EXPECT_EQ(validate_approval_input(fields, js(R"({"pick":"z","why":"w"})").as_object()),
            std::optional<std::string>(R"(field 'pick' value "z" is not one of ["x", "y"])"));
  EXPECT_EQ(validate_approval_input(fields, js(R"({"pick":null,"why":null})").as_object()),
            std::optional<std::string>("required field 'why' is missing"));
  EXPECT_EQ(validate_approval_input(fields, js(R"({"why":0,"extra":1})").as_object()), std::nullopt);
}

}  // namespace engine_cases
}  // namespace
}  // namespace gax_workflow
