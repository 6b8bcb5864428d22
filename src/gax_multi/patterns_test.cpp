// The patterns against scripted agents: order of calls, prompts, outputs,
// failures and budget refusals.
#include "gax_multi/patterns.hpp"

#include <gtest/gtest.h>

#include "gax_multi/test_support.hpp"
#include "gax_testing/manual_clock.hpp"

#include <mutex>
#include <thread>

#include "gax_multi/runner.hpp"

// Limits are written with designated initializers naming only the limits a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_multi/internal/scripted_runner.hpp"
#include "gax_state/state_store.hpp"

namespace gax_multi {
namespace {

using testing::test_infra;

using testing::Call;
using testing::reply;
using testing::ScriptedRunner;
using testing::with_tokens;

// The fixed "sys" prompt matters to the debate case, which expects it as the first line of the
// critique's system prompt. Tools stay empty unless a case needs them.
AgentSpec agent(std::string name, std::vector<std::string> tools = {}) {
  AgentSpec s = AgentSpec::make(std::move(name), "sys");
  s.tools = std::move(tools);
  return s;
}

// Keeps the order given and any repeated name. The cases depend on both: outputs are checked by
// position, and the delegator case passes "coder" twice on purpose.
std::vector<AgentSpec> agents(std::initializer_list<const char*> names) {
  std::vector<AgentSpec> v;
  for (const char* n : names) v.push_back(agent(n));
  return v;
}

// Drives the coroutine to its end on the calling thread and hands back the pattern's own result. A
// timeout throws, while an error the pattern returns stays inside T, so a case can tell a hang
// from a refused configuration with ASSERT_FALSE on the result.
template <class T>
T run(gax_async::Task<T> t) {
  // Every pattern run here must end: a hang fails the test instead of the suite.
  auto r = gax_async::block_on(gax_async::timeout(std::chrono::seconds(30), std::move(t)));
  if (!r) throw std::runtime_error("pattern run did not end");
  return std::move(*r);
}

// Renders the stored value as JSON, so a stored string comes back with its quotes, as in "b:0".
// The marker for a missing key has no quotes and so can't be mistaken for a stored string.
std::string state_text(const SharedInfra& infra, const std::string& key) {
  auto v = infra.state->get(key);
  return v ? gax_json::to_string(*v) : "<absent>";
}

// ----- Swarm ---------------------------------------------------------------------------------------

TEST(SwarmParallel, OutputsInAgentOrderAnswersInStateAndConcatenatedSummary) {
  // Without a script the runner answers with the agent's name and a number that is 0 on the first
  // call, which gives the "a:0" texts expected below.
  auto runner = std::make_shared<ScriptedRunner>();
  runner->hold_until_in_flight(3, 3);  // all three must be in flight together
  auto infra = test_infra();
  Swarm s{agents({"a", "b", "c"})};
  auto r = run(s.run("T", runner, infra));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->outputs.size(), 3u);
  EXPECT_EQ(r->outputs[0].name, "a");
  EXPECT_EQ(r->outputs[2].name, "c");
  // With more than one answer, each gets its own heading, in agent order, with a blank line
  // between sections.
  EXPECT_EQ(r->final_summary, "## a\na:0\n\n## b\nb:0\n\n## c\nc:0");
  EXPECT_EQ(state_text(infra, "agent.b.answer"), R"("b:0")");
  // The last transition belongs to the last agent in the list, although all three were in flight
  // together: answers reach the state in list order.
  EXPECT_EQ(infra.state->transitions_since(0).back().action_id, "swarm.c");
  // Parallel agents get the bare task and see nothing of one another.
  for (const auto& c : runner->calls()) EXPECT_EQ(c.task, "T");
}

// Checks the limit from both sides. The runner holds calls back until four are in flight, so the
// maximum has to reach 4, and a fifth concurrent call would push it over.
TEST(SwarmParallel, FanOutIsBoundedByMaxConcurrent) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->hold_until_in_flight(4, 40);
  std::vector<AgentSpec> many;
  for (int i = 0; i < 40; ++i) many.push_back(agent("a" + std::to_string(i)));
  Swarm s{many};
  s.max_concurrent = 4;
  auto r = run(s.run("T", runner, test_infra()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outputs.size(), 40u);
  EXPECT_EQ(runner->max_in_flight(), 4);
  // Zero would let no agent start, so it is refused as a configuration error before there are any
  // outputs. The same swarm is reused with only this field changed.
  s.max_concurrent = 0;
  auto zero = run(s.run("T", runner, test_infra()));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "invalid pattern configuration: max_concurrent must be at least 1");
}

TEST(SwarmParallel, FailuresAndBudgetRefusalsBecomeData) {
  // One script gives three outcomes: a returned error, a thrown exception and a normal answer that
  // reports one input token. None of them may fail the swarm as a whole.
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "bad") return std::unexpected(MultiError::agent_failed("bad", "boom"));
    if (s.name == "throws") throw std::runtime_error("kaput");
    return with_tokens(reply(s.name, "ok"), 1, 1, 0);
  });
  // Four agents against a cap of three: the first three in list order take the starts, and "late"
  // is the one refused.
  auto infra = test_infra().with_budget(BudgetLimits{.max_agents = 3});
  Swarm s{agents({"good", "bad", "throws", "late"})};
  auto r = run(s.run("T", runner, infra));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outputs[1].error, "agent 'bad' failed: boom");
  // An exception that escapes the runner is caught and turned into that agent's error text, with a
  // prefix that sets it apart from a returned failure.
  EXPECT_EQ(r->outputs[2].error, "join error: kaput");
  EXPECT_EQ(r->outputs[3].error, "coordination budget agent cap reached: 3 of 3 agents already started");
  EXPECT_EQ(r->final_summary, "ok");  // one answer: no concatenation
  EXPECT_EQ(state_text(infra, "agent.bad.answer"), "<absent>");
  // Only "good" reports usage, so the failed, throwing and refused agents must add nothing to the
  // total.
  EXPECT_EQ(infra.budget->input_tokens(), 1u);
  // The refused agent never reaches the runner; its error comes from the budget check alone.
  EXPECT_EQ(runner->agents_called().size(), 3u);
}

