#include "gax_engine/executor/internal/rollback.hpp"
#include "gax_engine/executor/internal/learning.hpp"
#include "gax_engine/executor/internal/trajectory.hpp"

#include <gtest/gtest.h>

#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_policy/policy.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_engine::executor {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace rollback_cases {

using gax_eventlog::EventKind;
using gax_ir::ActionResult;
using gax_ir::ActionStatus;
using gax_json::Value;
using Outcome = gax_memory::trajectory::TrajectoryOutcome;

gax_ir::Action act(std::string id, bool idempotent = false, std::optional<std::string> tool = "t") {
  gax_ir::Action a;
  a.id = std::move(id);
  a.type = gax_ir::ActionType::tool_call;
  a.tool = std::move(tool);
  a.idempotent = idempotent;
  a.parameters = {{"p", Value(a.id)}};
  return a;
}

ActionResult res(std::string id, ActionStatus status, gax_ir::ValueMap changes = {},
                 std::optional<std::string> error = std::nullopt) {
  ActionResult r;
  r.action_id = std::move(id);
  r.status = status;
  r.state_changes = std::move(changes);
  r.error = std::move(error);
  r.duration_ms = 2.0;
  return r;
}

Value set_of(Value v) { return gax_ir::StateMutation::encode(gax_ir::StateMutation::set(std::move(v))); }

std::vector<EventKind> kinds(const Runtime& rt) {
  std::vector<EventKind> out;
  for (const auto& e : rt.log->value.events()) out.push_back(e.kind);
  return out;
}

const gax_eventlog::Event& last_of(const Runtime& rt, EventKind k) {
  const auto& ev = rt.log->value.events();
  for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
    if (it->kind == k) return *it;
  }
  throw std::runtime_error("no such event");
}

gax_ir::ActionProposal proposal(std::vector<gax_ir::Action> actions) {
  gax_ir::ActionProposal p;
  p.id = "p1";
  p.source = "src";
  p.actions = std::move(actions);
  return p;
}

RollbackDurability finish(Runtime& rt, const gax_ir::ActionProposal& p, std::vector<ActionResult>& results,
                          const gax_state::StateMap& snapshot, std::size_t count, bool aborted,
                          const std::optional<RuntimeScope>& scope = std::nullopt) {
  const std::string digest = "d1";
  return gax_async::block_on(finish_levels(rt, LevelsEnd{p, results, snapshot, count, aborted, scope, digest}));
}

TEST(RecordRollbackDurabilityError, GoesToTheFirstResultThatDidNotSucceed) {
  std::vector<ActionResult> results = {res("a", ActionStatus::succeeded), res("b", ActionStatus::failed, {}, "boom"),
                                       res("c", ActionStatus::failed)};
  EXPECT_EQ(record_rollback_durability_error(results, "ctx", "io"), "ctx: io");
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[1].error, "boom; ctx: io");
  EXPECT_FALSE(results[2].error);
  std::vector<ActionResult> skipped_first = {res("a", ActionStatus::skipped)};
  record_rollback_durability_error(skipped_first, "ctx", "io");
  EXPECT_EQ(skipped_first[0].error, "ctx: io");
  std::vector<ActionResult> all_ok = {res("a", ActionStatus::succeeded)};
  record_rollback_durability_error(all_ok, "ctx", "io");
  EXPECT_FALSE(all_ok[0].error);
}

