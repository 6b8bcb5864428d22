// The Python agent runner and the shared argument readers, against an
// embedded interpreter.
#include "gax_runtime/agent_runner.hpp"

#include <gtest/gtest.h>

namespace gax_runtime {
namespace {

namespace b = binding;

class AgentRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Py_InitializeEx(0); }

  // A Python function defined by `body` (the text of a def named f).
  static b::Ref function(const std::string& source) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(source.c_str(), Py_file_input, globals, globals);
    EXPECT_NE(r, nullptr);
    Py_XDECREF(r);
    b::Ref f = b::Ref::borrow(PyDict_GetItemString(globals, "f"));
    Py_DECREF(globals);
    return f;
  }

  static std::expected<gax_multi::AgentOutput, gax_multi::MultiError> run(
      const std::shared_ptr<gax_multi::AgentRunner>& r, const std::string& name, b::Lane lane) {
    auto spec = gax_multi::AgentSpec::make(name, "be brief");
    auto task =
        [](std::shared_ptr<gax_multi::AgentRunner> r,
           gax_multi::AgentSpec s) -> gax_async::Task<std::expected<gax_multi::AgentOutput, gax_multi::MultiError>> {
      co_return co_await r->run(s, "the task");
    };
    return b::block(task(r, spec), std::nullopt, std::move(lane));
  }
};

TEST_F(AgentRunnerTest, ReturnsTheOutputAsParsedAndPassesSpecAndTask) {
  auto fn = function(
      "def f(spec, task):\n"
      "    import json\n"
      "    s = json.loads(spec)\n"
      "    assert list(s) == ['name','system_prompt','tools','max_turns','metadata','cache_control'], s\n"
      "    return json.dumps({'name': 'other', 'answer': s['name'] + ':' + task, 'turns': 1, 'tool_calls': 0,"
      " 'duration_ms': 2})\n");
  auto lane = b::make_lane();
  auto r = run(std::make_shared<PyAgentRunner>(std::move(fn), lane), "alpha", lane);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "other");
  EXPECT_EQ(r->answer, "alpha:the task");
}

TEST_F(AgentRunnerTest, FailuresBecomeAgentFailures) {
  struct Case {
    const char* source;
    const char* display;
  } cases[] = {
      {"def f(spec, task):\n    raise ValueError('boom')\n",
       "agent 'alpha' failed: Python agent error: ValueError: boom"},
      {"def f(spec, task):\n    return 5\n",
       "agent 'alpha' failed: Python agent error: TypeError: expected str, got int"},
      // An interrupt is a kind of its own inside, with the same text outside.
      {"def f(spec, task):\n    raise KeyboardInterrupt('stop')\n",
       "agent 'alpha' failed: Python agent error: KeyboardInterrupt: stop"},
      {"def f(spec, task):\n    return '{'\n",
       "agent 'alpha' failed: invalid AgentOutput JSON: EOF while parsing an object at line 1 column 1"},
      {"def f(spec, task):\n    return '{}'\n", "agent 'alpha' failed: invalid AgentOutput JSON: missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = run(std::make_shared<PyAgentRunner>(function(c.source), nullptr), "alpha", nullptr);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().display().substr(0, std::string(c.display).size()), c.display) << r.error().display();
  }
}

TEST_F(AgentRunnerTest, ResolvesTheGivenOrTheRegisteredFunction) {
  b::agent_runner_slot().take();
  try {
    resolve_agent_runner(Py_None, nullptr);
    FAIL() << "no runner";
  } catch (const b::PyError& e) {
    EXPECT_EQ(e.kind, b::Exc::runtime);
    EXPECT_EQ(e.message, "no agent runner: pass agent_fn or call register_agent_runner() first");
  }
  b::agent_runner_slot().set(
      function("def f(spec, task):\n    return "
               "'{\"name\":\"reg\",\"answer\":\"\",\"turns\":0,\"tool_calls\":0,\"duration_ms\":0}'\n"));
  auto r = run(resolve_agent_runner(nullptr, nullptr), "x", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "reg");
  auto given = function(
      "def f(spec, task):\n    return "
      "'{\"name\":\"given\",\"answer\":\"\",\"turns\":0,\"tool_calls\":0,\"duration_ms\":0}'\n");
  auto g = run(resolve_agent_runner(given.get(), nullptr), "x", nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "given");
  b::agent_runner_slot().take();
}

TEST_F(AgentRunnerTest, IntentHint) {
  EXPECT_FALSE(parse_intent_hint_py(std::nullopt));
  EXPECT_FALSE(parse_intent_hint_py(" \t\n"));
  EXPECT_FALSE(parse_intent_hint_py(""));
  auto five = parse_intent_hint_py("5");
  ASSERT_TRUE(five);
  EXPECT_EQ(gax_json::to_string(*five), "5");
  try {
    parse_intent_hint_py("{");
    FAIL();
  } catch (const b::PyError& e) {
    EXPECT_EQ(e.kind, b::Exc::value);
    EXPECT_EQ(e.message.rfind("invalid IntentHint JSON: ", 0), 0u) << e.message;
  }
}

TEST_F(AgentRunnerTest, InitialState) {
  EXPECT_FALSE(py_parse_initial_state(std::nullopt));
  auto empty = py_parse_initial_state("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto one = py_parse_initial_state(R"({"k":[1]})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  for (const char* bad : {"", " ", "[]", "5", "{"}) {
    try {
      py_parse_initial_state(std::string(bad));
      FAIL() << bad;
    } catch (const b::PyError& e) {
      EXPECT_EQ(e.kind, b::Exc::value);
      EXPECT_EQ(e.message.rfind("invalid initial state JSON: ", 0), 0u) << e.message;
    }
  }
}

}  // namespace
}  // namespace gax_runtime