TEST(SwarmSynthesis, Rules) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "synth") return reply("synth", "merged");
    if (s.name == "erred") {
      auto o = reply(s.name, "ignored");
      // This output carries both an answer and an error. It is left out of the synthesis prompt
      // and of the concatenation, though its answer is still stored.
      o.error = "half";
      return o;
    }
    // The answer is 499 bytes plus a two-byte character, 501 in all. A cut at 500 bytes would
    // split that character, so the prompt below must end at the 499th x and stay valid UTF-8.
    return reply(s.name, s.name == "long" ? std::string(499, 'x') + "\xc3\xa9" : "short");
  });
  Swarm s{agents({"long", "erred", "other"})};
  s = std::move(s).with_synthesizer(agent("synth"));
  auto infra = test_infra();
  auto r = run(s.run("T", runner, infra));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_summary, "merged");
  auto calls = runner->calls();
  ASSERT_EQ(calls.back().agent, "synth");
  EXPECT_EQ(calls.back().task, "Original task: T\n\nAgent outputs:\n- long: " + std::string(499, 'x') +
                                   "\n- other: short\n\nSynthesize these into a single coherent answer.");
  // An erred output's answer is still written to state.
  EXPECT_EQ(state_text(infra, "agent.erred.answer"), R"("ignored")");

  // A refused synthesizer falls back to the concatenation.
  auto capped = test_infra().with_budget(BudgetLimits{.max_agents = 3});
  // The three agents use up the cap of 3, which leaves no start for the synthesizer. The
  // concatenation holds the full 501-byte answer: shortening applies to the prompt only.
  auto c = run(s.run("T", runner, capped));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->final_summary, "## long\n" + std::string(499, 'x') + "\xc3\xa9\n\n## other\nshort");
  EXPECT_EQ(c->outputs.size(), 3u);

  // No answered output at all.
  Swarm empty;
  // A swarm without agents still succeeds and puts a placeholder in the summary.
  auto e = run(empty.run("T", runner, test_infra()));
  EXPECT_EQ(e->final_summary, "[no agent produced an answer]");
}

// A failed agent's time and a fleet's run are measured on the infrastructure's clock: the
// agent below takes 250 ms of it, and no real time passes.
TEST(PatternTiming, ComesFromTheInfrastructuresClock) {
  // Time moves only when the script advances it, so durations can be compared exactly.
  auto clock = gax_testing::ManualClock::make();
  auto runner = std::make_shared<ScriptedRunner>([clock](const AgentSpec& s, const std::string&, int) -> AgentResult {
    clock->advance(std::chrono::milliseconds(250));
    if (s.name == "b") return std::unexpected(MultiError::agent_failed("b", "down"));
    return reply(s.name, "ok");
  });
  // Sequential mode keeps the two advances apart. Run side by side, a's 250 ms could fall within
  // b's measured span and b's duration would no longer be exactly 250.
  Swarm s{agents({"a", "b"}), SwarmMode::sequential};
  auto r = run(s.run("T", runner, SharedInfra::make(clock, testing::test_processes())));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outputs[1].error, "agent 'b' failed: down");
  EXPECT_EQ(r->outputs[1].duration_ms, 250.0);

  // No timeout is set. Each of the two agents advances the shared clock by 250 ms, so the fleet's
  // own duration is 500.
  Fleet f{std::nullopt, {agent("a"), agent("c")}};
  auto fr = run(f.run(runner, SharedInfra::make(clock, testing::test_processes())));
  EXPECT_EQ(fr.duration_ms, 500.0);
}

TEST(SwarmSequential, EachAgentSeesEarlierFindings) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "b") return std::unexpected(MultiError::agent_failed("b", "down"));
    // 299 bytes plus a two-byte character make 301, so a limit of 300 falls inside the character.
    // The finding passed on must drop it whole and end after 299 bytes.
    return reply(s.name, s.name == "a" ? std::string(299, 'y') + "\xc3\xa9" : "C");
  });
  Swarm s{agents({"a", "b", "c"}), SwarmMode::sequential};
  auto r = run(s.run("T", runner, test_infra()));
  ASSERT_TRUE(r);
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first agent has no predecessors, so its task carries no findings header.
  EXPECT_EQ(calls[0].task, "T");
  EXPECT_EQ(calls[1].task, "T\n\nPrior agents' findings:\n- a: " + std::string(299, 'y'));
  EXPECT_EQ(calls[2].task, calls[1].task);  // the failed b adds no line
  EXPECT_EQ(r->outputs[1].error, "agent 'b' failed: down");

  // Only failed predecessors: the header with nothing after it.
  auto failing = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "x") return std::unexpected(MultiError::agent_failed("x", "no"));
    return reply(s.name, "fine");
  });
  // With x failed there is an earlier agent but no finding, which is a different case from having
  // no earlier agent at all.
  Swarm t{agents({"x", "y"}), SwarmMode::sequential};
  (void)run(t.run("T", failing, test_infra()));
  EXPECT_EQ(failing->calls()[1].task, "T\n\nPrior agents' findings:\n");
}

TEST(SwarmDebate, TwoRoundsWithCritiquePrompts) {
  auto runner = std::make_shared<ScriptedRunner>();
  Swarm s{agents({"a", "b", "c"}), SwarmMode::debate};
  auto r = run(s.run("T", runner, test_infra()));
  ASSERT_TRUE(r);
  // Three first answers come first, then three critiques, each group in agent order, so index 3 is
  // a's critique.
  ASSERT_EQ(r->outputs.size(), 6u);
  EXPECT_EQ(r->outputs[3].name, "a_critique");
  auto calls = runner->calls();
  // Points into the local vector, which must stay alive and unchanged while the pointer is used.
  // Finding the call by name keeps the check independent of the order in which the critiques were
  // started.
  const Call* critique = nullptr;
  for (const auto& c : calls)
    if (c.agent == "b_critique") critique = &c;
  ASSERT_TRUE(critique);
  // The critique's task stays the original one. The other agents' answers travel in the system
  // prompt, and b's own answer isn't among them.
  EXPECT_EQ(critique->task, "T");
  EXPECT_EQ(critique->system_prompt,
            "sys\n\nOriginal task: T\n\nOther agents' answers:\n- a: a:0\n- c: c:0\n\nCritique these answers and "
            "provide your improved response.");
}