TEST(FinishLevels, CommitRecordsTheChangeSetInActionIdOrder) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  const auto p = proposal({act("b"), act("a"), act("c")});
  std::vector<ActionResult> results = {res("b", ActionStatus::succeeded, {{"k2", set_of(2)}}),
                                       res("a", ActionStatus::succeeded, {{"k1", set_of(1)}}),
                                       res("c", ActionStatus::failed, {{"k3", set_of(3)}})};
  EXPECT_EQ(finish(*rt, p, results, {}, 0, false), RollbackDurability::not_rolled_back);
  ASSERT_EQ(kinds(*rt), std::vector<EventKind>{EventKind::state_committed});
  const auto& e = last_of(*rt, EventKind::state_committed);
  EXPECT_FALSE(e.action_id);
  EXPECT_EQ(e.proposal_id, "p1");
  EXPECT_EQ(gax_json::write(e.data.at("affected_actions")), R"(["a","b"])");
  EXPECT_EQ(gax_json::write(e.data.at("committed_changes")),
            R"({"a":{"k1":{"op":"set","value":1}},"b":{"k2":{"op":"set","value":2}}})");
  EXPECT_EQ(e.data.at("changes_semantics"), Value("committed_provisional_state_mutations"));
  EXPECT_EQ(e.data.at("proposal_digest"), Value("d1"));
  EXPECT_EQ(e.data.at("attempted"), Value(true));
  EXPECT_EQ(e.data.at("stage"), Value("proposal_commit"));
  EXPECT_FALSE(results[0].rolled_back);

  auto quiet = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  std::vector<ActionResult> none;
  finish(*quiet, proposal({}), none, {}, 0, false);
  const auto& q = last_of(*quiet, EventKind::state_committed);
  EXPECT_EQ(gax_json::write(q.data.at("affected_actions")), "[]");
  EXPECT_EQ(gax_json::write(q.data.at("committed_changes")), "{}");
}

TEST(FinishLevels, AbortRestoresMarksAndInvalidatesOnlyIdempotentSuccesses) {
  gax_testing::TempDir dir;
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  gax_async::block_on(rt->set_idempotency_journal(dir / "idem.jsonl"));
  ASSERT_TRUE(rt->state->set("keep", Value(1), "setup"));
  const auto snapshot = rt->state->snapshot();
  const std::size_t count = rt->state->transition_count();
  ASSERT_TRUE(rt->state->set("keep", Value(2), "a"));
  ASSERT_TRUE(rt->state->set("new", Value(3), "b"));

  const auto p = proposal({act("a", true), act("b", false), act("c", true)});
  const std::string key_a = idempotency_key(p.actions[0], std::nullopt);
  const std::string key_b = idempotency_key(p.actions[1], std::nullopt);
  const std::string key_c = idempotency_key(p.actions[2], std::nullopt);
  rt->idempotency_map.value.insert_or_assign(key_a, res("a", ActionStatus::succeeded));
  rt->idempotency_map.value.insert_or_assign(key_b, res("b", ActionStatus::succeeded));
  rt->idempotency_map.value.insert_or_assign(key_c, res("c", ActionStatus::succeeded));
  std::vector<ActionResult> results = {res("a", ActionStatus::succeeded, {{"keep", set_of(2)}}, "old error"),
                                       res("b", ActionStatus::succeeded, {{"new", set_of(3)}}),
                                       res("c", ActionStatus::failed, {}, "abort here")};

  EXPECT_EQ(finish(*rt, p, results, snapshot, count, true), RollbackDurability::rolled_back);
  EXPECT_EQ(rt->state->get("keep"), Value(1));
  EXPECT_FALSE(rt->state->get("new"));
  EXPECT_EQ(rt->state->transition_count(), count);

  EXPECT_EQ(kinds(*rt), (std::vector<EventKind>{EventKind::state_snapshot, EventKind::state_rollback}));
  EXPECT_EQ(gax_json::write(last_of(*rt, EventKind::state_snapshot).data.at("state")), R"({"keep":1})");
  const auto& rb = last_of(*rt, EventKind::state_rollback);
  EXPECT_EQ(rb.data.at("rolled_back_to"), Value("pre-proposal snapshot"));
  EXPECT_EQ(gax_json::write(rb.data.at("affected_actions")), R"(["a","b"])");
  EXPECT_EQ(rb.data.at("changes_semantics"), Value("rolled_back_provisional_state_mutations"));
  EXPECT_EQ(rb.data.at("durability_unknown"), Value(false));
  EXPECT_EQ(rb.data.at("publication_succeeded"), Value(true));
  EXPECT_EQ(rb.data.at("rollback_succeeded"), Value(true));
  EXPECT_EQ(rb.data.at("stage"), Value("proposal_rollback"));

  for (int i : {0, 1}) {
    EXPECT_TRUE(results[i].rolled_back);
    EXPECT_EQ(results[i].status, ActionStatus::succeeded);
    EXPECT_EQ(results[i].error, kRolledBackError);
    EXPECT_TRUE(results[i].state_changes.empty());
  }
  EXPECT_FALSE(results[2].rolled_back);
  EXPECT_EQ(results[2].error, "abort here");

  // Only the succeeded idempotent action's entry is dropped and journaled as invalidated.
  EXPECT_FALSE(rt->idempotency_map.value.contains(key_a));
  EXPECT_TRUE(rt->idempotency_map.value.contains(key_b));
  EXPECT_TRUE(rt->idempotency_map.value.contains(key_c));
  EXPECT_EQ(gax_testing::read_file(dir / "idem.jsonl"), idempotency_entry_row(key_a, nullptr) + "\n");
}

