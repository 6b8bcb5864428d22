"""gax_runtime.execute: a proposal run in-process against a Python tool function."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import gax_runtime
import pytest
from sanitizer_env import sanitizer_env


def proposal(*actions, pid="p1"):
    return json.dumps({"id": pid, "actions": list(actions)})


def tool_call(aid, tool, params=None, **extra):
    return {"id": aid, "type": "tool_call", "tool": tool, "parameters": params or {}, **extra}


def run(actions, tools, fn):
    return json.loads(gax_runtime.execute(proposal(*actions), tools, fn))


def result_of(res, aid):
    return next(r for r in res["results"] if r["action_id"] == aid)


class Recorder:
    def __init__(self, reply):
        self.reply = reply
        self.calls = []

    def __call__(self, name, params):
        self.calls.append((name, params))
        return self.reply(name, params) if callable(self.reply) else self.reply


# --- the tool function contract ---------------------------------------------------------------

@pytest.mark.parametrize(
    "reply, status, output",
    [
        ('"ok"', "succeeded", "ok"),
        ('{"n": [1, 2.5, null, true]}', "succeeded", {"n": [1, 2.5, None, True]}),
        ("7", "succeeded", 7),
        ("null", "succeeded", None),
    ],
)
def test_tool_result_json_becomes_the_output(reply, status, output):
    res = run([tool_call("a", "t")], ["t"], Recorder(reply))
    r = result_of(res, "a")
    assert r["status"] == status
    assert r.get("output") == output


def test_parameters_reach_python_compact_with_sorted_members():
    rec = Recorder('"ok"')
    run([tool_call("a", "t", {"b": 1, "a": {"z": 1, "y": "é"}})], ["t"], rec)
    assert rec.calls == [("t", '{"a":{"y":"é","z":1},"b":1}')]


@pytest.mark.parametrize(
    "behaviour, message, terminal, calls",
    [
        # A plain exception is retryable: the first attempt and max_retries more.
        (ValueError("boom"), "Python tool error: ValueError: boom", False, 3),
        (gax_runtime.TerminalToolError("quota"), "Python tool error: TerminalToolError: quota", True, 1),
        (type("Sub", (gax_runtime.TerminalToolError,), {})("sub"), "Python tool error: Sub: sub", True, 1),
        ({"a": 1}, "Python tool error: TypeError: expected str, got dict", False, 3),
        ("", "invalid tool result JSON: EOF while parsing a value at line 1 column 0", False, 3),
        ("{", "invalid tool result JSON: EOF while parsing an object at line 1 column 1", False, 3),
        ("\udc80", "Python tool error: UnicodeEncodeError: ", False, 3),
    ],
)
def test_tool_failures(behaviour, message, terminal, calls):
    def fn(name, params):
        fn.calls += 1
        if isinstance(behaviour, BaseException):
            raise behaviour
        return behaviour

    fn.calls = 0
    res = run([tool_call("a", "t", max_retries=2, failure_behavior="retry")], ["t"], fn)
    r = result_of(res, "a")
    assert r["status"] == "failed"
    assert r["error"].startswith(message), r["error"]
    assert fn.calls == calls
    assert r.get("terminal", False) == terminal


def test_exception_whose_str_fails():
    class Odd(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def fn(name, params):
        raise Odd()

    res = run([tool_call("a", "t", max_retries=0)], ["t"], fn)
    assert result_of(res, "a")["error"] == "Python tool error: test_exception_whose_str_fails.<locals>.Odd: <exception str() failed>"


def test_none_and_uncallable_tool_functions_fail_each_call_retryably():
    for fn in (None, 5):
        res = run([tool_call("a", "t", max_retries=1, failure_behavior="retry")], ["t"], fn)
        r = result_of(res, "a")
        assert r["status"] == "failed"
        assert r["error"].startswith("Python tool error: TypeError: "), r["error"]
        assert "not callable" in r["error"]
        assert not r.get("terminal", False)
        assert res["cost"]["retries"] == 1


def test_wrong_tool_signature_is_a_tool_failure():
    res = run([tool_call("a", "t", max_retries=0)], ["t"], lambda: '"x"')
    assert result_of(res, "a")["error"].startswith("Python tool error: TypeError: ")


@pytest.mark.parametrize("mode", ["streaming", "long_running"])
def test_streaming_tools_fail_without_calling_python(mode):
    rec = Recorder('"ok"')
    res = run([tool_call("a", "t", invocation_mode=mode, max_retries=0)], ["t"], rec)
    r = result_of(res, "a")
    assert r["status"] == "failed"
    assert r["error"] == "tool 't': this executor does not support streaming/long-running invocation"
    assert rec.calls == []


def test_built_in_file_tool_names_reach_the_python_function():
    rec = Recorder('"from python"')
    res = run([tool_call("a", "read_file", {"path": "/etc/hostname"})], ["read_file"], rec)
    assert result_of(res, "a")["output"] == "from python"
    assert rec.calls == [("read_file", '{"path":"/etc/hostname"}')]


def test_empty_tool_names_still_runs_the_proposal():
    res = json.loads(gax_runtime.execute(proposal({"id": "w", "type": "state_write",
                                                    "parameters": {"key": "k", "value": 1}}), [], None))
    assert result_of(res, "w")["status"] == "succeeded"


def test_tuple_of_names_and_repeated_names_are_accepted():
    res = json.loads(gax_runtime.execute(proposal(tool_call("a", "t")), ("t", "t"), Recorder('"ok"')))
    assert result_of(res, "a")["status"] == "succeeded"


def test_calls_start_from_empty_state():
    write = {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 1}}
    read = {"id": "r", "type": "state_read", "parameters": {"key": "k"}}
    first = json.loads(gax_runtime.execute(proposal(write, read), [], None))
    assert result_of(first, "r")["output"] == 1
    second = json.loads(gax_runtime.execute(proposal(read), [], None))
    assert result_of(second, "r").get("output") is None


def test_result_is_compact_json_in_declared_field_order():
    text = gax_runtime.execute(proposal(tool_call("a", "t")), ["t"], Recorder('"ok"'))
    assert ": " not in text and ", " not in text
    assert list(json.loads(text)) == ["proposal_id", "original_proposal_id", "final_proposal", "replan_lineage",
                                      "accepted_proposal_preimages", "results", "cost"]


@pytest.mark.parametrize("params", [
    {},
    {"n": 7, "text": "x" * 32},
    {"z": None, "a": [True, False, -9007199254740991, 9007199254740991], "m": 'q"uo\\te'},
    {"o": {"b": {"d": 1, "c": [{"y": 2, "x": 3}]}, "a": "caf\u00e9 \U0001F600"}},
    {"t": "line\nbreak\ttab\u0001", "f": 1.5, "g": -0.25},
])
def test_every_attempt_gets_the_parameters_as_compact_json_with_sorted_keys(params):
    # The first attempt fails, so the same text is handed over twice.
    rec = Recorder(lambda name, p: (_ for _ in ()).throw(ValueError("again")) if len(rec.calls) == 1 else '"ok"')
    res = run([tool_call("a", "t", params, max_retries=1, failure_behavior="retry")], ["t"], rec)
    expected = json.dumps(params, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert [c[1] for c in rec.calls] == [expected, expected]
    assert result_of(res, "a")["status"] == "succeeded"


# --- argument and proposal errors --------------------------------------------------------------

def test_malformed_proposal_raises_value_error_without_calling_python():
    rec = Recorder('"ok"')
    with pytest.raises(ValueError) as e:
        gax_runtime.execute("{", ["t"], rec)
    assert str(e.value) == "EOF while parsing an object at line 1 column 1"
    with pytest.raises(ValueError, match="^missing field `actions`"):
        gax_runtime.execute("{}", ["t"], rec)
    assert rec.calls == []


def test_text_signature():
    assert gax_runtime.execute.__text_signature__ == "(proposal_json, tool_names, tool_fn)"


# --- concurrency, re-entrancy, interruption ----------------------------------------------------

def test_a_tool_may_call_execute_again_without_deadlock():
    inner = proposal(tool_call("i", "leaf"), pid="inner")

    def fn(name, params):
        if name == "leaf":
            return '"leaf"'
        depth = json.loads(params)["depth"]
        if depth == 0:
            return gax_runtime.execute(inner, ["leaf"], fn)
        nested = proposal(tool_call("n", "nest", {"depth": depth - 1}), pid=f"d{depth}")
        return gax_runtime.execute(nested, ["nest", "leaf"], fn)

    # Nesting deeper than the runtime has workers, from several threads at once.
    outs = []

    def worker():
        res = run([tool_call("a", "nest", {"depth": 12})], ["nest", "leaf"], fn)
        outs.append(result_of(res, "a")["status"])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert outs == ["succeeded"] * 4


def test_a_sequential_proposal_runs_on_the_calling_thread_alone():
    # Python tools of a level run in turn, and the run itself, happen on the
    # thread that called execute: a fresh process runs one without starting
    # any thread; a concurrent level, a timed retry and a nested execute need
    # none either. (Run in a child, where no earlier test built the workers.)
    child = textwrap.dedent("""
        import json, os, threading, gax_runtime
        me = threading.get_native_id()
        seen = set()
        def fn(name, params):
            seen.add(threading.get_native_id())
            if name == "nest":
                return gax_runtime.execute(json.dumps({"id": "in", "actions": [
                    {"id": "x", "type": "tool_call", "tool": "t", "parameters": {}}]}), ["t"], fn)
            if name == "flaky" and json.loads(params).get("n") not in seen_flaky:
                seen_flaky.add(json.loads(params).get("n"))
                raise ValueError("first call fails")
            return '"ok"'
        seen_flaky = set()
        acts = [{"id": f"a{i}", "type": "tool_call", "tool": "t", "parameters": {"n": i}} for i in range(5)]
        acts += [{"id": f"c{i}", "type": "tool_call", "tool": "t", "parameters": {"n": i},
                  "failure_behavior": "skip"} for i in range(5)]
        acts += [{"id": "r", "type": "tool_call", "tool": "flaky", "parameters": {"n": 1},
                  "failure_behavior": "retry", "max_retries": 2},
                 {"id": "n", "type": "tool_call", "tool": "nest", "parameters": {}}]
        res = json.loads(gax_runtime.execute(json.dumps({"id": "p", "actions": acts}), ["t", "flaky", "nest"], fn))
        assert all(r["status"] == "succeeded" for r in res["results"]), res["results"]
        # A level of actions that all run together: their calls too stay on this thread.
        level = [{"id": f"l{i}", "type": "tool_call", "tool": "t", "parameters": {"n": i},
                  "failure_behavior": "skip"} for i in range(20)]
        res = json.loads(gax_runtime.execute(json.dumps({"id": "q", "actions": level}), ["t"], fn))
        assert [r["status"] for r in res["results"]] == ["succeeded"] * 20, res["results"]
        print(len(os.listdir("/proc/self/task")), seen == {me})
    """)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "True"], out.stdout


def test_eight_threads_of_500_calls_get_their_own_results():
    errors = []

    def worker(k):
        try:
            for i in range(500):
                tag = f"{k}-{i}"
                res = run([tool_call("a", "echo", {"tag": tag}),
                           {"id": "w", "type": "state_write", "parameters": {"key": "tag", "value": tag}},
                           {"id": "r", "type": "state_read", "parameters": {"key": "tag"}}],
                          ["echo"], lambda n, p: p)
                assert result_of(res, "a")["output"] == {"tag": tag}
                assert result_of(res, "r")["output"] == tag
        except BaseException as e:  # reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


INTERRUPT_SCRIPT = """
import json, os, signal, sys, threading, time, gax_runtime
case = sys.argv[1]
started = threading.Event()
calls = []
def tool(name, params):
    calls.append(name)
    started.set()
    if case == "in_tool":
        # Bounded; Ctrl-C ends it. In short steps: a signal that lands just
        # before a long blocking wait would not wake that wait.
        for _ in range(6000):
            time.sleep(0.01)
        return '"late"'
    raise ValueError("fails, and the runtime backs off before retrying")
