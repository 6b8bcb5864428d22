"""The workflow functions: results, chains, pauses and resumes, static checks,
checkpoint listing, argument errors, and one workflow whose stages run
Python tools and a Python agent, and Ctrl-C during a run."""
import json

import pytest

import gax_runtime


@pytest.fixture(autouse=True)
def private_home(tmp_path, monkeypatch):
    # Checkpoint seals and resume records live under the product home.
    monkeypatch.setenv("GAX_HOME", str(tmp_path / "home"))


def agent(spec_json, task):
    spec = json.loads(spec_json)
    return json.dumps({"name": spec["name"], "answer": f"{spec['name']} did: {task}", "turns": 1,
                       "tool_calls": 0, "duration_ms": 1})


@pytest.fixture(autouse=True)
def registered_agent():
    # The registered runner is process-wide and other test files replace it: set ours per test.
    gax_runtime.register_agent_runner(agent)


def write(key, value):
    return {"type": "state_write", "parameters": {"key": key, "value": value}}


def failing(key):
    return {"type": "assertion", "parameters": {"key": key, "expected": "never"}}


def proposal_step(*actions):
    return {"type": "proposal", "proposal": {"id": "p", "actions": list(actions)}}


def stage(sid, step, **extra):
    s = {"id": sid, "name": sid.upper(), "step": step}
    s.update(extra)
    return s


def workflow(stages, edges=(), wid="w", **extra):
    w = {"id": wid, "name": wid.upper(), "start": stages[0]["id"], "stages": stages, "edges": list(edges)}
    w.update(extra)
    return json.dumps(w)


def gate(output_key="approval", fields=None):
    return {"type": "approval", "prompt": "Ship it?", "fields": fields or [], "output_key": output_key}


# ----- run_workflow ----------------------------------------------------------------------------------