TEST(FinishLevels, AbortWithNothingSucceededStillRestoresAndReports) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  const auto snapshot = rt->state->snapshot();
  ASSERT_TRUE(rt->state->set("x", Value(1), "a"));
  std::vector<ActionResult> results = {res("a", ActionStatus::failed, {}, "e")};
  EXPECT_EQ(finish(*rt, proposal({act("a")}), results, snapshot, 0, true), RollbackDurability::rolled_back);
  EXPECT_FALSE(rt->state->get("x"));
  EXPECT_EQ(gax_json::write(last_of(*rt, EventKind::state_rollback).data.at("rolled_back_changes")), "{}");
  EXPECT_EQ(results[0].error, "e");
}

TEST(FinishLevels, ScopedAbortRestoresOnlyTheTenant) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  ASSERT_TRUE(rt->state->set("tenant:t1:k", Value(1), "setup"));
  ASSERT_TRUE(rt->state->set("global", Value(1), "setup"));
  const auto snapshot = *rt->state->snapshot_scoped(std::string("t1"));
  const std::size_t count = rt->state->transition_count();
  ASSERT_TRUE(rt->state->set("tenant:t1:k", Value(2), "a"));
  std::vector<ActionResult> results = {res("a", ActionStatus::failed)};
  const RuntimeScope scope{std::nullopt, "t1", {}};
  EXPECT_EQ(finish(*rt, proposal({act("a")}), results, snapshot, count, true, scope), RollbackDurability::rolled_back);
  EXPECT_EQ(rt->state->get("tenant:t1:k"), Value(1));
  EXPECT_EQ(rt->state->get("global"), Value(1));
}

std::shared_ptr<Runtime> journaled_runtime(const gax_testing::TempDir& dir,
                                           std::shared_ptr<gax_testing::FaultFileEnv> env) {
  auto state =
      gax_state::StateStore::open_with_journal(dir / "state.jsonl", std::move(env), gax_testing::ManualClock::make());
  EXPECT_TRUE(state) << state.error().message;
  auto clock = gax_testing::ManualClock::make();
  return Runtime::with_shared(*state, std::make_shared<MutexLocked<gax_eventlog::EventLog>>(clock),
                              std::make_shared<RwLocked<gax_policy::PolicyEngine>>(), clock,
                              ::gax_engine::testing::test_processes());
}

TEST(FinishLevels, RestoreFailureKeepsEverythingAndSaysSo) {
  gax_testing::TempDir dir;
  auto env = gax_testing::FaultFileEnv::make();
  auto rt = journaled_runtime(dir, env);
  const auto snapshot = rt->state->snapshot();
  ASSERT_TRUE(rt->state->set("x", Value(1), "a"));
  const auto p = proposal({act("a", true), act("b")});
  const std::string key_a = idempotency_key(p.actions[0], std::nullopt);
  rt->idempotency_map.value.insert_or_assign(key_a, res("a", ActionStatus::succeeded));
  std::vector<ActionResult> results = {res("a", ActionStatus::succeeded, {{"x", set_of(1)}}),
                                       res("b", ActionStatus::failed, {}, "own error")};
  env->fail_creates(1);
  EXPECT_EQ(finish(*rt, p, results, snapshot, 0, true), RollbackDurability::failed_before_publication);
  EXPECT_EQ(rt->state->get("x"), Value(1));  // memory keeps the proposal's effects
  EXPECT_TRUE(rt->idempotency_map.value.contains(key_a));
  EXPECT_FALSE(results[0].rolled_back);
  ASSERT_TRUE(results[1].error);
  EXPECT_EQ(results[1].error->rfind(std::string("own error; ") + std::string(kRollbackNotPublished) + ": ", 0), 0u)
      << *results[1].error;
  EXPECT_EQ(kinds(*rt), std::vector<EventKind>{EventKind::action_failed});
  const auto& e = last_of(*rt, EventKind::action_failed);
  EXPECT_FALSE(e.action_id);
  EXPECT_EQ(e.data.at("error"), Value(results[1].error->substr(std::string("own error; ").size())));
  EXPECT_EQ(e.data.at("publication_succeeded"), Value(false));
  EXPECT_EQ(e.data.at("in_memory_state_preserved"), Value(true));
  EXPECT_EQ(e.data.at("idempotency_entries_preserved"), Value(true));
  EXPECT_EQ(e.data.at("rollback_succeeded"), Value(false));
  EXPECT_EQ(e.data.at("stage"), Value("proposal_rollback"));
}