def interrupter():
    started.wait(60)
    # To the main thread itself: sent to the process, the signal may be taken
    # by this thread, and the main thread's wait would not be woken.
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
threading.Thread(target=interrupter, daemon=True).start()
p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {},
                                        "max_retries": 100, "failure_behavior": "retry"}]})
if case == "in_tool_of_a_level":
    # Five actions run together: their calls queue on this thread; the first one takes the interrupt.
    case = "in_tool"
    p = json.dumps({"id": "p", "actions": [{"id": f"a{i}", "type": "tool_call", "tool": "t", "parameters": {},
                                            "failure_behavior": "skip"} for i in range(5)]})
t0 = time.monotonic()
try:
    gax_runtime.execute(p, ["t"], tool)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", len(calls), time.monotonic() - t0 < 30)
# The interpreter is still usable, and so is execute.
print(json.loads(gax_runtime.execute(p, ["t"], lambda n, q: '"again"'))["results"][0]["output"])
"""


@pytest.mark.parametrize("case", ["in_tool", "between_retries", "in_tool_of_a_level"])
def test_ctrl_c_stops_a_long_execute(tmp_path, case):
    # In a child process, so the interrupt cannot reach the test runner.
    # "in_tool": the tool runs on the calling (main) thread and takes the
    # KeyboardInterrupt itself; "between_retries": the runtime waits out a
    # back-off while the caller waits.
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    out = subprocess.run([sys.executable, str(script), case], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert lines[0].startswith("interrupted ") and lines[0].endswith(" True"), out.stdout
    assert int(lines[0].split()[1]) < 100  # stopped long before the retries ran out
    if case == "in_tool_of_a_level":
        assert int(lines[0].split()[1]) == 1  # the other calls of the level never started
    assert lines[1] == "again"


AFTER_INTERRUPT_SCRIPT = """
import json, os, signal, threading, time, gax_runtime
calls = []
first = threading.Event()
def tool(name, params):
    calls.append(name)
    first.set()
    raise ValueError("fails; the runtime backs off, then retries")
