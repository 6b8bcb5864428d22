"""The multi-agent pattern functions: result JSON, argument errors, agent
failures, budgets, agents that call back into the module, and Ctrl-C."""
import json
import subprocess
import sys
import threading

import pytest

import gax_runtime


def spec(name, **extra):
    s = {"name": name, "system_prompt": "sys " + name, "tools": [], "max_turns": 3, "metadata": {}}
    s.update(extra)
    return s


def specs(*names):
    return json.dumps([spec(n) for n in names])


def one(name):
    return json.dumps(spec(name))


def output(name, answer, **extra):
    o = {"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 2}
    o.update(extra)
    return json.dumps(o)


class Recorder:
    """An agent function answering from a table of (name -> answer or callable),
    recording every call."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, spec_json, task):
        s = json.loads(spec_json)
        with self.lock:
            self.calls.append((s["name"], task))
        a = self.answers.get(s["name"], s["name"] + " says hi")
        if callable(a):
            return a(s, task)
        return output(s["name"], a)

    def tasks_of(self, name):
        return [t for n, t in self.calls if n == name]


def compact(text):
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text


# ----- Results ---------------------------------------------------------------------------------------


def test_swarm_modes_and_result_json():
    for mode in ["parallel", "sequential", "debate"]:
        agent = Recorder()
        text = gax_runtime.run_swarm(mode, specs("a", "b"), "the task", agent)
        assert compact(text)
        r = json.loads(text)
        assert list(r) == ["task", "outputs", "final_summary"]
        assert r["task"] == "the task"
        names = [o["name"] for o in r["outputs"]]
        assert names == (["a", "b", "a_critique", "b_critique"] if mode == "debate" else ["a", "b"])
        assert r["outputs"][0]["error"] is None
    agent = Recorder({"syn": "merged"})
    r = json.loads(gax_runtime.run_swarm("parallel", specs("a", "b"), "T", agent, synthesizer_json=one("syn")))
    assert r["final_summary"] == "merged"
    assert agent.tasks_of("syn")[0].startswith("Original task: T\n\nAgent outputs:\n- a: a says hi\n- b: b says hi")


def test_pipeline_passes_findings_along():
    agent = Recorder({"first": "42", "second": "final"})
    r = json.loads(gax_runtime.run_pipeline(specs("first", "second"), "T", agent))
    assert list(r) == ["task", "stages", "final_answer"]
    assert r["final_answer"] == "final"
    assert agent.tasks_of("first") == ["T"]
    assert agent.tasks_of("second") == ["T\n\nPrior agents' findings:\n- first: 42"]


def test_supervisor_rounds_and_approval():
    agent = Recorder({"boss": lambda s, t: output("boss", "APPROVED: ship it" if "Round 2" in t else "more please")})
    r = json.loads(gax_runtime.run_supervisor(specs("w"), one("boss"), "T", 3, agent))
    assert list(r) == ["task", "rounds", "supervisor_feedback", "final_answer", "approved"]
    assert r["approved"] is True and r["final_answer"] == "ship it"
    assert len(r["rounds"]) == 2
    assert agent.tasks_of("w")[1] == "T\n\nSupervisor feedback from round 1:\nmore please"
    # "not approved" is feedback, not approval.
    agent = Recorder({"boss": "This is not approved yet"})
    r = json.loads(gax_runtime.run_supervisor(specs("w"), one("boss"), "T", 1, agent))
    assert r["approved"] is False
    assert r["final_answer"] == "[max supervision rounds reached] This is not approved yet"
    r = json.loads(gax_runtime.run_supervisor(specs("w"), one("boss"), "T", 0, agent))
    assert r == {"task": "T", "rounds": [], "supervisor_feedback": [],
                 "final_answer": "[max supervision rounds reached] ", "approved": False}


def test_map_reduce_orders_items_and_reduces():
    agent = Recorder({"red": lambda s, t: output("red", t)})
    agent.answers.update({f"m_{i}": (lambda i: lambda s, t: output(s["name"], t.rsplit(" ", 1)[1]))(i) for i in range(3)})
    r = json.loads(gax_runtime.run_map_reduce(one("m"), one("red"), "T", json.dumps(["x", "y", "z"]), agent))
    assert list(r) == ["task", "map_outputs", "reduced_answer"]
    assert [o["name"] for o in r["map_outputs"]] == ["m_0", "m_1", "m_2"]
    assert r["reduced_answer"] == ("Original task: T\n\nResults from 3 sub-agents:\n- [m_0] x\n- [m_1] y\n- [m_2] z"
                                   "\n\nCombine these into a single coherent result.")
    empty = json.loads(gax_runtime.run_map_reduce(one("m"), one("red"), "T", "[]", agent))
    assert empty["map_outputs"] == []


def test_vote_counts_and_synthesizer():
    agent = Recorder({"v0": " Paris ", "v1": "paris", "v2": "Paris."})
    r = json.loads(gax_runtime.run_vote(specs("v0", "v1", "v2"), "capital?", agent))
    assert list(r) == ["task", "votes", "winner", "agreement_ratio"]
    assert r["winner"] == " Paris "
    assert r["agreement_ratio"] == pytest.approx(2 / 3)
    agent.answers["syn"] = "Paris"
    r = json.loads(gax_runtime.run_vote(specs("v0", "v1", "v2"), "capital?", agent, synthesizer_json=one("syn")))
    assert r["winner"] == "Paris"
    assert r["agreement_ratio"] == pytest.approx(2 / 3)  # the real agreement, not 1.0


def test_tournament_ranks_competitors():
    def judge(s, task):
        return output(s["name"], '{"winner": "B", "rationale": "later is better"}')

    agent = Recorder({"judge_p_vs_q": judge, "judge_r_vs_s": judge, "judge_q_vs_s": judge})
    r = json.loads(gax_runtime.run_tournament(specs("p", "q", "r", "s"), one("judge"), "T", agent))
    assert list(r) == ["task", "candidates", "matches", "winner_name", "winner_answer", "ranking"]
    assert r["winner_name"] == "s" and r["ranking"] == ["s", "q", "r", "p"]
    assert r["matches"][0] == {"round": 1, "a": "p", "b": "q", "winner": "q", "rationale": "later is better"}
    assert gax_runtime.run_tournament.__doc__ and "judge" in gax_runtime.run_tournament.__doc__


def test_subtask_with_a_python_agent_never_spawns():
    agent = Recorder({"main": "done myself"})
    r = json.loads(gax_runtime.run_subtask(json.dumps(spec("main", tools=["read_file"])), "T", agent))
    assert r == {"task": "T", "final_answer": "done myself", "subtasks": []}
    assert "spawn_subtask" in gax_runtime.run_subtask.__doc__


# ----- Errors ----------------------------------------------------------------------------------------

BAD_ARGS = [
    # (function, args, kwargs, message prefix)
    ("run_swarm", ("parallel", "{", "T"), {}, "invalid agents JSON: "),
    ("run_swarm", ("Parallel", "[]", "T"), {}, "invalid mode 'Parallel': "),
    ("run_swarm", ("nope", "{", "T"), {}, "invalid agents JSON: "),
    ("run_swarm", ("parallel", "[]", "T"), {"synthesizer_json": ""}, "invalid synthesizer JSON: "),
    ("run_swarm", ("parallel", "{", "T"), {"budget_json": "{"}, "invalid agents JSON: "),
    ("run_swarm", ("parallel", "[]", "T"), {"budget_json": ""}, "invalid budget JSON: "),
    ("run_swarm", ("parallel", "[]", "T"), {"budget_json": "null"}, "invalid budget JSON: "),
    ("run_swarm", ("parallel", "[]", "T"), {"budget_json": "[]"}, "invalid budget JSON: "),
    ("run_swarm", ("parallel", json.dumps([{"name": "a", "system_prompt": "", "tools": [], "max_turns": 1}]), "T"), {},
     "invalid agents JSON: missing field `metadata`"),
    ("run_vote", ("[1]", "T"), {}, "invalid agents JSON: "),
    ("run_vote", ("[]", "T"), {"synthesizer_json": "[]"}, "invalid synthesizer JSON: "),
    ("run_pipeline", ("{}", "T"), {}, "invalid stages JSON: "),
    ("run_map_reduce", ("x", "{}", "T", "[]"), {}, "invalid mapper JSON: "),
    ("run_map_reduce", (None, "x", "T", "[]"), {}, "invalid reducer JSON: "),
    ("run_map_reduce", (None, None, "T", "[1, 2]"), {}, "invalid items JSON: "),
    ("run_supervisor", ("{}", None, "T", 1), {}, "invalid workers JSON: "),
    ("run_supervisor", ("[]", "[]", "T", 1), {}, "invalid supervisor JSON: "),
    ("run_tournament", ("5", None, "T"), {}, "invalid competitors JSON: "),
    ("run_tournament", ("[]", "", "T"), {}, "invalid judge JSON: "),
    ("run_subtask", ("[]", "T"), {}, "invalid main agent JSON: "),
    ("run_subtask", (None, "T"), {"budget_json": '{"max_agents": -1}'}, "invalid budget JSON: "),
]


@pytest.mark.parametrize("fn,args,kwargs,prefix", BAD_ARGS)
def test_malformed_arguments_raise_runtime_error(fn, args, kwargs, prefix):
    args = tuple(one("x") if a is None else a for a in args)
    agent = Recorder()
    with pytest.raises(RuntimeError) as e:
        getattr(gax_runtime, fn)(*args, agent_fn=agent, **kwargs)
    assert str(e.value).startswith(prefix), str(e.value)
    assert agent.calls == []  # no agent ran


def test_argument_conversion_errors():
    agent = Recorder()
    with pytest.raises(OverflowError):
        gax_runtime.run_supervisor("[]", one("s"), "T", -1, agent)
    with pytest.raises(OverflowError):
        gax_runtime.run_supervisor("[]", one("s"), "T", 2**32, agent)
    with pytest.raises(TypeError):
        gax_runtime.run_swarm("parallel", "[]")
    with pytest.raises(TypeError):
        gax_runtime.run_pipeline(b"[]", "T", agent)


def test_failing_agents_are_data_and_a_failing_supervisor_is_an_error():
    def raises(s, t):
        raise ValueError("boom")

    agent = Recorder({"bad": raises, "num": lambda s, t: 5, "junk": lambda s, t: "{"})
    r = json.loads(gax_runtime.run_swarm("parallel", specs("ok", "bad", "num", "junk"), "T", agent))
    errors = [o["error"] for o in r["outputs"]]
    assert errors[0] is None
    assert errors[1] == "agent 'bad' failed: Python agent error: ValueError: boom"
    assert errors[2].startswith("agent 'num' failed: Python agent error: TypeError")
    assert errors[3].startswith("agent 'junk' failed: invalid AgentOutput JSON: ")
    assert r["final_summary"] == "ok says hi"
    with pytest.raises(RuntimeError, match=r"^supervisor error: agent 'boss' failed: Python agent error: ValueError: boom$"):
        gax_runtime.run_supervisor(specs("w"), one("boss"), "T", 2, Recorder({"boss": raises}))


def test_budget_caps_agents_and_empty_object_limits_nothing():
    agent = Recorder()
    r = json.loads(gax_runtime.run_swarm("parallel", specs("a", "b", "c"), "T", agent,
                                         budget_json='{"max_agents": 1, "other": true}'))
    assert [o["error"] for o in r["outputs"]][1:] == ["coordination budget agent cap reached: 1 of 1 agents already started"] * 2
    assert r["outputs"][1]["outcome"]["status"] == "give_up"
    r = json.loads(gax_runtime.run_swarm("parallel", specs("a", "b", "c"), "T", agent, budget_json="{}"))
    assert all(o["error"] is None for o in r["outputs"])
    r = json.loads(gax_runtime.run_swarm("sequential", specs("a", "b"), "T", agent, budget_json="[null, null, null, null, 1]"))
    assert r["outputs"][1]["error"].startswith("coordination budget agent cap reached")


def test_calls_share_nothing():
    seen = []

    def agent(s, t):
        seen.append(t)
        return output(json.loads(s)["name"], "x", tokens={"input_tokens": 5})

    for _ in range(2):
        r = json.loads(gax_runtime.run_swarm("parallel", specs("a"), "T", agent, budget_json='{"max_input_tokens": 5}'))
        assert r["outputs"][0]["error"] is None  # the second call starts from zero counters


NO_RUNNER_SCRIPT = r"""
import gax_runtime
calls = [("run_swarm", ("parallel", "{", "T")), ("run_pipeline", ("{", "T")), ("run_supervisor", ("{", "{", "T", 1)),
         ("run_map_reduce", ("{", "{", "T", "{")), ("run_vote", ("{", "T")), ("run_tournament", ("{", "{", "T")),
         ("run_subtask", ("{", "T"))]
for name, args in calls:
    try:
        getattr(gax_runtime, name)(*args)
        print(name, "no error")
    except RuntimeError as e:
        print(name, e)
gax_runtime.register_agent_runner(lambda s, t: '{"name":"registered","answer":"r","turns":0,"tool_calls":0,"duration_ms":0}')
print(gax_runtime.run_pipeline('[{"name":"a","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}]', "T"))
print(gax_runtime.run_pipeline('[{"name":"a","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}]', "T",
      lambda s, t: '{"name":"given","answer":"g","turns":0,"tool_calls":0,"duration_ms":0}'))
"""


def test_agent_function_lookup(tmp_path):
    # In a child process: the registered runner is process-wide.
    script = tmp_path / "no_runner.py"
    script.write_text(NO_RUNNER_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    for line in lines[:7]:
        assert line.endswith(" no agent runner: pass agent_fn or call register_agent_runner() first"), line
    assert json.loads(lines[7])["final_answer"] == "r"
    assert json.loads(lines[8])["final_answer"] == "g"


# ----- Agents that call into the module, threads, Ctrl-C ---------------------------------------------


def test_map_reduce_agents_that_call_execute():
    # Each mapper runs a proposal through execute() from inside the pattern:
    # the call waits on the calling thread's lane instead of deadlocking.
    def tool(name, params):
        return json.dumps(json.loads(params)["v"].upper())

    def agent(spec_json, task):
        name = json.loads(spec_json)["name"]
        item = task.rsplit(" ", 1)[1]
        proposal = json.dumps({"id": "p-" + name, "actions": [
            {"id": "a", "type": "tool_call", "tool": "up", "parameters": {"v": item}}]})
        res = json.loads(gax_runtime.execute(proposal, ["up"], tool))
        return output(name, res["results"][0]["output"])

    items = [f"item{i}" for i in range(12)]
    r = json.loads(gax_runtime.run_map_reduce(one("m"), one("red"), "T", json.dumps(items), agent))
    assert [o["answer"] for o in r["map_outputs"]] == [i.upper() for i in items]
    assert r["reduced_answer"] == "RESULT."  # the reducer, too, ran execute on its prompt's last word
    assert r["map_outputs"][0]["error"] is None


def test_concurrent_calls_from_threads():
    results, errors = [], []

    def worker(k):
        try:
            r = json.loads(gax_runtime.run_swarm("parallel", specs(f"a{k}", f"b{k}"), "T", Recorder()))
            results.append(sorted(o["name"] for o in r["outputs"]))
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert sorted(results) == sorted([[f"a{k}", f"b{k}"] for k in range(6)])


INTERRUPT_SCRIPT = r"""
import json, os, signal, threading, gax_runtime
started = threading.Event()
def agent(spec, task):
    if json.loads(spec)["name"] == "a":
        started.set()
        threading.Event().wait(60)   # a hanging agent; Ctrl-C ends the wait
    return '{"name":"x","answer":"late","turns":0,"tool_calls":0,"duration_ms":0}'
def interrupter():
    started.wait(60)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupter, daemon=True).start()