// ----- Pipeline, supervisor, vote ------------------------------------------------------------------

TEST(Pipeline, FinalAnswerIsTheLastStageOnly) {
  // Each row changes only the last stage, while the first always answers "early". An empty final
  // answer in the last two rows therefore shows that the pipeline doesn't fall back to an earlier
  // stage.
  struct Case {
    const char* last;  // the last stage's answer; "!" fails, "?" answers with an error
    const char* final_answer;
  } cases[] = {{"42", "42"}, {"!", ""}, {"?", ""}};
  for (const auto& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>([&](const AgentSpec& s, const std::string&, int) -> AgentResult {
      if (s.name == "first") return reply(s.name, "early");
      if (std::string(c.last) == "!") return std::unexpected(MultiError::agent_failed(s.name, "x"));
      auto o = reply(s.name, c.last);
      // The answer text is "?" here, yet the error set beside it is enough to keep it from
      // becoming the final answer.
      if (std::string(c.last) == "?") o.error = "half";
      return o;
    });
    Pipeline p{agents({"first", "last"})};
    auto infra = test_infra();
    auto r = run(p.run("T", runner, infra));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->final_answer, c.final_answer) << c.last;
    // A failed stage keeps its place in the list, so the count matches the number of agents.
    EXPECT_EQ(r->stages.size(), 2u);
    // The first 20 characters cover the task field and the key after it, which pins the order of
    // the fields in the JSON without fixing the rest.
    EXPECT_EQ(gax_json::to_string(*r).substr(0, 20), R"({"task":"T","stages")");
  }
  // No stages is a valid pipeline: the run succeeds with an empty answer.
  Pipeline none;
  auto e = run(none.run("T", std::make_shared<ScriptedRunner>(), test_infra()));
  EXPECT_TRUE(e->stages.empty());
  EXPECT_EQ(e->final_answer, "");
}

// Detection ignores case and leading spaces but needs the word to end there, so "APPROVED!" counts
// and "APPROVEDLY" doesn't. Stripping is narrower: "Approved: looks good  " becomes "looks good",
// while a bare token, a token with "!" or one after leading spaces comes back unchanged.
TEST(Supervisor, ApprovalIsALeadingToken) {
  struct Case {
    const char* reply;
    bool approves;
    const char* final_answer;
  } cases[] = {
      {"Approved: looks good  ", true, "looks good"},
      {"APPROVED", true, "APPROVED"},
      {"APPROVED!", true, "APPROVED!"},
      {"  APPROVED: fine", true, "  APPROVED: fine"},
      {"This is not approved yet", false, nullptr},
      {"not approved", false, nullptr},
      {"APPROVEDLY", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_approval(c.reply), c.approves) << c.reply;
    // Rows that don't approve hold a null expected answer, and comparing a string with a null
    // pointer is undefined, so the check must stay behind this condition.
    if (c.approves) {
      EXPECT_EQ(strip_approved_prefix(c.reply), c.final_answer) << c.reply;
    }
  }
}

TEST(Supervisor, RoundsFeedbackAndLimits) {
  // The number is 0 on the boss's first call and 1 on its second, which makes the feedback of each
  // round distinguishable. The boss never approves, so the run has to stop at its round limit.
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int round) -> AgentResult {
    if (s.name == "boss") return reply("boss", "more detail " + std::to_string(round));
    // An empty answer gives no line in the review prompt, which is why only w1 appears in the
    // expected text below.
    if (s.name == "w2") return reply("w2", "");
    return reply(s.name, std::string(400, 'z'));
  });
  // The last value is the round limit. This supervisor is used again below with a failing boss.
  Supervisor sup{agents({"w1", "w2"}), agent("boss"), 2};
  auto r = run(sup.run("T", runner, test_infra()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rounds.size(), 2u);
  EXPECT_EQ(r->supervisor_feedback, (std::vector<std::string>{"more detail 0", "more detail 1"}));
  // Without approval the final answer is the last feedback behind a marker, so callers still get
  // text but can tell it was never accepted.
  EXPECT_EQ(r->final_answer, "[max supervision rounds reached] more detail 1");
  EXPECT_FALSE(r->approved);
  auto calls = runner->calls();
  // Collected by name, because the workers of one round may start in either order while the rounds
  // follow one another.
  std::vector<std::string> boss_prompts, w1_tasks;
  for (const auto& c : calls) {
    if (c.agent == "boss") boss_prompts.push_back(c.task);
    if (c.agent == "w1") w1_tasks.push_back(c.task);
  }
  // w1 answers with 400 characters and the boss is shown 300. Rounds are numbered from 1 in the
  // prompt although the script's number starts at 0.
  EXPECT_EQ(boss_prompts[0],
            "Original task: T\n\nRound 1 results:\n- w1: " + std::string(300, 'z') +
                "\n\nReview these results. If they are satisfactory, respond with APPROVED followed by "
                "a final summary. Otherwise, provide specific feedback for improvement.");
  // The second round starts again from the original task and adds the feedback from the round
  // before it.
  EXPECT_EQ(w1_tasks[1], "T\n\nSupervisor feedback from round 1:\nmore detail 0");

  // Zero rounds is accepted, unlike a concurrency of zero: no agent is consulted, and the marker
  // is followed by empty feedback.
  Supervisor zero{agents({"w1"}), agent("boss"), 0};
  auto z = run(zero.run("T", runner, test_infra()));
  EXPECT_EQ(z->final_answer, "[max supervision rounds reached] ");
  EXPECT_TRUE(z->rounds.empty());

  // Budget: two workers, then the supervisor is refused.
  auto capped = test_infra().with_budget(BudgetLimits{.max_agents = 2});
  // The refusal text is recorded as the last feedback and also ends the run with a marker of its
  // own. The run still succeeds, even though rounds remain.
  Supervisor one{agents({"w1", "w3"}), agent("boss"), 3};
  auto b = run(one.run("T", runner, capped));
  EXPECT_EQ(b->supervisor_feedback.back(), "coordination budget agent cap reached: 2 of 2 agents already started");
  EXPECT_EQ(b->final_answer,
            "[coordination budget exhausted] coordination budget agent cap reached: 2 of 2 agents "
            "already started");

  // The supervisor's own failure fails the run.
  auto failing = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "boss") return std::unexpected(MultiError::agent_failed("boss", "gone"));
    return reply(s.name, "x");
  });
  // A worker's failure can be reported to the boss, but without the boss nobody can judge the
  // round, so its error becomes the result of the run.
  auto f = run(sup.run("T", failing, test_infra()));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "agent 'boss' failed: gone");
}