p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {},
                                        "max_retries": 100, "failure_behavior": "retry"}]})
for _ in range(5):  # until the interrupt reaches execute() rather than the tool
    calls.clear()
    first.clear()
    def interrupter():
        first.wait(60)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupter, daemon=True).start()
    try:
        gax_runtime.execute(p, ["t"], tool)
    except KeyboardInterrupt:
        break
at_interrupt = len(calls)
# Left running, the run's retries come 0.1, 0.2, 0.4, 0.8 s apart: wait for two of them at most.
deadline = time.monotonic() + 3
while time.monotonic() < deadline and len(calls) <= at_interrupt + 1:
    time.sleep(0.05)
print(at_interrupt, len(calls))
"""


def test_after_ctrl_c_no_new_tool_call_starts(tmp_path):
    # The interrupt cancels the run's token: the retry wait ends and no attempt follows. One call
    # already past its check may still start; a run left going would make one call after another.
    script = tmp_path / "after_interrupt.py"
    script.write_text(AFTER_INTERRUPT_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    at_interrupt, later = map(int, out.stdout.split())
    assert at_interrupt >= 1
    assert later <= at_interrupt + 1, out.stdout


class SlowOnce:
    """Takes longer than the action's time limit on its first call only."""

    def __init__(self, first_takes):
        self.first_takes = first_takes
        self.calls = 0

    def __call__(self, name, params):
        self.calls += 1
        if self.calls == 1:
            time.sleep(self.first_takes)
            return '"late"'
        return '"on time"'