def test_run_workflow_end_to_end_with_a_python_agent():
    agents = [{"name": "writer", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]
    wf = workflow([
        stage("fetch", proposal_step(write("topic", "tides"))),
        stage("draft", {"type": "pattern", "pattern": "pipeline", "task": "write about tides", "agents": agents}),
        stage("publish", proposal_step(write("published", True))),
    ], [{"from": "fetch", "to": "draft"}, {"from": "draft", "to": "publish",
                                            "conditions": [{"key": "stage.draft.succeeded", "value": True}]}],
        goal="explain tides")
    r = json.loads(gax_runtime.run_workflow(wf, json.dumps({"goal": "injected", "seed": 1})))
    assert list(r)[:8] == ["workflow_id", "workflow_name", "status", "stages", "compensations", "duration_ms",
                           "timestamp", "final_state"]
    assert r["status"] == "completed"
    assert [s["stage_id"] for s in r["stages"]] == ["fetch", "draft", "publish"]
    draft = r["stages"][1]["output"]
    assert draft["type"] == "pattern"
    assert draft["final_answer"] == "writer did: Overall goal: explain tides\n\nCurrent step: write about tides"
    state = r["final_state"]
    assert state["goal"] == "explain tides"
    assert state["topic"] == "tides" and state["published"] is True and state["seed"] == 1
    assert "paused" not in r


class Tools:
    """Python tools: each call is recorded; "fetch" answers a topic, "publish" and
    "unpublish" echo their parameters, "explode" raises."""

    def __init__(self):
        self.calls = []

    def __call__(self, name, params_json):
        params = json.loads(params_json)
        self.calls.append((name, params))
        if name == "explode":
            raise RuntimeError("the printer is on fire")
        if name == "fetch":
            return json.dumps({"topic": "tides", "limit": params["limit"]})
        return json.dumps(params)


def tool_call(tool, **params):
    return {"type": "tool_call", "tool": tool, "parameters": params, "max_retries": 0}


def test_run_workflow_end_to_end_with_python_tools_and_a_python_agent():
    tools = Tools()
    agents = [{"name": "writer", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]
    wf = workflow([
        stage("fetch", proposal_step(tool_call("fetch", limit=3))),
        stage("draft", {"type": "pattern", "pattern": "pipeline", "task": "write about tides", "agents": agents}),
        stage("publish", {"type": "deliver", "payload_key": "stage.draft.answer",
                          "sinks": [{"id": "site", "actions": [tool_call("publish", text="{{payload}}")]}]}),
    ], [{"from": "fetch", "to": "draft"}, {"from": "draft", "to": "publish"}])
    r = json.loads(gax_runtime.run_workflow(wf, tool_names=["fetch", "publish"], tool_fn=tools))
    assert r["status"] == "completed", r
    assert r["final_state"]["stage.fetch.answer"] == '{"limit":3,"topic":"tides"}'
    assert r["final_state"]["stage.publish.delivered_count"] == 1
    assert tools.calls == [("fetch", {"limit": 3}), ("publish", {"text": "writer did: write about tides"})]


def test_a_failing_python_tool_fails_its_stage_and_python_tools_compensate():
    tools = Tools()
    wf = workflow([
        stage("a", proposal_step(tool_call("publish", text="draft")),
              compensation={"type": "proposal", "proposal": {"actions": [tool_call("unpublish", text="draft")]}}),
        stage("b", proposal_step(tool_call("explode"))),
    ], [{"from": "a", "to": "b"}])
    r = json.loads(gax_runtime.run_workflow(wf, tool_names=["publish", "unpublish", "explode"], tool_fn=tools))
    assert r["status"] == "compensated"
    assert "the printer is on fire" in r["stages"][1]["error"]
    assert [c[0] for c in tools.calls] == ["publish", "explode", "unpublish"]


class StopNow(KeyboardInterrupt):
    pass


class KeyboardInterruptLookalike(Exception):
    pass


@pytest.mark.parametrize("where", ["agent", "tool"])
@pytest.mark.parametrize("exc, stops", [
    (KeyboardInterrupt, True),
    (StopNow, True),  # an interrupt by its type, whatever its name
    (KeyboardInterruptLookalike, False),  # a name alone is no interrupt
])
def test_an_interrupt_raised_by_a_callable_stops_the_run(where, exc, stops):
    def raising_agent(spec_json, task):
        if json.loads(spec_json)["name"] == "halt":
            raise exc("halt")
        return agent(spec_json, task)

    def tool(name, params):
        raise exc("halt")

    agents = [{"name": "halt", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]
    first = ({"type": "pattern", "pattern": "pipeline", "task": "t", "agents": agents} if where == "agent"
             else proposal_step(tool_call("halt")))
    gax_runtime.register_agent_runner(raising_agent)
    wf = workflow([stage("a", first), stage("b", proposal_step(write("after", True)))], [{"from": "a", "to": "b"}])
    r = json.loads(gax_runtime.run_workflow(wf, tool_names=["halt"], tool_fn=tool))
    interrupted = r["stages"][0].get("error") == "stage 'a' failed: interrupted"
    assert interrupted == stops, r
    assert ("stage.b.succeeded" in r["final_state"]) == (where == "agent" and not stops), r


def test_chain_and_resume_take_python_tools():
    tools = Tools()
    first = json.loads(workflow([stage("a", proposal_step(tool_call("publish", text="one")))], wid="one"))
    second = json.loads(workflow([stage("g", gate()), stage("b", proposal_step(tool_call("publish", text="two")))],
                                 [{"from": "g", "to": "b"}], wid="two"))
    chain = json.loads(gax_runtime.workflow_chain(json.dumps([first, second]), tool_names=["publish"], tool_fn=tools))
    assert chain["status"] == "paused" and tools.calls == [("publish", {"text": "one"})]
    resumed = json.loads(gax_runtime.resume_workflow(json.dumps(chain["results"][1]["paused"]), "{}",
                                                     tool_names=["publish"], tool_fn=tools))
    assert resumed["status"] == "completed"
    assert tools.calls == [("publish", {"text": "one"}), ("publish", {"text": "two"})]


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"tool_names": ["x"]}, ValueError, "tool_names needs a tool_fn to serve them"),
    ({"tool_fn": 5}, TypeError, "tool_fn must be callable"),
])
def test_tool_argument_errors(kwargs, exc, text):
    wf = workflow([stage("a", proposal_step())])
    for call in (lambda: gax_runtime.run_workflow(wf, **kwargs),
                 lambda: gax_runtime.workflow_chain("[" + wf + "]", **kwargs),
                 lambda: gax_runtime.resume_workflow("{}", "{}", **kwargs)):
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text


def test_run_workflow_failure_compensates_newest_first():
    wf = workflow([
        stage("a", proposal_step(), compensation={"type": "stage_ref", "stage_id": "undo_a"}),
        stage("b", proposal_step(), compensation={"type": "proposal", "proposal": {"actions": [failing("x")]}}),
        stage("c", proposal_step(failing("boom"))),
        stage("undo_a", proposal_step()),
    ], [{"from": "a", "to": "b"}, {"from": "b", "to": "c"}])
    r = json.loads(gax_runtime.run_workflow(wf))
    assert r["status"] == "partially_compensated"
    assert [c["for_stage_id"] for c in r["compensations"]] == ["b", "a"]
    assert [c["status"] for c in r["compensations"]] == ["failed", "succeeded"]
    assert r["stages"][-1]["status"] == "failed"
    assert r["final_state"]["stage.c.succeeded"] is False