TEST(Vote, MajorityTiesAndAgreement) {
  // Votes are compared trimmed and without regard to case, but punctuation counts: " Paris " and
  // "paris" agree and "Paris." doesn't, giving 2/3. The winner keeps the spelling met first.
  // Failed votes leave the divisor, so "yes", "!", "YES" gives 2/2. Blank answers do vote, and
  // with no valid vote the ratio is 0 rather than a division by zero.
  struct Case {
    std::vector<std::string> answers;  // "!" fails
    std::string winner;
    double ratio;
  } cases[] = {
      {{" Paris ", "paris", "Paris."}, " Paris ", 2.0 / 3.0},
      {{"yes", "!", "YES"}, "yes", 1.0},
      {{"b", "a", "a", "b"}, "b", 0.5},  // a tie goes to the form met first
      {{"  ", "x", " "}, "  ", 2.0 / 3.0},
      {{"!", "!"}, "", 0.0},
  };
  for (const auto& c : cases) {
    // A copy for the script to capture by value, so the runner doesn't depend on the loop
    // variable.
    auto answers = c.answers;
    auto runner =
        std::make_shared<ScriptedRunner>([answers](const AgentSpec& s, const std::string&, int) -> AgentResult {
          // The digits after the "v" are the index into the answers, so "v1" reads answers[1]. The
          // names given to the agents below must keep that form.
          const auto& a = answers[std::stoul(s.name.substr(1))];
          if (a == "!") return std::unexpected(MultiError::agent_failed(s.name, "x"));
          return reply(s.name, a);
        });
    Vote v;
    for (std::size_t i = 0; i < answers.size(); ++i) v.agents.push_back(agent("v" + std::to_string(i)));
    auto r = run(v.run("T", runner, test_infra()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->winner, c.winner);
    EXPECT_DOUBLE_EQ(r->agreement_ratio, c.ratio);
    // Failed votes stay in the list even though they don't count towards the ratio.
    EXPECT_EQ(r->votes.size(), answers.size());
  }
}

TEST(Vote, SynthesizerPicksButAgreementStaysReal) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "judge") return reply("judge", "consensus");
    // v0 stands alone with a long answer and the other two agree, so the majority share is 2/3
    // whatever the judge says.
    return reply(s.name, s.name == "v0" ? std::string(500, 'q') : "same");
  });
  Vote v{agents({"v0", "v1", "v2"})};
  v = std::move(v).with_synthesizer(agent("judge"));
  auto r = run(v.run("T", runner, test_infra()));
  EXPECT_EQ(r->winner, "consensus");
  // The ratio is still worked out from the votes. The judge's "consensus" matches none of them and
  // must not change it.
  EXPECT_DOUBLE_EQ(r->agreement_ratio, 2.0 / 3.0);
  // Each vote is cut to 200 characters in the judge's prompt, here from 500.
  EXPECT_EQ(runner->calls().back().task,
            "Task: T\n\nVotes:\n- v0: " + std::string(200, 'q') +
                "\n- v1: same\n- v2: same\n\nPick the best answer or synthesize a consensus.");
  // A refused synthesizer: the first valid vote wins.
  auto capped = test_infra().with_budget(BudgetLimits{.max_agents = 3});
  // The fallback isn't the majority: v0's single vote wins over the two that say "same". It is
  // returned at its full 500 characters, not at the length used in the prompt.
  auto c = run(v.run("T", runner, capped));
  EXPECT_EQ(c->winner, std::string(500, 'q'));
}

// ----- Map-reduce ----------------------------------------------------------------------------------

TEST(MapReduce, ItemOrderPromptsAndBoundedMappers) {
  // Mappers are told apart by index: m_0 is too long, m_1 is empty, m_3 fails, and the others
  // return the last word of their task, so "Process this item: i2" gives "i2".
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string& task, int) -> AgentResult {
    if (s.name == "red") return reply("red", "reduced");
    if (s.name == "m_1") return reply(s.name, "");
    if (s.name == "m_3") return std::unexpected(MultiError::agent_failed(s.name, "bad item"));
    return reply(s.name, s.name == "m_0" ? std::string(1000, 'r') : task.substr(task.rfind(' ') + 1));
  });
  // Calls are held until two are in flight, so the measured maximum reaches the limit of 2 instead
  // of depending on timing.
  runner->hold_until_in_flight(2, 5);
  MapReduce mr{agent("m", {"t1"}), agent("red"), 2};
  auto r = run(mr.run("T", {"i0", "i1", "i2", "i3", "i4"}, runner, test_infra()));
  ASSERT_TRUE(r);
  EXPECT_EQ(runner->max_in_flight(), 2);
  ASSERT_EQ(r->map_outputs.size(), 5u);
  // Outputs follow the items and not the order of finishing, and the failed and empty mappers keep
  // their places.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r->map_outputs[i].name, "m_" + std::to_string(i));
  EXPECT_EQ(r->map_outputs[3].error, "agent 'm_3' failed: bad item");
  EXPECT_EQ(r->reduced_answer, "reduced");
  auto calls = runner->calls();
  // The heading counts all five mappers, but only three have a line: the empty m_1 and the failed
  // m_3 are left out. m_0's 1000 characters are cut to 300.
  EXPECT_EQ(calls.back().task, "Original task: T\n\nResults from 5 sub-agents:\n- [m_0] " + std::string(300, 'r') +
                                   "\n- [m_2] i2\n- [m_4] i4\n\nCombine these into a single coherent result.");
  for (const auto& c : calls) {
    if (c.agent == "m_2") {
      EXPECT_EQ(c.task, "T\n\nProcess this item: i2");
    }
  }
}