@pytest.mark.parametrize(
    "max_retries, status, output, calls",
    [(1, "succeeded", "on time", 2), (0, "failed", None, 1)],
)
def test_a_python_tool_past_its_time_limit_fails_the_attempt(max_retries, status, output, calls):
    # The Python call cannot be cut short; once it returns, its late output is dropped and the
    # attempt counts as timed out, retried while retries remain.
    tool = SlowOnce(first_takes=0.5)
    res = run([tool_call("a", "t", timeout_ms=50, failure_behavior="retry", max_retries=max_retries)], ["t"], tool)
    r = result_of(res, "a")
    assert r["status"] == status
    assert r.get("output") == output
    assert tool.calls == calls
    if status == "failed":
        assert r["error"] == "action timed out after 50ms"


def test_ten_thousand_calls_leave_memory_flat():
    import gc
    import tracemalloc

    def rss_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)

    text = proposal(tool_call("a", "t", {"x": "y" * 100}), tool_call("b", "t", max_retries=0, failure_behavior="skip"),
                    {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": [1, 2, 3]}})

    def fn(name, params):
        if json.loads(params) == {}:
            raise ValueError("fails every time")
        return params

    def calls(n):
        for _ in range(n):
            gax_runtime.execute(text, ["t"], fn)

    calls(2000)  # warm-up: pools, arenas, caches
    threads0 = len(os.listdir("/proc/self/task"))
    gc.collect()
    tracemalloc.start()
    snap0 = tracemalloc.take_snapshot()
    rss0 = rss_kib()
    calls(10_000)
    gc.collect()
    rss1 = rss_kib()
    snap1 = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in snap1.compare_to(snap0, "filename"))
    # A leak of one object per call would be 10,000 objects: far above these.
    assert grown < 64 * 1024, grown
    # Under a sanitizer every freed block waits in its quarantine (256 MiB) before it is reused, so
    # the resident size grows with every allocation and says nothing of a leak there: the count of
    # Python's blocks above still holds.
    if not sanitizer_env():
        assert rss1 - rss0 < 8 * 1024, (rss0, rss1)
    # Calls start no threads of their own: Python tools run on the calling thread.
    assert len(os.listdir("/proc/self/task")) <= threads0