@pytest.mark.parametrize("args, exc, text", [
    (("{",), RuntimeError, "invalid workflow JSON: "),
    (('{"id":"w"}',), RuntimeError, "invalid workflow JSON: missing field `name`"),
    (('{"id":"w","name":"W","start":"a","stages":[],"edges":[]}',), RuntimeError, "workflow error: no start stage defined"),
    (('{"id":"w","name":"W","start":"a","stages":[],"edges":[]}', "[1]"), ValueError, "invalid initial state JSON: "),
    (('{"id":"w","name":"W","start":"a","stages":[],"edges":[]}', "{"), ValueError, "invalid initial state JSON: "),
])
def test_run_workflow_errors(args, exc, text):
    with pytest.raises(exc) as e:
        gax_runtime.run_workflow(*args)
    assert str(e.value).startswith(text), str(e.value)


def test_cycle_limit_returns_the_partial_result():
    wf = workflow([stage("a", proposal_step()), stage("b", proposal_step())],
                  [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}], max_iterations=3)
    r = json.loads(gax_runtime.run_workflow(wf))
    assert r["status"] == "failed"
    assert [s["stage_id"] for s in r["stages"]] == ["a", "b", "a"]
    assert r["error"] == "cycle limit reached after 3 iterations"


# ----- pause and resume ----------------------------------------------------------------------------


def paused_run():
    wf = workflow([
        stage("prep", proposal_step(write("draft", "v1"))),
        stage("review", gate("decision", [{"name": "choice", "field_type": "options", "options": ["ship", "hold"],
                                            "required": True}])),
        stage("ship", proposal_step(write("shipped", True))),
    ], [{"from": "prep", "to": "review"},
        {"from": "review", "to": "ship", "conditions": [{"key": "decision.choice", "value": "ship"}]}])
    r = json.loads(gax_runtime.run_workflow(wf))
    assert r["status"] == "paused"
    return r


def test_pause_and_resume_once():
    r = paused_run()
    cp = r["paused"]
    assert cp["paused_stage_id"] == "review" and cp["prompt"] == "Ship it?" and cp["iterations"] == 2
    assert len(cp["run_id"]) == 32 and "mac" in cp
    resumed = json.loads(gax_runtime.resume_workflow(json.dumps(cp), '{"choice": "ship"}'))
    assert resumed["status"] == "completed"
    assert [s["stage_id"] for s in resumed["stages"]] == ["prep", "review", "ship"]
    assert resumed["stages"][1]["output"] == {"type": "approval", "response": {"choice": "ship"}}
    assert resumed["final_state"]["decision"] == {"choice": "ship"}
    assert resumed["final_state"]["shipped"] is True
    with pytest.raises(RuntimeError) as e:
        gax_runtime.resume_workflow(json.dumps(cp), '{"choice": "ship"}')
    assert "already resumed" in str(e.value)


@pytest.mark.parametrize("edit, answers, text", [
    (None, '{"choice": "maybe"}',
     'workflow resume error: invalid approval input: field \'choice\' value "maybe" is not one of ["ship", "hold"]'),
    (None, "{}", "workflow resume error: invalid approval input: required field 'choice' is missing"),
    (None, "[]", "invalid approval input JSON: "),
    ("wf_state", '{"choice": "ship"}', "workflow resume error: invalid resume: checkpoint seal does not match"),
    ("run_id", '{"choice": "ship"}', "workflow resume error: invalid resume: run id '../x' is not a single"),
])
def test_resume_refusals(edit, answers, text):
    cp = paused_run()["paused"]
    if edit == "wf_state":
        cp["wf_state"]["draft"] = "tampered"
    elif edit == "run_id":
        cp["run_id"] = "../x"
    with pytest.raises(RuntimeError) as e:
        gax_runtime.resume_workflow(json.dumps(cp), answers)
    assert str(e.value).startswith(text), str(e.value)
    if edit is None and answers != "[]":
        # Answers that break the gate's rules leave the checkpoint usable.
        ok = json.loads(gax_runtime.resume_workflow(json.dumps(cp), '{"choice": "hold"}'))
        assert ok["status"] == "completed" and "shipped" not in ok["final_state"]


def test_resume_of_an_unreadable_checkpoint():
    with pytest.raises(RuntimeError) as e:
        gax_runtime.resume_workflow("{}", "{}")
    assert str(e.value).startswith("invalid paused checkpoint JSON: missing field `run_id`")