spec = '{"name":"a","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}'
try:
    gax_runtime.run_swarm("parallel", "[" + spec + "," + spec.replace('"a"', '"b"') + "]", "T", agent)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
print(json.loads(gax_runtime.run_pipeline("[" + spec + "]", "T",
      lambda s, t: '{"name":"a","answer":"again","turns":0,"tool_calls":0,"duration_ms":0}'))["final_answer"])
"""


def test_ctrl_c_stops_a_pattern(tmp_path):
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted", "again"]


def test_an_agent_may_run_a_pattern_itself():
    inner = Recorder()

    def outer(spec_json, task):
        name = json.loads(spec_json)["name"]
        r = json.loads(gax_runtime.run_pipeline(specs(name + "-inner"), task, inner))
        return output(name, r["final_answer"])

    r = json.loads(gax_runtime.run_swarm("parallel", specs("a", "b", "c"), "T", outer))
    assert [o["answer"] for o in r["outputs"]] == ["a-inner says hi", "b-inner says hi", "c-inner says hi"]


# ----- Agents run at once overlap ------------------------------------------------------------------

# Each barrier agent waits for the other four at a barrier: they can only all pass it when they run at
# the same time. The reducer and synthesizers answer at once.
OVERLAP_SCRIPT = r"""
import json, threading, gax_runtime
def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}
def five(prefix):
    return json.dumps([spec(f"{prefix}{i}") for i in range(5)])