TEST(FinishLevels, DirectorySyncFailureIsAPublishedRollbackOfUnknownDurability) {
  gax_testing::TempDir dir;
  auto env = gax_testing::FaultFileEnv::make();
  auto rt = journaled_runtime(dir, env);
  const auto snapshot = rt->state->snapshot();
  ASSERT_TRUE(rt->state->set("x", Value(1), "a"));
  std::vector<ActionResult> results = {res("a", ActionStatus::succeeded, {{"x", set_of(1)}}),
                                       res("b", ActionStatus::failed)};
  env->fail_directory_syncs(1);
  EXPECT_EQ(finish(*rt, proposal({act("a"), act("b")}), results, snapshot, 0, true),
            RollbackDurability::directory_durability_unknown);
  EXPECT_FALSE(rt->state->get("x"));
  EXPECT_TRUE(results[0].rolled_back);
  ASSERT_TRUE(results[1].error);
  EXPECT_EQ(results[1].error->rfind(std::string(kRollbackDirectoryUnknown) + ": ", 0), 0u) << *results[1].error;
  EXPECT_EQ(last_of(*rt, EventKind::state_rollback).data.at("durability_unknown"), Value(true));
}

TEST(Traces, KindsRewardsAndDataByStatus) {
  struct Case {
    ActionStatus status;
    const char* kind;
    std::optional<double> reward;
    bool rolled_back = false;
  };
  const Case cases[] = {{ActionStatus::rejected, "action_rejected", 0.0},
                        {ActionStatus::succeeded, "action_succeeded", 1.0},
                        // A success the rollback undid teaches no success.
                        {ActionStatus::succeeded, "action_rolled_back", 0.0, true},
                        {ActionStatus::failed, "action_failed", 0.0},
                        {ActionStatus::skipped, "action_skipped", std::nullopt},
                        {ActionStatus::executing, "unknown", std::nullopt},
                        {ActionStatus::proposed, "unknown", std::nullopt},
                        {ActionStatus::validated, "unknown", std::nullopt}};
  for (const auto& c : cases) {
    auto r = res("a", c.status, {{"k", set_of(1)}}, "err");
    r.output = Value("out");
    r.rolled_back = c.rolled_back;
    const auto plan = proposal({act("a", false, "tool-a")});
    auto pr = gax_ir::ProposalResult::for_proposal(plan, {r}, {});
    const auto learn = learning_trace(pr, plan);
    ASSERT_EQ(learn.size(), 1u);
    EXPECT_EQ(learn[0].kind, c.kind);
    EXPECT_EQ(learn[0].reward, c.reward);
    EXPECT_EQ(gax_memory::partition_trace(learn).successes.empty(), std::string_view(c.kind) != "action_succeeded");
    EXPECT_EQ(learn[0].tool, "tool-a");
    EXPECT_EQ(gax_json::write(learn[0].data), R"({"error":"err","output":"out"})");
    EXPECT_FALSE(learn[0].state_before);
    EXPECT_FALSE(learn[0].state_after);
    const auto traj = trajectory_trace(pr, plan, {{"a", {{"k", Value(0)}}}});
    EXPECT_EQ(traj[0].kind, c.kind);
    EXPECT_EQ(traj[0].reward, c.reward);
    EXPECT_EQ(gax_json::write(traj[0].data), R"({"error":"err"})");
    ASSERT_TRUE(traj[0].state_before);
    EXPECT_EQ(traj[0].state_before->at("k"), Value(0));
    ASSERT_TRUE(traj[0].state_after);
    EXPECT_EQ(traj[0].duration_ms, 2.0);
  }
  // No proposal action of that id: no tool; no pre-action entry and no changes: no states.
  auto pr = gax_ir::ProposalResult::for_proposal(proposal({}), {res("zz", ActionStatus::succeeded)}, {});
  const auto traj = trajectory_trace(pr, proposal({}), {});
  EXPECT_FALSE(traj[0].tool);
  EXPECT_FALSE(traj[0].state_before);
  EXPECT_FALSE(traj[0].state_after);
}