def test_list_paused_workflows(tmp_path):
    runs = tmp_path / "runs" / "deep"
    # A listing creates nothing.
    assert gax_runtime.list_paused_workflows(str(runs)) == "[]"
    assert not (tmp_path / "runs").exists()
    runs.mkdir(parents=True, mode=0o700)
    cps = [paused_run()["paused"] for _ in range(2)]
    for cp in cps:
        (runs / (cp["run_id"] + ".json")).write_text(json.dumps(cp))
    (runs / "broken.json").write_text("{")
    listed = json.loads(gax_runtime.list_paused_workflows(str(runs)))
    assert [s["run_id"] for s in listed] == sorted(cp["run_id"] for cp in cps)
    assert list(listed[0]) == ["run_id", "paused_stage_id", "prompt", "created_at"]
    assert listed[0]["prompt"] == "Ship it?"


def test_list_paused_workflows_reports_what_it_cannot_read(tmp_path):
    with pytest.raises(RuntimeError) as e:
        gax_runtime.list_paused_workflows("")
    assert "runs_dir is empty" in str(e.value)
    runs = tmp_path / "shared"
    runs.mkdir(mode=0o700)
    cp = paused_run()["paused"]
    (runs / (cp["run_id"] + ".json")).write_text(json.dumps(cp))
    runs.chmod(0o775)
    with pytest.raises(RuntimeError) as e:
        gax_runtime.list_paused_workflows(str(runs))
    assert "may be written by other users (mode 0775)" in str(e.value)
    runs.chmod(0o700)
    assert [s["run_id"] for s in json.loads(gax_runtime.list_paused_workflows(str(runs)))] == [cp["run_id"]]
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as e:
        gax_runtime.list_paused_workflows(str(tmp_path / "file"))
    assert "is not a directory" in str(e.value)


def run_child(tmp_path, script, *args, env=None, timeout=120, **kwargs):
    import os
    import subprocess
    import sys
    path = tmp_path / f"child_{abs(hash(script))}.py"
    path.write_text(script)
    env = dict(os.environ, GAX_HOME=str(tmp_path / "home")) if env is None else dict(env)
    # The module as this process found it, whatever the child's working directory.
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(gax_runtime.__file__)),
                                         env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, str(path), *args], capture_output=True, text=True, timeout=timeout,
                          env=env, **kwargs)


NO_RUNNER_SCRIPT = r"""
import json, sys, gax_runtime
builtin = {"id": "w", "name": "W", "start": "a", "edges": [], "stages": [
    {"id": "a", "name": "A", "step": {"type": "for_each", "items_from": "xs", "body":
        {"type": "proposal", "proposal": {"actions": [
            {"type": "state_write", "parameters": {"key": "k", "value": "{{item}}"}}]}}}}]}
r = json.loads(gax_runtime.run_workflow(json.dumps(builtin), '{"xs": [1, 2]}'))
print(r["status"])
agents = dict(builtin, stages=[{"id": "a", "name": "A", "step": {"type": "loop_until", "max_iterations": 1, "body":
    {"type": "pattern", "pattern": "pipeline", "task": "t", "agents": []}}}])
try:
    gax_runtime.run_workflow(json.dumps(agents))
except RuntimeError as e:
    print(e)
"""


def test_a_workflow_without_agents_needs_no_agent_runner(tmp_path):
    # A fresh process: no runner was ever registered there.
    out = run_child(tmp_path, NO_RUNNER_SCRIPT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "completed", "no agent runner: pass agent_fn or call register_agent_runner() first"]


NO_HOME_SCRIPT = r"""
import json, gax_runtime
wf = {"id": "w", "name": "W", "start": "g", "edges": [], "stages": [
    {"id": "g", "name": "G", "step": {"type": "approval", "prompt": "ok?", "fields": [], "output_key": "ok"}}]}
try:
    gax_runtime.run_workflow(json.dumps(wf))
except RuntimeError as e:
    print(e)
"""


def test_without_a_product_home_nothing_goes_to_the_working_directory(tmp_path):
    import os
    env = {k: v for k, v in os.environ.items() if k not in ("GAX_HOME", "HOME", "USERPROFILE")}
    work = tmp_path / "cwd"
    work.mkdir()
    out = run_child(tmp_path, NO_HOME_SCRIPT, env=env, cwd=str(work))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "workflow error: cannot seal checkpoint: no product home: set GAX_HOME or HOME to an absolute path")
    assert list(work.iterdir()) == []