def agent_for(barrier):
    def agent(spec_json, task):
        name = json.loads(spec_json)["name"]
        answer = "done"
        if name.startswith("b"):
            try:
                barrier.wait()
                answer = "met"
            except threading.BrokenBarrierError:
                answer = "alone"
        return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 0})
    return agent
cases = {
    "swarm": lambda a: [o["answer"] for o in json.loads(gax_runtime.run_swarm("parallel", five("b"), "T", a))["outputs"]],
    "vote": lambda a: json.loads(gax_runtime.run_vote(five("b"), "T", a))["winner"],
    "map_reduce": lambda a: [o["answer"] for o in json.loads(gax_runtime.run_map_reduce(
        json.dumps(spec("b")), json.dumps(spec("reducer")), "T", json.dumps([f"i{k}" for k in range(5)]), a))["map_outputs"]],
    # An agent run by an agent: the inner pattern's agents overlap too.
    "nested": lambda a: json.loads(gax_runtime.run_pipeline(json.dumps([spec("outer")]), "T",
        lambda s, t: json.dumps({"name": "outer", "answer": json.dumps(cases["swarm"](a)), "turns": 1, "tool_calls": 0,
                                 "duration_ms": 0})))["final_answer"],
}
for name, run in cases.items():
    print(name, json.dumps(run(agent_for(threading.Barrier(5, timeout=10)))), flush=True)
