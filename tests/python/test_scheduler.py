"""The task scheduler's module functions: task documents, occurrences run with a Python agent
function, command tasks on a cadence, crontab entries (against a throw-away user's crontab, never
the machine user's own) and their renderings, schedule analysis and cadence phrases."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import gax_runtime
import pytest
from sanitizer_env import interpreter_inside


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private product home for the store; GAX_HOME keeps the user's own store out of reach."""
    h = tmp_path / "gaxhome"
    monkeypatch.setenv("GAX_HOME", str(h))
    return h


def agent(answers=None, fail=False, seen=None):
    def fn(spec_json, task):
        spec = json.loads(spec_json)
        if seen is not None:
            seen.append((spec, task))
        if fail:
            raise ValueError("agent broke")
        return json.dumps({"name": spec["name"], "answer": f"did {task}", "turns": 1, "tool_calls": 0,
                           "duration_ms": 1.0, "error": None})
    return fn


def task_doc(trigger="once", schedule="", **extra):
    t = json.loads(gax_runtime.create_task("job", "do it", trigger, schedule))
    t.update(extra)
    return t


# --- documents, phrases and analysis -----------------------------------------------------------

def test_create_task_document_and_trigger_mapping(home):
    t = gax_runtime.create_task("n", "p", "interval", "30m", "sys")
    doc = json.loads(t)
    assert list(doc) == ["id", "name", "prompt", "trigger", "schedule", "watch_path", "agent_metadata", "max_turns",
                         "system_prompt", "status", "created_at", "last_run_at", "run_count", "executions", "enabled"]
    assert (doc["trigger"], doc["schedule"], doc["system_prompt"], doc["status"]) == ("interval", "30m", "sys", "pending")
    assert len(doc["id"]) == 10 and doc["id"][8] == "-"
    assert " " not in t
    for trigger, schedule, want in [("Cron", "x", ("manual", "x")), (None, "30m", ("manual", "")),
                                    ("manual", None, ("manual", "")), ("file_watch", None, ("file_watch", ""))]:
        d = json.loads(gax_runtime.create_task("n", "p", trigger=trigger, schedule=schedule))
        assert (d["trigger"], d["schedule"]) == want
    assert not os.path.exists(home / "tasks")  # nothing stored


def test_suggest_schedule_json():
    assert json.loads(gax_runtime.suggest_schedule("  Every 15 Minutes ")) == {
        "cadence": {"trigger": "interval", "schedule": "15m", "timezone": None, "phrase": "Every 15 Minutes"}}
    assert gax_runtime.suggest_schedule("weekly on Friday at 17:45", " UTC ") == \
        '{"cadence":{"trigger":"cron","schedule":"45 17 * * 5","timezone":"UTC","phrase":"weekly on Friday at 17:45"}}'
    assert gax_runtime.suggest_schedule(" ") == '{"cadence":null,"reason":"cadence phrase is empty"}'
    assert json.loads(gax_runtime.suggest_schedule("fortnightly"))["reason"].startswith("unsupported cadence phrase")


def test_analyze_schedule_json_and_errors():
    graph = {"units": [{"id": "A", "duration": 1}, {"id": "B", "duration": 5, "depends_on": ["A"]},
                       {"id": "C", "duration": 2, "depends_on": ["A"]}, {"id": "D", "duration": 1, "depends_on": ["B", "C"]}]}
    assert gax_runtime.analyze_schedule(json.dumps(graph)) == (
        '{"has_cycle":false,"critical_path":["A","B","D"],"makespan":7,"max_parallelism":2,'
        '"levels":[["A"],["B","C"],["D"]],"serial":false}')
    for bad, text in [("not json", "invalid graph JSON: expected ident at line 1 column 2"),
                      ("", "invalid graph JSON: EOF while parsing a value at line 1 column 0"),
                      ('{"units":[{"duration":1}]}', "invalid graph JSON: missing field `id`")]:
        with pytest.raises(ValueError) as e:
            gax_runtime.analyze_schedule(bad)
        assert str(e.value).startswith(text)