PAUSE_SCRIPT = r"""
import json, sys, gax_runtime
wf = {"id": "w", "name": "W", "start": "g", "edges": [{"from": "g", "to": "s"}], "stages": [
    {"id": "g", "name": "G", "step": {"type": "approval", "prompt": "ok?", "fields": [], "output_key": "ok"}},
    {"id": "s", "name": "S", "step": {"type": "proposal", "proposal": {"actions": [
        {"type": "state_write", "parameters": {"key": "done", "value": True}}]}}}]}
print("ready", flush=True)
sys.stdin.readline()   # all start together
print(json.dumps(json.loads(gax_runtime.run_workflow(json.dumps(wf)))["paused"]), flush=True)
"""


def test_processes_pausing_at_once_on_a_fresh_home_all_resume(tmp_path):
    import os
    import subprocess
    import sys
    script = tmp_path / "pause.py"
    script.write_text(PAUSE_SCRIPT)
    env = dict(os.environ, GAX_HOME=str(tmp_path / "home"))
    kids = [subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env) for _ in range(6)]
    try:
        for k in kids:
            assert k.stdout.readline().strip() == "ready"
        for k in kids:
            k.stdin.write("go\n")
            k.stdin.flush()
        outs = [k.communicate(timeout=120) for k in kids]
    finally:
        for k in kids:
            if k.poll() is None:
                k.kill()
                k.wait()
    for (stdout, stderr), k in zip(outs, kids):
        assert k.returncode == 0, stderr
        r = json.loads(gax_runtime.resume_workflow(stdout.strip(), "{}"))
        assert r["status"] == "completed" and r["final_state"]["done"] is True


RESUME_SCRIPT = r"""
import json, sys, threading, gax_runtime
cp, mode = sys.stdin.readline(), sys.argv[1]
def tool(name, params):
    if mode == "hang":
        print("in stage", flush=True)
        threading.Event().wait()   # killed here
    print("ran", flush=True)
    return "{}"
try:
    r = json.loads(gax_runtime.resume_workflow(cp, "{}", tool_names=["send"], tool_fn=tool))
    print(r["status"], flush=True)
except RuntimeError as e:
    print("refused:", e, flush=True)
"""


def tool_paused_run():
    wf = workflow([
        stage("g", gate("ok")),
        stage("send", proposal_step({"type": "tool_call", "tool": "send", "parameters": {}, "max_retries": 0})),
    ], [{"from": "g", "to": "send"}])
    return json.loads(gax_runtime.run_workflow(wf))["paused"]