TEST(PersistTrajectory, NothingWithoutAStoreOneLineWithOneAndTheErrorText) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  const auto original = proposal({act("a")});
  auto plan = proposal({act("a"), act("b")});
  plan.id = "p2";
  auto result = gax_ir::ProposalResult::for_proposal(plan, {res("a", ActionStatus::succeeded)}, {});
  result.cost.total_duration_ms = 7.5;
  EXPECT_FALSE(gax_async::block_on(persist_trajectory(*rt, original, plan, result, Outcome::success, 0, {})));

  gax_testing::TempDir dir;
  rt->with_trajectories(std::make_shared<gax_memory::trajectory::TrajectoryStore>(dir / "traj"));
  EXPECT_FALSE(gax_async::block_on(persist_trajectory(*rt, original, plan, result, Outcome::replan_success, 1, {})));
  std::string text;
  for (const auto& f : std::filesystem::directory_iterator(dir / "traj")) text += gax_testing::read_file(f.path());
  auto line = gax_json::parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(line) << text;
  const auto& o = line->as_object();
  EXPECT_EQ(o.at("proposal_id"), Value("p1"));  // the original proposal names the record
  EXPECT_EQ(o.at("source"), Value("src"));
  EXPECT_EQ(o.at("action_count"), Value(2));  // the executed plan supplies the count
  EXPECT_EQ(o.at("outcome"), Value("replan_success"));
  EXPECT_EQ(o.at("duration_ms"), Value(7.5));
  EXPECT_EQ(o.at("replan_attempts"), Value(1));
  EXPECT_EQ(o.at("events").as_array().size(), 1u);

  gax_testing::TempDir bad;
  const auto file = bad.write("not-a-dir", "x");
  rt->with_trajectories(std::make_shared<gax_memory::trajectory::TrajectoryStore>(file));
  auto err = gax_async::block_on(persist_trajectory(*rt, original, plan, result, Outcome::failed, 0, {}));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->empty());
}

// A model that answers every distillation prompt with a fixed reply.
class FixedModel final : public gax_inference_types::InferenceHandle {
 public:
  explicit FixedModel(std::optional<std::string> reply) : reply_(std::move(reply)) {}
  boost::asio::awaitable<std::expected<std::string, gax_inference_types::InferenceError>> generate(
      gax_inference_types::GenerateRequest request) override {
    requests.push_back(request);
    if (!reply_)
      co_return std::unexpected(
          gax_inference_types::InferenceError(gax_inference_types::error::InferenceFailed{"down"}));
    co_return *reply_;
  }
  boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, gax_inference_types::InferenceError>> embed(
      gax_inference_types::EmbedRequest) override {
    co_return std::vector<std::vector<float>>{};
  }
  boost::asio::awaitable<std::expected<gax_json::Value, gax_inference_types::InferenceError>> execute_tool(
      std::string tool, gax_json::Value) override {
    co_return std::unexpected(gax_inference_types::InferenceError(gax_inference_types::error::InferenceFailed{tool}));
  }
  std::vector<gax_inference_types::GenerateRequest> requests;

 private:
  std::optional<std::string> reply_;
};

constexpr const char* kSkillReply =
    R"([{"name":"retry-billing","description":"d","when_to_apply":"w","scope":{"domain":"billing"},)"
    R"("source":"success","domain":"billing","trigger":{"persona":"ops"}}])";

std::shared_ptr<Runtime> learning_runtime(std::shared_ptr<FixedModel> model, int failing_domain_runs = 0) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  gax_memory::RoderorConfig config;
  config.evolution_model = "m1";
  config.success_rate_floor = 0.5;
  auto engine = std::make_shared<MutexLocked<std::unique_ptr<gax_memory::RoderorEngine>>>();
  engine->value =
      std::make_unique<gax_memory::RoderorEngine>(config, gax_memory::testing::test_clock(), std::move(model));
  for (int i = 0; i < failing_domain_runs; ++i) engine->value->record_domain_outcome(std::nullopt, "billing", false);
  rt->with_learning(engine);
  return rt;
}