def test_render_os_schedule_three_ways(home):
    t = json.dumps(task_doc("interval", "90s"))
    r = json.loads(gax_runtime.render_os_schedule(t, "/usr/bin/gax", '["run"]'))
    assert list(r) == ["crontab_error", "crontab_line", "label", "launchd_error", "launchd_plist", "schtasks_error",
                       "schtasks_xml"]
    assert r["crontab_line"] is None and "whole minutes; 90s is not" in r["crontab_error"]
    assert r["schtasks_xml"] is None and "granularity is whole minutes; 90s" in r["schtasks_error"]
    assert r["launchd_error"] is None and "<integer>90</integer>" in r["launchd_plist"]
    ok = json.loads(gax_runtime.render_os_schedule(json.dumps(task_doc("cron", "30 2 * * *")), "/usr/bin/gax", "[]"))
    assert ok["crontab_line"] == f"30 2 * * * /usr/bin/gax # {ok['label']}"
    assert "<ScheduleByDay>" in ok["schtasks_xml"]
    for task, args, text in [
        (json.dumps(task_doc("manual")), "[]", "trigger Manual is not OS-schedulable (use Interval or Cron)"),
        (json.dumps(task_doc("once")), "[]", "trigger Once is not OS-schedulable (use Interval or Cron)"),
        ("{", "[]", "invalid task JSON: EOF while parsing an object at line 1 column 1"),
        (json.dumps(task_doc("interval", "1h")), "{}", "invalid args JSON (expected a string array): invalid type: map"),
        (json.dumps(task_doc("cron", "0 9 * * MON")), "[]", 'schedule not expressible: cron field "MON" has unsupported'),
    ]:
        with pytest.raises(RuntimeError) as e:
            gax_runtime.render_os_schedule(task, "/usr/bin/gax", args)
        assert str(e.value).startswith(text)


# --- running tasks ----------------------------------------------------------------------------

def test_run_task_returns_the_updated_task_and_skips_serviced_occurrences(home):
    seen = []
    t = task_doc("once", system_prompt="be brief", max_turns=3)
    out = json.loads(gax_runtime.run_task(json.dumps(t), agent(seen=seen)))
    e, task = out["execution"], out["task"]
    assert e["execution_id"] == f"{t['id']}:once:0" and e["status"] == "completed" and e["answer"] == "did do it"
    assert task["run_count"] == 1 and task["status"] == "completed" and task["last_run_at"] == e["started_at"]
    assert task["executions"] == [e]
    assert seen[0][0] == {"name": "job", "system_prompt": "be brief", "tools": [], "max_turns": 3, "metadata": {},
                          "cache_control": False}
    again = json.loads(gax_runtime.run_task(json.dumps(task), agent(seen=seen)))
    assert again["execution"] == e and len(seen) == 1


def test_run_task_failures_are_data_and_stored_tasks_keep_their_history(home):
    t = task_doc("manual")
    failed = json.loads(gax_runtime.run_task(json.dumps(t), agent(fail=True)))["execution"]
    assert failed["status"] == "failed" and "agent broke" in failed["error"] and failed["answer"] == ""
    # A task of the store gets its history written back.
    stored = json.loads(gax_runtime.run_task(json.dumps(task_doc("once")), agent()))["task"]
    os.makedirs(home / "tasks", mode=0o700)
    gax_runtime.ensure_dream_task()
    dream = next(json.loads(open(home / "tasks" / f).read()) for f in os.listdir(home / "tasks"))
    out = json.loads(gax_runtime.run_task(json.dumps(dream), agent()))
    on_disk = json.loads(open(home / "tasks" / f"{dream['id']}.json").read())
    assert on_disk["run_count"] == 1 and on_disk["executions"] == [out["execution"]]
    assert stored["run_count"] == 1


def test_run_task_errors(home):
    # A fresh interpreter, where no agent runner was ever registered.
    script = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {os.path.dirname(gax_runtime.__file__)!r})
        import gax_runtime
        for f, arg in [("run_task", "{{}}"), ("run_task_loop", "{{}}"),
                       ("run_task", gax_runtime.create_task("n", "p", "once"))]:
            try:
                getattr(gax_runtime, f)(arg)
            except Exception as e:
                print(type(e).__name__, str(e).split(":")[0])
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ValueError invalid task JSON", "ValueError invalid task JSON",
                                     "RuntimeError no agent runner"], r.stderr
    with pytest.raises(OverflowError):
        gax_runtime.run_task_loop(json.dumps(task_doc()), agent(), -1)
    with pytest.raises(OverflowError):
        gax_runtime.run_task_loop(json.dumps(task_doc()), agent(), 2**32)