def test_a_resume_killed_in_its_first_stage_can_be_resumed_again(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    cp = json.dumps(tool_paused_run())
    script = tmp_path / "resume.py"
    script.write_text(RESUME_SCRIPT)
    env = dict(os.environ, GAX_HOME=str(tmp_path / "home"))
    kid = subprocess.Popen([sys.executable, str(script), "hang"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env)
    try:
        kid.stdin.write(cp + "\n")
        kid.stdin.flush()
        assert kid.stdout.readline().strip() == "in stage"
        # While it runs, the checkpoint is not resumed a second time.
        busy = run_child(tmp_path, RESUME_SCRIPT, "ok", input=cp + "\n")
        assert busy.returncode == 0, busy.stderr
        assert "is being resumed by a process that still runs" in busy.stdout, busy.stdout + busy.stderr
    finally:
        kid.send_signal(signal.SIGKILL)
        kid.wait()
    again = run_child(tmp_path, RESUME_SCRIPT, "ok", input=cp + "\n")
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines() == ["ran", "completed"], again.stdout + again.stderr
    with pytest.raises(RuntimeError) as e:
        gax_runtime.resume_workflow(cp, "{}", tool_names=["send"], tool_fn=lambda n, p: "{}")
    assert "already resumed" in str(e.value)


def test_processes_resuming_one_checkpoint_at_once_run_it_once(tmp_path):
    import os
    import subprocess
    import sys
    cp = json.dumps(tool_paused_run())
    script = tmp_path / "resume.py"
    script.write_text(RESUME_SCRIPT)
    env = dict(os.environ, GAX_HOME=str(tmp_path / "home"))
    kids = [subprocess.Popen([sys.executable, str(script), "ok"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env) for _ in range(4)]
    outs = []
    try:
        for k in kids:
            k.stdin.write(cp + "\n")
            k.stdin.flush()
        outs = [k.communicate(timeout=120)[0] for k in kids]
    finally:
        for k in kids:
            if k.poll() is None:
                k.kill()
                k.wait()
    assert [k.returncode for k in kids] == [0] * len(kids), outs
    assert sum(o.splitlines() == ["ran", "completed"] for o in outs) == 1, outs
    assert all(o.startswith("refused:") for o in outs if "ran" not in o), outs


# ----- chains ----------------------------------------------------------------------------------------


def test_chain_carries_state_and_stops_at_a_pause():
    first = workflow([stage("a", proposal_step(write("k", "from first")))], wid="one")
    second = workflow([stage("g", gate())], wid="two")
    third = workflow([stage("z", proposal_step(write("never", 1)))], wid="three")
    r = json.loads(gax_runtime.workflow_chain(json.dumps([json.loads(first), json.loads(second), json.loads(third)]),
                                              '{"k": "initial", "base": 1}'))
    assert list(r) == ["paused_at_index", "results", "status"]
    assert r["status"] == "paused" and r["paused_at_index"] == 1
    assert len(r["results"]) == 2
    assert r["results"][1]["final_state"]["k"] == "from first"
    assert r["results"][1]["final_state"]["base"] == 1


def test_chain_errors():
    good = json.loads(workflow([stage("a", proposal_step())]))
    bad = json.loads(workflow([stage("a", proposal_step())]))
    bad["start"] = "nope"
    bad["id"] = "broken"
    for args, text in [(("{}",), "invalid workflows JSON (expected an array): "),
                       (("[]",), "workflow chain requires at least one workflow"),
                       ((json.dumps([good, bad, good]),),
                        "workflow at index 1 ('broken') failed static verification: start stage 'nope' does not exist")]:
        with pytest.raises(RuntimeError) as e:
            gax_runtime.workflow_chain(*args)
        assert str(e.value).startswith(text), str(e.value)


# ----- verify_workflow -------------------------------------------------------------------------------


def test_verify_workflow_report():
    wf = workflow([stage("a", proposal_step()), stage("b", proposal_step()), stage("lost", proposal_step())],
                  [{"from": "a", "to": "b", "conditions": [{"key": "nobody"}]}, {"from": "b", "to": "a"}])
    r = json.loads(gax_runtime.verify_workflow(wf))
    assert list(r) == ["has_cycles", "issues", "reachable_stages", "semantic", "unreachable_stages", "valid"]
    assert r["valid"] is True and r["has_cycles"] is True
    assert sorted(r["reachable_stages"]) == ["a", "b"] and r["unreachable_stages"] == ["lost"]
    assert 'WorkflowIssue { severity: "warning", stage_id: None, message: "workflow contains cycles (ensure max_iterations is set)" }' in r["issues"]
    assert r["semantic"] == ["edge a->b branches on state key 'nobody', which no stage produces (the branch may never be taken)"]
    with pytest.raises(RuntimeError) as e:
        gax_runtime.verify_workflow("[")
    assert str(e.value).startswith("invalid workflow JSON: ")


# ----- build_automation_workflow --------------------------------------------------------------------


def test_build_automation_workflow_runs():
    spec = {"id": "auto", "name": "Auto", "dedup_store": "feed", "hash_fields": ["id"],
            "poll": {"id": "poll", "actions": [write("items", [{"id": 1}, {"id": 2}, {"id": 1}])]},
            "worker": {"pattern": "pipeline", "task": "handle {{item}}",
                       "agents": [{"name": "w", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]}}
    wf = gax_runtime.build_automation_workflow(json.dumps(spec))
    doc = json.loads(wf)
    assert [s["id"] for s in doc["stages"]] == ["poll", "dedup", "process"]
    assert json.loads(gax_runtime.verify_workflow(wf))["valid"] is True
    r = json.loads(gax_runtime.run_workflow(wf))
    assert r["status"] == "completed", r
    assert r["final_state"]["foreach.process.count"] == 2
    assert r["final_state"]["foreach.process.0.answer"] == 'w did: handle {"id":1}'
    with pytest.raises(RuntimeError) as e:
        gax_runtime.build_automation_workflow('{"id":"a"}')
    assert str(e.value).startswith("invalid automation spec JSON: missing field `name`")


# ----- Time limits while Python runs ------------------------------------------------------------------

# The slow agent or tool holds until the test releases it, which it does only after the run returned
# (bounded, so the old fault ends too): only a limit that fires while Python runs lets it return first.
TIME_LIMIT_SCRIPT = r"""
import json, sys, threading, gax_runtime
what = sys.argv[1]
release, let_go = threading.Event(), threading.Event()
def hold():
    release.wait(20)
    let_go.set()
def agent(spec, task):
    name = json.loads(spec)["name"]
    if name == "slow":
        hold()
    return json.dumps({"name": name, "answer": "late" if name == "slow" else "quick", "turns": 1, "tool_calls": 0,
                       "duration_ms": 0})
def tool(name, params):
    if name == "slow":
        hold()
    return '"late"'
gax_runtime.register_agent_runner(agent)
def agents(*names):
    return [{"name": n, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}} for n in names]
slow_call = {"type": "tool_call", "tool": "slow", "parameters": {}, "max_retries": 0}
steps = {
    "agent": ({"type": "pattern", "pattern": "pipeline", "task": "t", "agents": agents("slow")}, 100),
    "tool": ({"type": "proposal", "proposal": {"actions": [slow_call]}}, 100),
    "sink": ({"type": "deliver", "sinks": [{"id": "s", "actions": [slow_call]}]}, 100),
    "fleet": ({"type": "pattern", "pattern": "fleet", "task": "t", "agents": agents("slow", "quick"),
               "config": {"timeout_secs": 1}}, None),
}
step, limit = steps[what]
stage = {"id": "a", "name": "A", "step": step}
if limit is not None:
    stage["timeout_ms"] = limit
wf = {"id": "w", "name": "W", "start": "a", "stages": [stage], "edges": []}
r = json.loads(gax_runtime.run_workflow(json.dumps(wf), tool_names=["slow"], tool_fn=tool))
returned_first = not let_go.is_set()
release.set()
let_go.wait(20)
st = r["stages"][0]
outputs = [[o["name"], o["answer"], o["error"]] for o in (st.get("output") or {}).get("outputs", [])]
print(json.dumps({"returned_first": returned_first, "status": r["status"], "stage": st["status"],
                  "error": st.get("error"), "answer": r["final_state"].get("stage.a.answer"), "outputs": outputs}))
"""


@pytest.mark.parametrize("what, stage, error, answer", [
    ("agent", "failed", "stage 'a' timed out after 100ms", None),
    ("tool", "failed", "stage 'a' timed out after 100ms", None),
    ("sink", "failed", "stage 'a' timed out after 100ms", None),
    # The fleet's own limit fails the slow agent; the stage goes on with the quick one.
    ("fleet", "succeeded", None, "1 succeeded, 1 failed"),
])
def test_a_time_limit_holds_while_python_runs(tmp_path, what, stage, error, answer):
    import os
    import subprocess
    import sys
    script = tmp_path / "limit.py"
    script.write_text(TIME_LIMIT_SCRIPT)
    env = dict(os.environ, GAX_HOME=str(tmp_path / "home"))
    out = subprocess.run([sys.executable, str(script), what], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["returned_first"], got
    assert (got["stage"], got["error"], got["answer"]) == (stage, error, answer), got
    assert got["status"] == ("completed" if stage == "succeeded" else "failed"), got
    if what == "fleet":
        assert got["outputs"] == [["slow", "Timed out after 1s", "timeout"], ["quick", "quick", None]], got


def test_a_workflows_python_tools_run_one_at_a_time():
    # Two independent tool calls of one proposal: the first waits (bounded) for the other to join it
    # at a barrier, which only a second call running at the same time could do.
    import threading
    barrier = threading.Barrier(2, timeout=0.5)
    seen = []

    def tool(name, params):
        try:
            barrier.wait()
            seen.append("together")
        except threading.BrokenBarrierError:
            seen.append("alone")
        return "{}"

    calls = [dict(tool_call(name), failure_behavior="skip") for name in ("t1", "t2")]  # a concurrent level
    wf = workflow([stage("a", proposal_step(*calls))])
    r = json.loads(gax_runtime.run_workflow(wf, tool_names=["t1", "t2"], tool_fn=tool))
    assert r["status"] == "completed", r
    assert seen == ["alone", "alone"]


# ----- Ctrl-C ----------------------------------------------------------------------------------------

INTERRUPT_SCRIPT = r"""
import json, os, signal, sys, threading, gax_runtime
hang_in = sys.argv[1]   # "agent" or "tool": what runs when Ctrl-C comes
started = threading.Event()
def hang():
    started.set()
    threading.Event().wait(3)   # slow work, still running when Ctrl-C comes
def agent(spec, task):
    name = json.loads(spec)["name"]
    if name == "hang":
        hang()
    if name == "undo":
        print("agent compensated", flush=True)
    return json.dumps({"name": name, "answer": "ok", "turns": 0, "tool_calls": 0, "duration_ms": 0})
def tool(name, params):
    if name == "hang":
        hang()
    if name == "unsend":
        print("tool compensated", flush=True)
    return "{}"
gax_runtime.register_agent_runner(agent)
def interrupter():
    started.wait(60)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupter, daemon=True).start()
def pattern(name):
    return {"type": "pattern", "pattern": "pipeline", "task": "t",
            "agents": [{"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]}
def tool_proposal(name):
    return {"actions": [{"type": "tool_call", "tool": name, "parameters": {}, "max_retries": 0}]}
hanging = pattern("hang") if hang_in == "agent" else {"type": "proposal", "proposal": tool_proposal("hang")}
wf = {"id": "w", "name": "W", "start": "a",
      "edges": [{"from": "a", "to": "a2"}, {"from": "a2", "to": "b"}, {"from": "b", "to": "c"}], "stages": [
    {"id": "a", "name": "A", "step": {"type": "proposal", "proposal": {"actions": []}},
     "compensation": {"type": "stage_ref", "stage_id": "undo"}},
    {"id": "a2", "name": "A2", "step": {"type": "proposal", "proposal": tool_proposal("send")},
     "compensation": {"type": "proposal", "proposal": tool_proposal("unsend")}},
    {"id": "b", "name": "B", "step": hanging},
    {"id": "c", "name": "C", "step": {"type": "proposal", "proposal": {"actions": []}}},
    {"id": "undo", "name": "Undo", "step": pattern("undo")}]}
try:
    gax_runtime.run_workflow(json.dumps(wf), tool_names=["hang", "send", "unsend"], tool_fn=tool)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
"""


def opened_by(pid, path, limit=60.0):
    """Waits (bounded) until process `pid` holds `path` open."""
    import os
    import time
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            return False
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == os.path.realpath(path):
                    return True
            except OSError:
                pass
        time.sleep(0.005)
    return False


LOCKED_SCRIPT = r"""
import json, os, signal, sys, gax_runtime
what, cp = sys.argv[1], sys.stdin.readline()
dedup = {"id": "w", "name": "W", "start": "d", "edges": [], "stages": [
    {"id": "d", "name": "D", "step": {"type": "dedup", "items_from": "xs", "into": "new", "store": "inbox"}}]}
try:
    print("calling", flush=True)
    if what == "resume":
        gax_runtime.resume_workflow(cp, "{}", tool_names=["send"], tool_fn=lambda n, p: "{}")
    else:
        gax_runtime.run_workflow(json.dumps(dedup), '{"xs": [1]}')
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("what, lock", [
    ("resume", "workflow/resumed.lock"),
    ("dedup", "workflow-dedup/inbox.json.lock"),
])
def test_ctrl_c_ends_a_wait_for_a_lock_another_process_holds(tmp_path, what, lock):
    import fcntl
    import os
    import signal
    import subprocess
    import sys
    cp = json.dumps(tool_paused_run())
    path = tmp_path / "home" / lock
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)  # held by this process for the whole test
    try:
        script = tmp_path / "locked.py"
        script.write_text(LOCKED_SCRIPT)
        env = dict(os.environ, GAX_HOME=str(tmp_path / "home"))
        kid = subprocess.Popen([sys.executable, str(script), what], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
        try:
            kid.stdin.write(cp + "\n")
            kid.stdin.flush()
            assert kid.stdout.readline().strip() == "calling"
            # The child opens the lock file just before it waits for the lock.
            assert opened_by(kid.pid, path), "the child never came to the lock"
            kid.send_signal(signal.SIGINT)
            # Well within the lock wait's own bound (30 s): the Ctrl-C ended it.
            out, err = kid.communicate(timeout=20)
        finally:
            if kid.poll() is None:
                kid.kill()
                kid.wait()
        # The child exits cleanly too: its interrupted run winds down behind the Ctrl-C while the
        # interpreter exits.
        assert kid.returncode == 0, out + err
        assert out.splitlines() == ["interrupted"], out + err
    finally:
        os.close(fd)


CYCLE_SCRIPT = r"""
import json, os, signal, threading, gax_runtime
wf = {"id": "w", "name": "W", "start": "a", "max_iterations": 4000000000,
      "edges": [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}], "stages": [
    {"id": "a", "name": "A", "step": {"type": "proposal", "proposal": {"actions": [
        {"type": "state_write", "parameters": {"key": "k", "value": 1}}]}}},
    {"id": "b", "name": "B", "step": {"type": "proposal", "proposal": {"actions": []}}}]}
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    gax_runtime.run_workflow(json.dumps(wf))
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_stops_a_workflow_of_built_in_stages(tmp_path):
    # The cycle would run for hours: only the Ctrl-C ends it within the child's time limit.
    out = run_child(tmp_path, CYCLE_SCRIPT, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted"]


@pytest.mark.parametrize("hang_in", ["agent", "tool"])
def test_ctrl_c_stops_the_run_and_compensates(tmp_path, hang_in):
    import subprocess
    import sys
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    env = dict(__import__("os").environ, GAX_HOME=str(tmp_path / "home"))
    out = subprocess.run([sys.executable, str(script), hang_in], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    # Newest first: the tool that undoes the second stage, then the agent that undoes the first.
    assert out.stdout.splitlines() == ["tool compensated", "agent compensated", "interrupted"]