TEST(LearnAfterRun, DistilsIngestsAndReportsSkills) {
  auto model = std::make_shared<FixedModel>(kSkillReply);
  auto rt = learning_runtime(model);
  const auto p = proposal({act("a"), act("b")});
  auto result = gax_ir::ProposalResult::for_proposal(
      p, {res("a", ActionStatus::succeeded), res("b", ActionStatus::failed, {}, "e")}, {});
  gax_async::block_on(learn_after_run(*rt, result, p, std::nullopt));
  // One generation for the successes, one for the failures, with the distillation settings.
  ASSERT_EQ(model->requests.size(), 2u);
  EXPECT_EQ(model->requests[0].model, "m1");
  EXPECT_DOUBLE_EQ(model->requests[0].params.temperature, 0.3);
  EXPECT_DOUBLE_EQ(model->requests[0].params.top_p, 0.9);
  EXPECT_EQ(model->requests[0].params.max_tokens, 1024u);
  ASSERT_EQ(kinds(*rt), std::vector<EventKind>{EventKind::skill_distilled});
  const auto& e = last_of(*rt, EventKind::skill_distilled);
  EXPECT_EQ(e.data.at("skills_count"), Value(2));
  EXPECT_EQ(gax_json::write(e.data.at("skill_names")), R"(["retry-billing","retry-billing"])");
  EXPECT_TRUE(e.data.at("provisional_ingested").is_number());
}

TEST(LearnAfterRun, EvolvesFailingDomainsOnlyWhenTheRunHadFailures) {
  const auto p = proposal({act("a"), act("b")});
  auto failed = gax_ir::ProposalResult::for_proposal(
      p, {res("a", ActionStatus::succeeded), res("b", ActionStatus::rejected, {}, "no")}, {});
  auto rt = learning_runtime(std::make_shared<FixedModel>(kSkillReply), 3);
  gax_async::block_on(learn_after_run(*rt, failed, p, std::nullopt));
  ASSERT_EQ(kinds(*rt), (std::vector<EventKind>{EventKind::skill_distilled, EventKind::evolution_triggered}));
  const auto& e = last_of(*rt, EventKind::evolution_triggered);
  EXPECT_EQ(e.data.at("domain"), Value("billing"));
  EXPECT_EQ(e.data.at("new_skills"), Value(1));
  EXPECT_EQ(e.proposal_id, "p1");

  auto succeeded = gax_ir::ProposalResult::for_proposal(p, {res("a", ActionStatus::succeeded)}, {});
  auto quiet = learning_runtime(std::make_shared<FixedModel>(kSkillReply), 3);
  gax_async::block_on(learn_after_run(*quiet, succeeded, p, std::nullopt));
  EXPECT_EQ(kinds(*quiet), std::vector<EventKind>{EventKind::skill_distilled});
}

TEST(LearnAfterRun, SilentWithoutSkillsOrWithoutLearning) {
  const auto p = proposal({act("a")});
  auto result = gax_ir::ProposalResult::for_proposal(p, {res("a", ActionStatus::succeeded)}, {});
  for (std::optional<std::string> reply : {std::optional<std::string>("no json here"), std::optional<std::string>()}) {
    auto rt = learning_runtime(std::make_shared<FixedModel>(reply));
    gax_async::block_on(learn_after_run(*rt, result, p, std::nullopt));
    EXPECT_TRUE(rt->log->value.events().empty());
  }
  auto no_handle = learning_runtime(nullptr);
  gax_async::block_on(learn_after_run(*no_handle, result, p, std::nullopt));
  EXPECT_TRUE(no_handle->log->value.events().empty());
  auto off = learning_runtime(std::make_shared<FixedModel>(kSkillReply));
  off->learning = false;
  gax_async::block_on(learn_after_run(*off, result, p, std::nullopt));
  EXPECT_TRUE(off->log->value.events().empty());
}

}  // namespace rollback_cases
}  // namespace
}  // namespace gax_engine::executor