"""


def test_agents_that_run_at_once_overlap(tmp_path):
    script = tmp_path / "overlap.py"
    script.write_text(OVERLAP_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    met = json.dumps(["met"] * 5)
    assert out.stdout.splitlines() == [f"swarm {met}", 'vote "met"', f"map_reduce {met}",
                                       f"nested {json.dumps(met)}"]


# Ctrl-C while five mappers run: the caller gets KeyboardInterrupt, the five finish on their own once
# released, and none of the other five mappers ever starts.
NOT_STARTED_SCRIPT = r"""
import json, os, signal, threading, gax_runtime
lock = threading.Lock()
started, finished = [], []
five_started, five_finished, release = threading.Event(), threading.Event(), threading.Event()
def agent(spec, task):
    with lock:
        started.append(task)
        if len(started) == 5:
            five_started.set()
    if five_started.wait(5):  # agents run one after another never get there
        release.wait(30)
    with lock:
        finished.append(task)
        if len(finished) == 5:
            five_finished.set()
    return json.dumps({"name": "m", "answer": "a", "turns": 1, "tool_calls": 0, "duration_ms": 0})
def interrupter():
    if five_started.wait(30):
        os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupter, daemon=True).start()
spec = json.dumps({"name": "m", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}})
try:
    gax_runtime.run_map_reduce(spec, spec, "T", json.dumps([f"i{k}" for k in range(10)]), agent)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