TEST(MapReduce, BudgetZeroConcurrencyAndReducerFailure) {
  auto runner = std::make_shared<ScriptedRunner>();
  MapReduce mr{agent("m"), agent("red")};
  // Two of the three mappers take the whole cap, so both the third mapper and the reducer are
  // refused.
  auto capped = test_infra().with_budget(BudgetLimits{.max_agents = 2});
  auto r = run(mr.run("T", {"a", "b", "c"}, runner, capped));
  EXPECT_EQ(r->map_outputs[2].error, "coordination budget agent cap reached: 2 of 2 agents already started");
  // With the reducer refused, the result is the list of mapper lines that would have gone into its
  // prompt.
  EXPECT_EQ(r->reduced_answer, "- [m_0] m_0:0\n- [m_1] m_1:0");

  // An empty item list still runs the reducer, whose prompt then has an empty section between its
  // heading and its instruction.
  auto empty = run(mr.run("T", {}, runner, test_infra()));
  EXPECT_TRUE(empty->map_outputs.empty());
  EXPECT_EQ(runner->calls().back().task,
            "Original task: T\n\nResults from 0 sub-agents:\n\n\nCombine these into a single coherent result.");

  mr.max_concurrent = 0;
  auto z = run(mr.run("T", {"a"}, runner, test_infra()));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().display(), "invalid pattern configuration: max_concurrent must be at least 1");

  auto failing = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    if (s.name == "red") return std::unexpected(MultiError::agent_failed("red", "x"));
    return reply(s.name, "m");
  });
  // The zero set above has to be replaced, or the run would be refused before it reached the
  // failing reducer.
  mr.max_concurrent = 5;
  auto f = run(mr.run("T", {"a"}, failing, test_infra()));
  // A reducer that fails leaves an empty answer in a successful run, unlike a refused one, which
  // falls back to the mapper lines.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->reduced_answer, "");
}

// Each thread asks for 100 mappers, a reducer and 3 swarm agents, 104 starts, so four threads make
// 416 attempts at 150 places. A check and a count that weren't one atomic step could let extra
// agents in.
TEST(Budget, RacingPatternsOnOneInfrastructureAdmitAtMostMaxAgents) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto infra = test_infra().with_budget(BudgetLimits{.max_agents = 150});
  std::vector<std::string> items(100, "x");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads borrow the items, the runner and the infrastructure by reference, so they must
    // be joined before any of these goes out of scope.
    threads.emplace_back([&] {
      MapReduce mr{agent("m"), agent("r")};
      (void)run(mr.run("T", items, runner, infra));
      Swarm s{agents({"s1", "s2", "s3"})};
      (void)run(s.run("T", runner, infra));
    });
  }
  for (auto& t : threads) t.join();
  // Exactly 150 and not merely at most: no start may be lost either, and the runner's count has to
  // agree with the budget's.
  EXPECT_EQ(runner->calls().size(), 150u);
  EXPECT_EQ(infra.budget->agents_started(), 150u);
}

// ----- Tournament ----------------------------------------------------------------------------------