def test_registering_none_clears_the_agent_runner(home):
    seen = []
    gax_runtime.register_agent_runner(agent(seen=seen))
    assert json.loads(gax_runtime.run_task(json.dumps(task_doc("manual"))))["execution"]["status"] == "completed"
    assert gax_runtime.register_agent_runner(None) is None
    for call in (lambda: gax_runtime.run_task(json.dumps(task_doc("manual"))),
                 lambda: gax_runtime.run_task_loop(json.dumps(task_doc("manual")), None, 1)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "no agent runner: pass agent_fn or call register_agent_runner() first"
    assert len(seen) == 1
    # An agent function of the call's own still runs; registering again restores the default.
    assert json.loads(gax_runtime.run_task(json.dumps(task_doc("manual")), agent()))["execution"]["status"] == "completed"
    gax_runtime.register_agent_runner(agent(seen=seen))
    gax_runtime.run_task(json.dumps(task_doc("manual")))
    assert len(seen) == 2
    gax_runtime.register_agent_runner(None)


def test_run_task_loop_by_trigger(home):
    assert len(json.loads(gax_runtime.run_task_loop(json.dumps(task_doc("once")), agent(), 5))) == 1
    off = task_doc("interval", "30s", enabled=False)
    assert gax_runtime.run_task_loop(json.dumps(off), agent(), 3) == "[]"
    assert gax_runtime.run_task_loop(json.dumps(task_doc("interval", "30s")), agent(), 0) == "[]"
    # Two occurrences within one interval bucket: the second is already serviced.
    fast = json.loads(gax_runtime.run_task_loop(json.dumps(task_doc("interval", "1h")), agent(), 1))
    assert [e["execution_id"].split(":")[1:] for e in fast] == [["int", "0"]]
    # A document made elsewhere can hold any interval text: the loop refuses what it cannot follow.
    for schedule in ["0", "-5m", "nan", "inf", "0.5s"]:
        with pytest.raises(ValueError, match="must be a finite number of seconds from one second to ten years"):
            gax_runtime.run_task_loop(json.dumps(dict(task_doc("interval", "1h"), schedule=schedule)), agent(), 2)
    for schedule in ["2d", "500ms", ""]:
        with pytest.raises(ValueError, match=f'interval "{schedule}" cannot be read'):
            gax_runtime.run_task_loop(json.dumps(dict(task_doc("interval", "1h"), schedule=schedule)), agent(), 2)
    with pytest.raises(ValueError, match="expected a 5-field cron expression"):
        gax_runtime.run_task_loop(json.dumps(task_doc("cron", "hourly")), agent(), 1)


def test_interval_texts_that_cannot_be_read_or_followed_are_refused_where_tasks_are_made(home):
    for schedule, text in [("2d", 'interval "2d" cannot be read'), ("500ms", 'interval "500ms" cannot be read'),
                           ("0.5s", 'interval "0.5s" must be a finite number of seconds from one second')]:
        with pytest.raises(RuntimeError, match=text):
            gax_runtime.create_task("n", "p", "interval", schedule)
    # A document made elsewhere is refused before anything is stored or installed.
    doc = json.dumps(dict(task_doc("interval", "1h"), schedule="2d"))
    for call in (lambda: gax_runtime.render_os_schedule(doc, "/usr/bin/gax", "[]"),
                 lambda: gax_runtime.install_os_schedule(doc, "/usr/bin/gax", "[]")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith('schedule not expressible: interval "2d" cannot be read')
    assert not os.path.exists(home / "tasks")
    for cron in ["99 99 99 99 99", "*/0 * * * *", "1-0 * * * *"]:
        with pytest.raises(RuntimeError, match="schedule not expressible: cron"):
            gax_runtime.install_os_schedule(json.dumps(task_doc("cron", cron)), "/usr/bin/gax", "[]")
    assert gax_runtime.create_task("n", "p", "interval", " 90S ")


def store_task(home, doc):
    """Puts a task document into the private task store, as the store writes them."""
    d = home / "tasks"
    d.mkdir(mode=0o700, parents=True, exist_ok=True)
    f = d / f"{doc['id']}.json"
    f.write_text(json.dumps(doc))
    os.chmod(f, 0o600)
    return f


def test_a_stored_copy_that_cannot_be_read_is_reported_not_taken_for_unstored(home):
    # A task file others may write is refused by the store's reader: the run still happens, but
    # its caller hears that the history was not kept, for one run and for a loop alike.
    doc = task_doc("manual")
    path = store_task(home, doc)
    os.chmod(path, 0o666)
    seen = []
    with pytest.raises(RuntimeError, match=r"^task " + doc["id"] + r" ran \(execution .*\), but its history "
                                           r"could not be stored in " + str(home / "tasks") + ": "):
        gax_runtime.run_task(json.dumps(doc), agent(seen=seen))
    assert len(seen) == 1
    with pytest.raises(RuntimeError, match=r"but its history could not be stored in "):
        gax_runtime.run_task_loop(json.dumps(doc), agent(seen=seen), 3)
    assert len(seen) == 2
    os.chmod(path, 0o600)
    assert json.loads(path.read_text())["run_count"] == doc["run_count"]


def test_run_task_merges_history_into_the_store_and_reports_a_failed_write(home):
    doc = task_doc("manual")
    path = store_task(home, doc)
    # Two runners at once, each with the same (soon stale) copy of the task: every run is kept.
    script = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {os.path.dirname(gax_runtime.__file__)!r})
        import gax_runtime
        doc = sys.argv[1]
        def fn(spec, task):
            return json.dumps({{"name": "job", "answer": "ok", "turns": 1, "tool_calls": 0, "duration_ms": 1.0,
                                "error": None}})
        for _ in range(20):
            gax_runtime.run_task(doc, fn)
    """)
    env = dict(os.environ, GAX_HOME=str(home))
    procs = [subprocess.Popen([sys.executable, "-c", script, json.dumps(doc)], env=env, stderr=subprocess.PIPE,
                              text=True) for _ in range(2)]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    stored = json.loads(path.read_text())
    assert len(stored["executions"]) == 40 and stored["run_count"] == 40
    assert len({e["execution_id"] for e in stored["executions"]}) == 40
    # A stale copy adds its run; it never shrinks the history.
    out = json.loads(gax_runtime.run_task(json.dumps(doc), agent()))
    stored = json.loads(path.read_text())
    assert stored["run_count"] == 41 and stored["executions"][-1] == out["execution"]
    # The history cannot be written: the caller hears of it.
    os.remove(home / "tasks" / ".lock")
    os.mkdir(home / "tasks" / ".lock")
    with pytest.raises(RuntimeError) as e:
        gax_runtime.run_task(json.dumps(doc), agent())
    assert str(e.value).startswith(f"task {doc['id']} ran (execution ")
    assert ", completed), but its history could not be stored in " in str(e.value)
    assert json.loads(path.read_text())["run_count"] == 41
    looped = task_doc("interval", "1h")
    store_task(home, looped)
    with pytest.raises(RuntimeError, match=r"ran \(execution .*\), but its history could not be stored"):
        gax_runtime.run_task_loop(json.dumps(looped), agent(), 3)


def fake_bin(tmp_path, crontab_body):
    """A folder holding a `crontab` program of the test's own, to put first on PATH."""
    d = tmp_path / "bin"
    d.mkdir(exist_ok=True)
    f = d / "crontab"
    f.write_text("#!/bin/sh\n" + textwrap.dedent(crontab_body))
    os.chmod(f, 0o755)
    return d


def test_a_task_store_that_cannot_be_used_is_reported_not_listed_as_empty(home, tmp_path, monkeypatch):
    bin_dir = fake_bin(tmp_path, "exit 0\n")  # an empty crontab
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    out = json.loads(gax_runtime.schedule_task(json.dumps(
        {"name": "n", "program": "/bin/true", "cadence": {"interval_secs": 300}, "durable": False})))
    os.chmod(home / "tasks", 0o777)  # a folder every user may write to is not trusted
    with pytest.raises(RuntimeError) as e:
        gax_runtime.list_scheduled_tasks()
    assert str(e.value).startswith(f"could not read task store at {home / 'tasks'}: ")
    with pytest.raises(RuntimeError) as e:
        gax_runtime.schedule_task(json.dumps(
            {"name": "m", "program": "/bin/true", "cadence": {"interval_secs": 300}, "durable": False}))
    assert str(e.value).startswith(f"could not persist scheduled task: {home / 'tasks'}: "), str(e.value)
    assert "no free task id" not in str(e.value)
    os.chmod(home / "tasks", 0o700)
    assert [t["id"] for t in json.loads(gax_runtime.list_scheduled_tasks())] == [out["id"]]


def test_list_os_schedules_reads_an_unreadable_crontab_as_empty(home, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    bin_dir = fake_bin(tmp_path, """\
        if [ "$1" = "-l" ]; then echo "crontab: cannot open your crontab" >&2; exit 2; fi
        exit 1
    """)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    assert gax_runtime.list_os_schedules() == "[]"
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    assert gax_runtime.list_os_schedules() == "[]"
    # An edit never starts from a crontab it could not read.
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    with pytest.raises(RuntimeError, match="crontab failed: -l exited with exit status: 2"):
        gax_runtime.install_os_schedule(json.dumps(task_doc("interval", "1h")), "/usr/bin/gax", "[]")
    ok = fake_bin(tmp_path, """\
        [ "$1" = "-l" ] && printf '0 * * * * /bin/true # dev.gax.task.b\\n5 * * * * x # dev.gax.task.a\\n'
        exit 0
    """)
    monkeypatch.setenv("PATH", f"{ok}:{os.environ['PATH']}")
    assert json.loads(gax_runtime.list_os_schedules()) == ["dev.gax.task.a", "dev.gax.task.b"]


def run_and_interrupt(tmp_path, body, ready, env_extra):
    """Runs `body` (a call that blocks) in a child interpreter, sends it SIGINT once `ready()` holds,
    and returns what the child printed. The child reports how the call ended and what it left."""
    script = f"import json, os, sys, time\nsys.path.insert(0, {os.path.dirname(gax_runtime.__file__)!r})\n" \
             "import gax_runtime\n" + textwrap.dedent(body)
    env = dict(os.environ, **env_extra)
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        deadline = time.monotonic() + 60
        while not ready():
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline, "the call never got going"
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        # Well inside the 30 s bounds of the lock wait and of a crontab run: only Ctrl-C ends it so soon.
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return out.split(), err


def test_ctrl_c_ends_a_wait_for_the_crontab_edit_lock(tmp_path):
    user_home = tmp_path / "u"
    (user_home / ".gax").mkdir(parents=True, mode=0o700)
    lock = user_home / ".gax" / "crontab.lock"
    ran = tmp_path / "crontab-ran"
    bin_dir = fake_bin(tmp_path, f'touch "{ran}"\nexit 0\n')
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, sys, time
        fd = os.open({str(lock)!r}, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        tasks = tmp_path / "gh" / "tasks"
        out, err = run_and_interrupt(tmp_path, f"""
            try:
                gax_runtime.schedule_task(json.dumps({{"name": "n", "program": "/bin/true",
                                                       "cadence": {{"cron": "0 9 * * *"}}}}))
                print("returned")
            except KeyboardInterrupt:
                print("interrupted")
            except RuntimeError as e:
                print("failed", e)
            # The call winds down behind the interrupt: its wait ends and the stored task goes again.
            deadline = time.monotonic() + 10
            while os.listdir({str(tasks)!r}) and time.monotonic() < deadline:
                time.sleep(0.02)
            print("cleaned" if not os.listdir({str(tasks)!r}) else "left")
        """, lambda: tasks.is_dir() and any(tasks.iterdir()),
            {"HOME": str(user_home), "GAX_HOME": str(tmp_path / "gh"), "PATH": f"{bin_dir}:{os.environ['PATH']}"})
        assert out == ["interrupted", "cleaned"], err
        assert not ran.exists()  # the crontab was never touched
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert holder.returncode == 0


def test_ctrl_c_kills_a_slow_crontab_program(tmp_path):
    pid_file = tmp_path / "crontab.pid"
    bin_dir = fake_bin(tmp_path, f'echo $$ > "{pid_file}.tmp" && mv "{pid_file}.tmp" "{pid_file}"\nexec sleep 300\n')
    (tmp_path / "u").mkdir(mode=0o700)
    out, err = run_and_interrupt(tmp_path, f"""
        try:
            gax_runtime.list_os_schedules()
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        pid = int(open({str(pid_file)!r}).read())
        # Killed and reaped: no process, not even a zombie, is left behind.
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/{{pid}}") and time.monotonic() < deadline:
            time.sleep(0.02)
        print("reaped" if not os.path.exists(f"/proc/{{pid}}") else "alive")
    """, pid_file.exists, {"HOME": str(tmp_path / "u"), "GAX_HOME": str(tmp_path / "gh"),
                           "PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert out == ["interrupted", "reaped"], err


def test_run_task_loop_watches_a_real_file(home, tmp_path):
    watched = tmp_path / "watched.txt"
    watched.write_text("start")
    t = task_doc("file_watch", watch_path=str(watched))
    calls = []

    def fn(spec_json, task):
        calls.append(task)
        return json.dumps({"name": "job", "answer": "ok", "turns": 1, "tool_calls": 0, "duration_ms": 1.0,
                           "error": None})

    # The file keeps changing until the call returns: whenever the loop takes its first look, a
    # later poll sees new content.
    done = threading.Event()

    def keep_changing():
        n = 0
        while not done.wait(0.3):
            n += 1
            watched.write_text(f"changed {n}")

    writer = threading.Thread(target=keep_changing)
    writer.start()
    try:
        out = json.loads(gax_runtime.run_task_loop(json.dumps(t), fn, 1))
    finally:
        done.set()
        writer.join()
    assert len(out) == 1 and out[0]["execution_id"].startswith(f"{t['id']}:file:") and calls == ["do it"]


def test_run_task_loop_stops_on_ctrl_c(home):
    # Ctrl-C is sent again and again from a helper thread once the first agent run is over, until
    # the call gives up; a signal that lands while the agent function still runs only fails that run.
    script = textwrap.dedent(f"""
        import json, os, signal, sys, threading, time
        sys.path.insert(0, {os.path.dirname(gax_runtime.__file__)!r})
        import gax_runtime
        t = json.loads(gax_runtime.create_task("job", "p", "interval", "1h"))
        armed = threading.Event()
        stop = threading.Event()
        def ctrl_c():
            armed.wait()
            while not stop.is_set():
                os.kill(os.getpid(), signal.SIGINT)
                stop.wait(0.05)
        helper = threading.Thread(target=ctrl_c, daemon=True)
        helper.start()
        def fn(spec, task):
            armed.set()
            return json.dumps({{"name": "job", "answer": "", "turns": 0, "tool_calls": 0, "duration_ms": 0.0, "error": None}})
        result = None
        while result is None:
            try:
                try:
                    gax_runtime.run_task_loop(json.dumps(t), fn)
                    result = "returned"
                except KeyboardInterrupt:
                    stop.set()
                    result = "interrupted"
            except KeyboardInterrupt:
                stop.set()
                result = "interrupted"
        while True:  # a last signal may still be on its way
            try:
                stop.set()
                helper.join()
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                break
            except KeyboardInterrupt:
                pass
        print(result)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "interrupted", r.stderr


def test_ensure_dream_task(home):
    assert gax_runtime.ensure_dream_task() is True
    assert gax_runtime.ensure_dream_task() is False
    (f,) = os.listdir(home / "tasks")
    doc = json.loads(open(home / "tasks" / f).read())
    assert (doc["name"], doc["prompt"], doc["trigger"], doc["schedule"]) == ("gax-dream", "memory.consolidate",
                                                                              "interval", "1h")
    assert os.stat(home / "tasks").st_mode & 0o777 == 0o700
    assert os.stat(home / "tasks" / f).st_mode & 0o777 == 0o600


def test_schedule_task_not_durable_and_request_errors(home):
    out = json.loads(gax_runtime.schedule_task(json.dumps(
        {"name": "n", "program": "/bin/true", "cadence": {"interval_secs": 300}, "durable": False, "tier": "x"})))
    assert (out["backend"], out["durable"]) == ("daemon", False)
    assert list(out["task"]) == sorted(out["task"])
    assert (out["task"]["trigger"], out["task"]["schedule"], out["task"]["status"]) == ("interval", "300", "scheduled")
    assert os.path.exists(home / "tasks" / f"{out['id']}.json")
    arr = json.loads(gax_runtime.schedule_task(json.dumps(
        {"name": "n2", "program": "/bin/true", "cadence": [300, None], "durable": False})))
    assert (arr["task"]["trigger"], arr["task"]["schedule"]) == ("interval", "300")
    for spec, text in [
        ({"name": "n", "program": "p", "cadence": {}}, "cadence must specify interval_secs or cron"),
        ({"name": "n", "program": "p", "cadence": {"interval_secs": None}}, "cadence must specify interval_secs or cron"),
        ({"name": "n", "program": "p", "cadence": {"interval_secs": 5, "cron": "* * * * *"}},
         "cadence must specify only one of interval_secs or cron"),
        ({"name": "n", "program": "p", "cadence": {"cron": "* * * * *"}, "durable": False},
         "a cron cadence is scheduled via the OS backend (durable); set durable:true"),
        ({"program": "p", "cadence": {}}, "invalid schedule JSON: missing field `name`"),
        # The array form of a cadence gives both members (null for an absent one).
        ({"name": "n", "program": "p", "cadence": []},
         "invalid schedule JSON: invalid length 0, expected struct Cadence with 2 elements"),
        ({"name": "n", "program": "p", "cadence": [300]},
         "invalid schedule JSON: invalid length 1, expected struct Cadence with 2 elements"),
        ({"name": "n", "program": "p", "cadence": [300, None, 1]}, "invalid schedule JSON: trailing characters"),
        (["n", "p", [], [None]], "invalid schedule JSON: invalid length 1, expected struct Cadence with 2 elements"),
        ({"name": "n", "program": "p", "cadence": [None, None]}, "cadence must specify interval_secs or cron"),
        # A timer that could never fire is refused before anything is stored.
        ({"name": "n", "program": "/bin/true", "cadence": {"interval_secs": 0}, "durable": False},
         'invalid cadence: interval "0" must be a finite number of seconds from one second to ten years'),
        ({"name": "n", "program": "/bin/true", "cadence": {"interval_secs": 0}},
         'invalid cadence: interval "0" must be a finite number of seconds from one second to ten years'),
        ({"name": "n", "program": "/bin/true", "cadence": {"interval_secs": 400000000}, "durable": False},
         'invalid cadence: interval "400000000" must be a finite number'),
        ({"name": "n", "program": "p", "cadence": "300"}, "invalid schedule JSON: invalid type: string \"300\", expected struct Cadence"),
    ]:
        with pytest.raises(RuntimeError) as e:
            gax_runtime.schedule_task(json.dumps(spec))
        assert str(e.value).startswith(text)
    assert sorted(os.listdir(home / "tasks")) == sorted([f"{out['id']}.json", f"{arr['id']}.json"])


# --- the crontab, as a throw-away user --------------------------------------------------------

@pytest.fixture(scope="module")
def cron_user():
    if os.geteuid() != 0:
        pytest.skip(f"the test runs as uid {os.geteuid()}, not root: it cannot make a throw-away user")
    for program in ("crontab", "useradd"):
        if not shutil.which(program):
            pytest.skip(f"no {program} on PATH: no throw-away user's crontab can be made")
    name = f"gaxpy{os.getpid()}"
    subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], check=True, capture_output=True)
    yield name
    subprocess.run(["crontab", "-u", name, "-r"], capture_output=True)
    subprocess.run(["userdel", name], capture_output=True)


@pytest.fixture(scope="module")
def user_module(cron_user):
    """A folder holding a copy of the module that the throw-away user can read: the build the tests
    import may sit in a clone that user cannot enter (a home folder of mode 0700)."""
    import tempfile
    d = tempfile.mkdtemp(prefix="gax-sched-module-")
    os.chmod(d, 0o755)
    copy = os.path.join(d, os.path.basename(gax_runtime.__file__))
    shutil.copyfile(gax_runtime.__file__, copy)
    os.chmod(copy, 0o644)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def user_home(cron_user):
    """A home the throw-away user owns, in a directory it can reach."""
    import tempfile
    d = tempfile.mkdtemp(prefix="gax-sched-")
    os.chmod(d, 0o755)
    pw = pwd.getpwnam(cron_user)
    h = os.path.join(d, "home")
    os.mkdir(h, 0o700)
    os.chown(h, pw.pw_uid, pw.pw_gid)
    yield h
    shutil.rmtree(d, ignore_errors=True)


def as_user(user, module_dir, home_dir, body):
    """Runs `body` (Python using gax_runtime, printing JSON) as the throw-away user with HOME set,
    importing the module from `module_dir` (the user_module fixture)."""
    pw = pwd.getpwnam(user)
    script = f"import json, os, sys\nsys.path.insert(0, {module_dir!r})\n" \
             "import gax_runtime\n" + textwrap.dedent(body)
    env = {"HOME": str(home_dir), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    r = subprocess.run(["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups",
                        *interpreter_inside([sys.executable, "-c", script])], env=env, capture_output=True, text=True, timeout=120,
                       cwd=str(home_dir))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def user_crontab(user):
    r = subprocess.run(["crontab", "-u", user, "-l"], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def test_schedule_and_unschedule_durable_tasks(cron_user, user_module, user_home):
    subprocess.run(["crontab", "-u", cron_user, "-r"], capture_output=True)
    out = as_user(cron_user, user_module, user_home, """
        def call(f, *a):
            try:
                return json.loads(getattr(gax_runtime, f)(*a))
            except RuntimeError as e:
                return {"error": str(e)}
        r = {}
        r["cron"] = call("schedule_task", json.dumps({"name": "report", "program": "/bin/echo", "args": ["100%"],
                                                        "cadence": {"cron": "0  9 * * 1-5"}}))
        r["timer"] = call("schedule_task", json.dumps({"name": "t", "program": "/bin/true",
                                                         "cadence": {"interval_secs": 300}, "durable": False}))
        r["bad"] = call("schedule_task", json.dumps({"name": "b", "program": "", "cadence": {"interval_secs": 300}}))
        r["files"] = sorted(os.listdir(os.path.expanduser("~/.gax/tasks")))
        r["os"] = call("list_os_schedules")
        r["listed"] = call("list_scheduled_tasks")
        r["unschedule"] = call("unschedule_task", "dev.gax.task." + r["cron"]["id"])
        r["unknown"] = call("unschedule_task", "nope")
        r["after"] = call("list_os_schedules")
        print(json.dumps(r))
    """)
    cron, timer = out["cron"], out["timer"]
    assert (cron["backend"], cron["durable"], cron["task"]["trigger"]) == ("cron", True, "cron")
    assert (timer["backend"], timer["durable"]) == ("daemon", False)
    assert out["bad"] == {"error": "invalid command value: program is empty"}
    assert out["files"] == sorted([f"{cron['id']}.json", f"{timer['id']}.json"])  # the failed one left nothing
    assert out["os"] == [f"dev.gax.task.{cron['id']}"]
    listed = {e["id"]: e for e in out["listed"]}
    assert listed[cron["id"]] == {"args": ["100%"], "backend": "os", "durable": True, "enabled": True,
                                  "id": cron["id"], "name": "report", "program": "/bin/echo",
                                  "schedule": "0  9 * * 1-5", "trigger": "cron"}
    assert (listed[timer["id"]]["backend"], listed[timer["id"]]["durable"]) == ("daemon", False)
    assert out["unschedule"] == {"deleted": True, "id": cron["id"], "os_removed": True}
    assert out["unknown"] == {"deleted": False, "id": "nope", "os_removed": False}
    assert out["after"] == []


def test_durable_schedules_from_many_processes_at_once_all_land(cron_user, user_module, user_home):
    """Each install reads, edits and writes back the whole crontab: processes that do it at the
    same time must not write back texts that lack one another's lines."""
    subprocess.run(["crontab", "-u", cron_user, "-r"], capture_output=True)
    pw = pwd.getpwnam(cron_user)
    script = f"import json, sys\nsys.path.insert(0, {user_module!r})\n" \
             "import gax_runtime\nids = []\n" \
             "for i in range(3):\n" \
             "    r = gax_runtime.schedule_task(json.dumps({'name': f'n{i}', 'program': '/bin/true', " \
             "'cadence': {'cron': '*/5 * * * *'}}))\n" \
             "    ids.append(json.loads(r)['id'])\n" \
             "print(json.dumps(ids))\n"
    env = {"HOME": str(user_home), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    procs = [subprocess.Popen(["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups",
                               *interpreter_inside([sys.executable, "-c", script])], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, cwd=str(user_home)) for _ in range(4)]
    ids = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        ids += json.loads(out)
    lines = user_crontab(cron_user).splitlines()
    assert sorted(line.rsplit("# ", 1)[1] for line in lines) == sorted(f"dev.gax.task.{i}" for i in ids)
    assert os.stat(os.path.join(user_home, ".gax", "crontab.lock")).st_mode & 0o777 == 0o600


def test_install_render_uninstall_and_reconcile(cron_user, user_module, user_home):
    subprocess.run(["crontab", "-u", cron_user, "-r"], capture_output=True)
    subprocess.run(["crontab", "-u", cron_user, "-"], input="7 7 * * * /bin/true # not ours\n", text=True, check=True)
    out = as_user(cron_user, user_module, user_home, """
        def call(f, *a):
            try:
                return json.loads(getattr(gax_runtime, f)(*a))
            except RuntimeError as e:
                return {"error": str(e)}
        a = json.loads(gax_runtime.create_task("a", "p", "interval", "1h"))
        b = json.loads(gax_runtime.create_task("b", "p", "cron", "*/5 * * * *"))
        r = {"a": a["id"], "b": b["id"]}
        r["install_a"] = call("install_os_schedule", json.dumps(a), "/usr/bin/gax", '["run", "a b"]')
        r["again_a"] = call("install_os_schedule", json.dumps(a), "/usr/bin/gax", '["run", "a b"]')
        r["install_b"] = call("install_os_schedule", json.dumps(b), "/usr/bin/gax", '[]')
        r["listed"] = call("list_os_schedules")
        r["kept"] = call("reconcile_os_schedules")
        os.remove(os.path.expanduser("~/.gax/tasks/" + b["id"] + ".json"))
        r["reaped"] = call("reconcile_os_schedules")
        with open(os.path.expanduser("~/.gax/tasks/broken.json"), "w") as f:
            f.write("{")
        os.chmod(os.path.expanduser("~/.gax/tasks/broken.json"), 0o600)
        r["refused"] = call("reconcile_os_schedules")
        r["by_id"] = call("uninstall_os_schedule", a["id"])
        r["by_label"] = call("uninstall_os_schedule", "dev.gax.task." + a["id"])
        os.environ["GAX_HOME"] = os.path.expanduser("~/elsewhere")
        r["overridden"] = call("reconcile_os_schedules")
        print(json.dumps(r))
    """)
    a, b = out["a"], out["b"]
    assert out["install_a"] == {"label": f"dev.gax.task.{a}", "backend": "cron",
                                "detail": f"0 * * * * /usr/bin/gax run 'a b' # dev.gax.task.{a}"}
    assert out["listed"] == sorted([f"dev.gax.task.{a}", f"dev.gax.task.{b}"])
    assert out["kept"] == {"removed": [], "kept": 2, "errors": []}
    assert out["reaped"] == {"removed": [f"dev.gax.task.{b}"], "kept": 1, "errors": []}
    assert out["refused"]["error"].startswith("could not read task store at ")
    assert "/.gax/tasks (refusing to reap schedules): " in out["refused"]["error"]
    assert out["by_id"] == {"label": f"dev.gax.task.{a}", "removed": True}
    assert out["by_label"] == {"label": f"dev.gax.task.{a}", "removed": False}
    assert out["overridden"] == {"removed": [], "kept": 0, "errors": []}
    assert user_crontab(cron_user) == "7 7 * * * /bin/true # not ours\n"