release.set()
print("five finished" if five_finished.wait(30) else "still running")
# A call after it runs normally; by its end any mapper the stopped call would still start had started.
print(json.loads(gax_runtime.run_pipeline("[" + spec + "]", "T", agent))["final_answer"])
print(len(started))
"""


def test_ctrl_c_starts_no_further_agent(tmp_path):
    script = tmp_path / "not_started.py"
    script.write_text(NOT_STARTED_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted", "five finished", "a", "6"]


@pytest.mark.parametrize("fn,args", [
    ("run_swarm", ("parallel", "[]", "T")),
    ("run_pipeline", ("[]", "T")),
    ("run_supervisor", ("[]", "{", "T", 1)),
    ("run_map_reduce", ("{", "{", "T", "[]")),
    ("run_vote", ("[]", "T")),
    ("run_tournament", ("[]", "{", "T")),
    ("run_subtask", ("{", "T")),
])
def test_a_non_callable_agent_fn_is_refused_at_once(fn, args):
    # Before any JSON argument is read, even with a runner registered.
    gax_runtime.register_agent_runner(Recorder())
    try:
        for bad in (5, "agent", [Recorder()]):
            with pytest.raises(TypeError) as e:
                getattr(gax_runtime, fn)(*args, agent_fn=bad)
            assert str(e.value) == "agent_fn must be callable"
    finally:
        gax_runtime.register_agent_runner(None)