TEST(Tournament, VerdictParsing) {
  // A JSON winner field decides when present: " b " is trimmed and matched without regard to case,
  // while "Candidate B" isn't the bare letter and goes to A with an empty rationale. Other text is
  // read heuristically, and the rationale says so.
  struct Case {
    const char* text;
    // False stands for A and is also the result when nothing can be read, as for empty text or
    // broken JSON, so parsing always yields a winner.
    bool b_wins;
    const char* rationale;
  } cases[] = {
      {R"({"winner": " b ", "rationale": "clearer"})", true, "clearer"},
      // A lone surrogate escape the judge wrote reads as U+FFFD; the verdict stays the judge's.
      {R"({"winner": "B", "rationale": "nicer \ud83d"})", true, "nicer \xEF\xBF\xBD"},
      {R"(```json
{"winner": "Candidate B"}
```)",
       false, ""},
      {"Candidate B is better than candidate A.", true, "verdict parsed heuristically (no JSON winner field)"},
      {"WINNER: A, though some said \"B\"", false, "verdict parsed heuristically (no JSON winner field)"},
      {"I prefer B.", true, "verdict parsed heuristically (no JSON winner field)"},
      {"A solid pick is B", false, "verdict parsed heuristically (no JSON winner field)"},
      {"", false, "verdict parsed heuristically (no JSON winner field)"},
      {"{not json", false, "verdict parsed heuristically (no JSON winner field)"},
  };
  for (const auto& c : cases) {
    auto v = parse_verdict(c.text);
    EXPECT_EQ(v.b_wins, c.b_wins) << c.text;
    EXPECT_EQ(v.rationale, c.rationale) << c.text;
  }
}

TEST(Tournament, BracketByesRankingAndJudgeDefaults) {
  // The judge prefers the later name in byte order.
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string& task, int) -> AgentResult {
    if (s.name.starts_with("judge_")) {
      // The heading with its newline is 15 characters long, so the offset lands on the first
      // letter of the candidate's answer. Answers begin with the competitor's name, which lets the
      // judge compare names.
      const auto a = task.find("## Candidate A\n") + 15;
      const auto b = task.find("## Candidate B\n") + 15;
      return reply(s.name, task.substr(a, 1) < task.substr(b, 1) ? R"({"winner":"B","rationale":"r"})"
                                                                 : R"({"winner":"A","rationale":"r"})");
    }
    // x fails before the bracket is drawn. It stays among the six candidates with its error but
    // plays no match and gets no rank.
    if (s.name == "x") return std::unexpected(MultiError::agent_failed("x", "no"));
    return reply(s.name, s.name + " answer");
  });
  Tournament t{agents({"p", "q", "x", "r", "s", "t"}), agent("judge")};
  auto r = run(t.run("T", runner, test_infra()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->candidates.size(), 6u);
  EXPECT_EQ(r->candidates[2].error, "agent 'x' failed: no");
  // Five entrants: p-q, r-s, t bye; q-s, t bye; s-t.
  std::vector<std::string> played;
  // Packs a match into one string: "1pqq" is round 1, p against q, won by q. Byes leave no match,
  // so t first shows up in round 3.
  for (const auto& m : r->matches) played.push_back(std::to_string(m.round) + m.a + m.b + m.winner);
  EXPECT_EQ(played, (std::vector<std::string>{"1pqq", "1rss", "2qss", "3stt"}));
  // The champion leads, followed by the losers from the latest match back to the first. They went
  // out in the order p, r, q, s, which reversed gives s, q, r, p.
  EXPECT_EQ(r->ranking, (std::vector<std::string>{"t", "s", "q", "r", "p"}));
  EXPECT_EQ(r->winner_answer, "t answer");
  bool saw_judge_name = false;
  // The judge runs under a name built from the pair it judges, so its calls can be told apart.
  for (const auto& c : runner->calls()) saw_judge_name |= c.agent == "judge_p_vs_q";
  EXPECT_TRUE(saw_judge_name);

  // Competitors admitted, the judge refused: A always advances.
  auto capped = test_infra().with_budget(BudgetLimits{.max_agents = 6});
  // All six competitors use a start, the failing x included, which leaves none for a judge. With A
  // advancing each time, the first entrant, p, wins the whole bracket.
  auto c = run(t.run("T", runner, capped));
  EXPECT_EQ(c->winner_name, "p");
  EXPECT_EQ(c->matches[0].rationale, "budget exhausted: defaulted to first candidate");

  Tournament none{{}, agent("judge")};
  // No competitors gives an empty ranking and an empty winner, not an error.
  auto e = run(none.run("T", runner, test_infra()));
  EXPECT_TRUE(e->ranking.empty());
  EXPECT_EQ(e->winner_name, "");
}

// ----- Delegator and spawn sub-task ----------------------------------------------------------------

// A lead that calls the tool executor installed on its runtime, in order,
// then answers with what the calls returned; the first call goes through a
// proposal on the runtime, so the tool's registration is exercised too.
class ToolCallingRunner : public ScriptedRunner {
 public:
  using ScriptedRunner::ScriptedRunner;
  std::vector<std::pair<std::string, std::string>> lead_calls;  // tool, params JSON
  // Must be set before the run. An agent with any other name is handled as one started by a tool.
  std::string lead_name;
  // The clock and process spawner of each runtime a tool started an agent on.
  std::mutex seen_mutex;
  // Holds shared pointers, so a case can check that the tools passed on the very same clock and
  // spawner objects and not equal copies.
  std::vector<std::pair<std::shared_ptr<gax_base::Clock>, std::shared_ptr<gax_services::ProcessSpawner>>>
      tool_agent_services;

  // For the lead, plays the listed tool calls one after another and joins their outcomes into its
  // answer. Other agents have their runtime noted and then get the scripted reply. The lead's own
  // turn never reaches the base class.
  gax_async::Task<AgentResult> run_in(const AgentSpec& spec, std::string task, std::shared_ptr<Runtime> rt,
                                      std::shared_ptr<Mailbox> mailbox) override {
    if (spec.name != lead_name) {
      {
        // The inner block releases the lock before the co_await below. A mutex held across a
        // suspension could block other agents, or be unlocked on a different thread.
        std::lock_guard lock(seen_mutex);
        tool_agent_services.emplace_back(rt->clock, rt->processes);
      }
      co_return co_await ScriptedRunner::run_in(spec, std::move(task), rt, mailbox);
    }
    std::string answer;
    for (std::size_t i = 0; i < lead_calls.size(); ++i) {
      const auto& [tool, params] = lead_calls[i];
      if (i == 0) {
        // The tool name and the parameters are spliced in as they are, so the parameters must
        // already be valid JSON. Retries are set to zero so that a failing call runs, and is
        // recorded, once.
        auto proposal = gax_json::from_str<gax_ir::ActionProposal>(
            R"({"id":"p","source":"lead","actions":[{"id":"c0","type":"tool_call","tool":")" + tool +
            R"(","parameters":)" + params + R"(,"max_retries":0}]})");
        if (!proposal) co_return std::unexpected(MultiError::agent_failed(spec.name, proposal.error().message()));
        auto result = co_await rt->execute(*proposal);
        // at() throws if the runtime returned no result for the single action, which shows up as a
        // test failure rather than a bad read.
        const auto& a = result.results.at(0);
        answer += a.output ? gax_json::to_string(*a.output) : ("ERR " + a.error.value_or(""));
      } else {
        auto executor = rt->executor.value;
        // The parsed parameters are dereferenced without a check, so each entry in the call list
        // has to be well-formed JSON.
        auto r = co_await executor->execute(tool, *gax_json::from_str<gax_json::Value>(params));
        answer += r ? gax_json::to_string(*r) : ("ERR " + r.error());
      }
      // Every outcome is followed by the separator, the last one too, which is why the expected
      // answers end with "|".
      answer += "|";
    }
    co_return reply(spec.name, answer);
  }
};

TEST(Delegator, DelegateToolRunsSpecialistsAndRecords) {
  auto runner =
      std::make_shared<ToolCallingRunner>([](const AgentSpec& s, const std::string& task, int) -> AgentResult {
        if (s.name == "broken") return std::unexpected(MultiError::agent_failed("broken", "down"));
        return with_tokens(reply(s.name, s.name + " did " + task), 2, 3, 0);
      });
  runner->lead_name = "lead";
  // The five calls cover a success, an unknown name, a specialist that fails, a missing parameter
  // and a parameter of the wrong type.
  runner->lead_calls = {{"delegate", R"({"specialist":"coder","subtask":"write"})"},
                        {"delegate", R"({"specialist":"nobody","subtask":"x"})"},
                        {"delegate", R"({"specialist":"broken","subtask":"y"})"},
                        {"delegate", R"({"specialist":"coder"})"},
                        {"delegate", R"({"specialist":3,"subtask":"z"})"}};
  // The first agent becomes the lead and the rest specialists. "coder" is given twice, but the
  // list in the tool's reply names it once and in sorted order.
  auto d = Delegator::split(agents({"lead", "coder", "broken", "coder"}));
  auto infra = test_infra();
  auto r = run(d.run("T", runner, infra));
  ASSERT_TRUE(r) << r.error().display();
  // An unknown or failing specialist comes back as ordinary tool output that the lead can read.
  // Only missing or mistyped parameters are tool errors, marked ERR here.
  EXPECT_EQ(r->final_answer,
            R"("coder did write"|"Unknown specialist 'nobody'. Available: broken, coder"|)"
            R"("specialist 'broken' failed: agent 'broken' failed: down"|ERR delegate requires 'subtask' parameter|)"
            R"(ERR delegate requires 'specialist' parameter|)");
  // The two calls with bad parameters leave no record. The unknown specialist does, as an
  // unsuccessful delegation at index 1.
  ASSERT_EQ(r->delegations.size(), 3u);
  EXPECT_TRUE(r->delegations[0].success);
  EXPECT_FALSE(r->delegations[1].success);
  EXPECT_EQ(infra.budget->agents_started(), 2u);  // coder and broken; the lead is not counted
  // Only coder's two input tokens count, since broken returned an error and no usage.
  EXPECT_EQ(infra.budget->input_tokens(), 2u);
  // The specialists' runtimes stamp with the run's clock and start commands through its spawner.
  ASSERT_EQ(runner->tool_agent_services.size(), 2u);
  for (const auto& [clock, processes] : runner->tool_agent_services) {
    // Compares pointers, so a specialist's runtime with a clock of its own would fail here.
    EXPECT_EQ(clock, infra.clock);
    EXPECT_EQ(processes, infra.processes);
  }

  // An empty list still yields a usable delegator, with a default lead and no specialists.
  auto empty = Delegator::split({});
  EXPECT_EQ(empty.lead.name, "main");
  EXPECT_TRUE(empty.specialists.empty());
}

TEST(SpawnSubtask, SubsetOfToolsBudgetAndRecords) {
  auto runner =
      std::make_shared<ToolCallingRunner>([](const AgentSpec& s, const std::string& task, int) -> AgentResult {
        std::string tools;
        for (const auto& t : s.tools) tools += t + ";";
        // The reply echoes the start of the prompt, the tools and the task, so the final answer
        // shows what the tool put into each sub-agent's spec. "You are a " is exactly 10
        // characters.
        return reply(s.name, s.system_prompt.substr(0, 10) + "|" + tools + "|" + task);
      });
  runner->lead_name = "main";
  // In order: a plain request; repeated and non-string tools, which shrink to one read_file; a
  // tool the parent lacks, which rejects the whole call although spawn_subtask itself is allowed;
  // a missing task; and a request that meets the spent budget.
  runner->lead_calls = {{"spawn_subtask", R"({"task":"look","tools":["read_file"],"name":"r"})"},
                        {"spawn_subtask", R"({"task":"dup","tools":["read_file","read_file",3],"name":""})"},
                        {"spawn_subtask", R"({"task":"edit","tools":["write","spawn_subtask"]})"},
                        {"spawn_subtask", R"({"tools":[]})"},
                        {"spawn_subtask", R"({"task":"plain"})"}};
  auto main = agent("main", {"read_file", "spawn_subtask"});
  auto s = SpawnSubtask::make(main);
  // The first two sub-agents use up the cap. The main agent isn't counted, and the calls rejected
  // in between take no start, so it is the fifth call that is refused.
  auto infra = test_infra().with_budget(BudgetLimits{.max_agents = 2});
  auto r = run(s.run("T", runner, infra));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->final_answer,
            R"("You are a |read_file;|look"|"You are a |read_file;|dup"|ERR privilege escalation rejected: sub-agent )"
            R"(tools ["write", "spawn_subtask"] are not a subset of the parent's tools|ERR spawn_subtask requires )"
            R"('task' parameter|"coordination budget agent cap reached: 2 of 2 agents already started"|)");
  // Rejected calls leave no record, while the budget refusal does, as an unsuccessful subtask.
  ASSERT_EQ(r->subtasks.size(), 3u);
  EXPECT_EQ(gax_json::to_string(r->subtasks[0]),
            R"({"name":"r","task":"look","tools":["read_file"],"result":"You are a |read_file;|look","success":true})");
  // An explicitly empty name is kept as given. Only a call that leaves the name out gets the
  // default "subtask", as the last record shows.
  EXPECT_EQ(r->subtasks[1].name, "");
  EXPECT_EQ(r->subtasks[1].tools, std::vector<std::string>{"read_file"});
  EXPECT_EQ(r->subtasks[2].name, "subtask");
  EXPECT_FALSE(r->subtasks[2].success);
  // The first recorded call is the first sub-agent, since the lead's turn is handled before the
  // scripted runner sees it. The sub-agent gets a limit of 10 turns.
  EXPECT_EQ(runner->calls()[0].spec.max_turns, 10u);

  auto schema = gax_json::to_string(spawn_subtask_schema({"a", "b"}).parameters);
  // The parent's tools appear in the schema as the permitted values, so the model is told the
  // limit that the tool also enforces.
  EXPECT_NE(schema.find(R"("enum":["a","b"])"), std::string::npos) << schema;
}

TEST(SpawnSubtask, MainFailureIsAnError) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    return std::unexpected(MultiError::agent_failed(s.name, "x"));
  });
  auto r = run(SpawnSubtask::make(agent("main")).run("T", runner, test_infra()));
  ASSERT_FALSE(r);
  // The agent's name appears twice because the pattern wraps the runner's complete error text in
  // an agent failure of its own.
  EXPECT_EQ(r.error().display(), "agent 'main' failed: agent 'main' failed: x");
}

// ----- Adversarial review --------------------------------------------------------------------------

TEST(AdversarialReview, FindingsAndVerdicts) {
  // An entry without evidence is dropped, so the failing c in the first row doesn't count; a
  // missing severity is accepted. A verdict without findings gets one made for it. A "passed" that
  // isn't a boolean, or plain prose, is inconclusive and never a pass. A blocker fails the review
  // even when its entry says passed, strict or not.
  struct Case {
    std::string answer;
    bool strict;
    std::size_t findings;
    bool passed;
    bool inconclusive;
  } cases[] = {
      {"```json\n{\"findings\":[{\"criterion\":\"a\",\"passed\":true,\"evidence\":\"e\",\"severity\":\"info\"},"
       "{\"criterion\":\"b\",\"passed\":true,\"evidence\":\"e\"},{\"criterion\":\"c\",\"passed\":false}]}\n```",
       true, 2, true, false},
      {R"({"findings":[{"criterion":"a","passed":false,"evidence":"e"}]})", true, 1, false, false},
      {R"({"passed": true, "findings": []})", true, 1, true, false},
      {R"({"passed": false})", true, 1, false, false},
      {R"({"passed": "yes"})", true, 1, false, true},
      {"looks fine to me", true, 1, false, true},
      {R"({"findings":[{"criterion":"a","passed":true,"evidence":"e","severity":"blocker"}]})", true, 1, false, false},
      {R"({"findings":[{"criterion":"a","passed":true,"evidence":"e","severity":"blocker"},{"criterion":"b","passed":false,"evidence":"e","severity":"minor"}]})",
       false, 2, false, false},
  };
  for (const auto& c : cases) {
    auto answer = c.answer;
    auto runner = std::make_shared<ScriptedRunner>(
        [answer](const AgentSpec& s, const std::string&, int) -> AgentResult { return reply(s.name, answer); });
    AdversarialReview review{agent("rev"), {"builds", "tests pass"}, c.strict};
    auto r = run(review.run("WORK", runner, test_infra()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->findings.size(), c.findings) << c.answer;
    EXPECT_EQ(r->passed, c.passed) << c.answer;
    EXPECT_EQ(r->inconclusive, c.inconclusive) << c.answer;
    // The criteria are numbered from 1, and the same text goes into the prompt.
    EXPECT_EQ(r->criteria, "1. builds\n2. tests pass");
    const auto prompt = runner->calls()[0].task;
    // Only the two ends of the prompt are pinned: the role, criteria and work at the start, and
    // the JSON shape asked for at the end.
    EXPECT_TRUE(
        prompt.starts_with("You are an adversarial reviewer. Your job is to find problems.\n\n## Acceptance "
                           "Criteria\n1. builds\n2. tests pass\n\n## Work Output to Review\nWORK\n\n"));
    EXPECT_TRUE(prompt.ends_with("\"blocker|major|minor|info\"\n    }\n  ]\n}\n```"));
  }
  // Calls the parser directly. The 5000 characters are cut to 1024 and marked as truncated, so a
  // rambling reviewer can't bloat the finding.
  auto long_prose = AdversarialReview::parse_findings(std::string(5000, 'p'));
  EXPECT_EQ(long_prose.findings[0].evidence,
            "reviewer response could not be parsed into a verdict; treat as not verified. raw: " +
                std::string(1024, 'p') + "\u2026 [truncated]");
}

TEST(AdversarialReview, BudgetAndReviewerFailures) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string&, int) -> AgentResult {
    return std::unexpected(MultiError::agent_failed(s.name, "x"));
  });
  // The list of criteria may be empty; here the run gets as far as the reviewer and fails only
  // there.
  AdversarialReview review{agent("rev"), {}, true};
  auto f = run(review.run("W", runner, test_infra()));
  EXPECT_EQ(f.error().display(), "agent 'rev' failed: adversarial review failed: agent 'rev' failed: x");
  // A cap of zero is a real limit and refuses the very first agent. With a single reviewer there
  // is no partial result to return, so both the refusal and the failure are errors of the run.
  auto b = run(review.run("W", runner, test_infra().with_budget(BudgetLimits{.max_agents = 0})));
  EXPECT_EQ(b.error().display(),
            "coordination budget exhausted: coordination budget agent cap reached: 0 of 0 "
            "agents already started");
}

// ----- Fleet ---------------------------------------------------------------------------------------

TEST(Fleet, OwnTasksTimeoutsFailuresAndSkips) {
  auto never = std::make_shared<gax_async::Event>();
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& s, const std::string& task, int) -> AgentResult {
    if (s.name == "bad") return std::unexpected(MultiError::agent_failed("bad", "x"));
    if (s.name == "mute") return reply(s.name, "");
    return reply(s.name, "did:" + task);
  });
  // A runner whose "slow" agent never finishes.
  class Hanging : public AgentRunner {
   public:
    std::shared_ptr<ScriptedRunner> inner;
    std::shared_ptr<gax_async::Event> never;
    gax_async::Task<AgentResult> run(const AgentSpec& spec, std::string task) override {
      // Waits on an event that isn't set until the end of the test, so only the fleet's timeout
      // can end this agent's turn.
      if (spec.name == "slow") co_await never->wait();
      co_return co_await inner->run(spec, std::move(task));
    }
  };
  auto hanging = std::make_shared<Hanging>();
  hanging->inner = runner;
  hanging->never = never;
  auto with_task = agent("ok");
  // A fleet agent takes its own task from its metadata, which is how "job" reaches the script.
  with_task.metadata["task"] = gax_json::Value("job");
  // The leading 1 is the timeout in seconds for an agent; it is what ends "slow".
  Fleet f{1, {with_task, agent("bad"), agent("slow"), agent("mute"), agent("late")}};
  // Five agents against a cap of four: "late" is refused but still gets an output under its name.
  auto infra = test_infra().with_budget(BudgetLimits{.max_agents = 4});
  auto r = run(f.run(hanging, infra));
  ASSERT_EQ(r.outputs.size(), 5u);
  EXPECT_EQ(r.outputs[0].answer, "did:job");
  EXPECT_EQ(r.outputs[1].name, "bad");  // keeps its name
  EXPECT_EQ(r.outputs[1].error, "agent 'bad' failed: x");
  // A timed-out agent has both a readable answer and an error, so the answer alone doesn't show
  // success.
  EXPECT_EQ(r.outputs[2].answer, "Timed out after 1s");
  EXPECT_EQ(r.outputs[2].error, "timeout");
  EXPECT_EQ(r.outputs[2].duration_ms, 1000.0);
  EXPECT_EQ(r.outputs[4].name, "late");
  // Only "ok" counts. "mute" returned no error, but its empty answer is counted as a failure along
  // with bad, slow and late.
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(r.failed, 4u);
  // Releases anything still waiting on the event before the test ends.
  never->set();
}

}  // namespace
}  // namespace gax_multi
