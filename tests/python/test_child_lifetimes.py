"""Child processes end with their owner, however it ends: fake external agents (on PATH through
the GAX_*_BIN variables) that stop or kill their keeper, leave descendants behind, or outlive a
host that was killed (-9, a kill of its group) or forked; an agent function that forks; a browser
whose interpreter was killed; and the keepers' memory. Each host is an interpreter of its own,
started here, whose exit status is checked when it is meant to exit."""
import importlib.util
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest
from fake_agents import VERSION_GUARD, host_env, write_agent
from sanitizer_env import interpreter_inside, without_sanitizer
from waiting import eventually


def stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def gone(pid):
    fields = stat_fields(pid)
    return fields is None or fields[0] == "Z"


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def descendants(pid):
    found, todo = [], children(pid)
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children(p)
    return found


def keepers_of(pid):
    out = []
    for c in children(pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{c}/exe")) == "gax-keeper":
                out.append(c)
        except OSError:
            pass
    return out


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def read_pids(path):
    return [int(p) for p in path.read_text().split()]


@pytest.fixture
def box(tmp_path):
    started = []
    yield {"dir": tmp_path, "env": host_env(tmp_path), "started": started}
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def start_host(box, code, extra_env=None, under=(), args=(), **popen):
    """A host interpreter running `code` with the arguments `args` (under the command `under`, if
    any), its output piped."""
    env = dict(box["env"])
    env.update(extra_env or {})
    proc = subprocess.Popen([*under, sys.executable, "-c", textwrap.dedent(code), *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    box["started"].append(proc)
    return proc


def finished(proc, limit):
    out, err = proc.communicate(timeout=limit)
    assert proc.returncode == 0, err
    return out


# The host of a run that is left to the test to end: it starts the run and waits for ever.
INVOKE_AND_WAIT = """
    import gax_runtime as g, threading
    threading.Thread(target=lambda: g.agents_invoke_external("claude-code", "t", '{"timeout_secs": 120}'),
                     daemon=True).start()
    threading.Event().wait()
"""

# The host of a run with a 3 s limit: prints, as JSON, the error it ended with and how long it took.
INVOKE_FOR_3S = """
    import json, time, gax_runtime as g
    started = time.monotonic()
    try:
        g.agents_invoke_external("claude-code", "t", '{"timeout_secs": 3}')
        print(json.dumps(["returned", 0]))
    except RuntimeError as e:
        print(json.dumps([str(e), time.monotonic() - started]))
"""


def agent_leaving(box, then):
    """A Claude Code stand-in: reads its task, leaves a child and a detached descendant, writes
    the pids of itself, both and its keeper (whole, by a rename), then does `then`."""
    pids = box["dir"] / "pids"
    body = textwrap.dedent(f"""\
        cat > /dev/null
        sleep 120 &
        child=$!
        (setsid sh -c 'echo $$ > "{pids}.detached.tmp"; mv "{pids}.detached.tmp" "{pids}.detached"; exec sleep 120' &)
        while [ ! -s "{pids}.detached" ]; do sleep 0.01; done
        echo "$$ $child $(cat "{pids}.detached") $PPID" > "{pids}.tmp"; mv "{pids}.tmp" "{pids}"
        """) + then
    return write_agent(box["dir"] / "bin" / "claude", body), pids


def all_gone(pids):
    return eventually(lambda: all(gone(p) for p in pids))


# ----- A keeper that does not cooperate --------------------------------------------------------------

def test_an_agent_that_stops_its_keeper_is_ended_at_the_time_out(box):
    claude, pids = agent_leaving(box, "kill -STOP $PPID\nsleep 120\n")
    host = start_host(box, INVOKE_FOR_3S, {"GAX_CLAUDE_CODE_BIN": str(claude)})
    message, took = json.loads(finished(host, 60).splitlines()[-1])
    assert message == "subprocess timed out after 3s"
    assert took < 10, f"the call returned {took:.1f}s after it started"
    assert all_gone(read_pids(pids)), [p for p in read_pids(pids) if not gone(p)]


def test_a_stopped_keeper_ends_everything_when_its_host_is_killed(box):
    claude, pids = agent_leaving(box, "kill -STOP $PPID\nsleep 120\n")
    host = start_host(box, INVOKE_AND_WAIT, {"GAX_CLAUDE_CODE_BIN": str(claude)})
    assert eventually(pids.exists, 30), "the agent never started"
    keeper = read_pids(pids)[-1]
    assert eventually(lambda: (stat_fields(keeper) or ["?"])[0] == "T"), "the keeper was not stopped"
    host.kill()
    host.wait()
    assert all_gone(read_pids(pids)), [p for p in read_pids(pids) if not gone(p)]


def test_an_agent_that_kills_its_keeper_takes_its_own_children_along(box):
    claude, pids = agent_leaving(box, "kill -KILL $PPID\nsleep 120\n")
    host = start_host(box, """
        import json, time, gax_runtime as g
        started = time.monotonic()
        r = json.loads(g.agents_invoke_external("claude-code", "t", '{"timeout_secs": 60}'))
        print(json.dumps([r["is_error"], time.monotonic() - started]))
    """, {"GAX_CLAUDE_CODE_BIN": str(claude)})
    is_error, took = json.loads(finished(host, 60).splitlines()[-1])
    assert is_error
    # Ended once the keeper was seen gone, not at the time-out.
    assert took < 30
    # The agent's group, and the detached one, found by the output it still holds.
    assert all_gone(read_pids(pids)), [p for p in read_pids(pids) if not gone(p)]


def module_with_stand_in_keeper(box, before_exec):
    """A copy of the module under test in a folder of the test's, with a stand-in gax-keeper beside
    it, where the module finds its keeper: the stand-in writes its pid, runs `before_exec` and only
    then execs the real keeper. Returns the copy's folder and the file of the pids."""
    module = importlib.util.find_spec("gax_runtime").origin
    folder = box["dir"] / "module"
    folder.mkdir()
    shutil.copy2(module, folder)
    pids = box["dir"] / "keeper-pids"
    stand_in = folder / "gax-keeper"
    real = os.path.join(os.path.dirname(module), "gax-keeper")
    stand_in.write_text(f'#!/bin/sh\necho $$ >> "{pids}"\n{before_exec}\nexec "{real}" "$@"\n')
    stand_in.chmod(0o755)
    return folder, pids


@pytest.fixture
def keeper_that_never_runs(box):
    """A stand-in keeper that stops itself (SIGSTOP) before its exec (module_with_stand_in_keeper)."""
    return module_with_stand_in_keeper(box, "kill -STOP $$")


# How long the slow stand-in keeper takes to start: half of SLOW_START_LIMIT, so that a run which
# gave the agent a whole limit of its own after the start would end far past the limit, and the
# agent still has seconds to start on a busy machine.
SLOW_START_SECS = 4
SLOW_START_LIMIT = 8
# What the end of a run may take past its limit on a busy two-core machine; a limit of its own
# after the start would end SLOW_START_SECS past it.
SLOW_START_SLACK = 2.5


@pytest.fixture
def keeper_slow_to_start(box):
    """A stand-in keeper that waits SLOW_START_SECS before its exec (module_with_stand_in_keeper)."""
    return module_with_stand_in_keeper(box, f"sleep {SLOW_START_SECS}")


# The host of a start under a stand-in keeper (one that never runs, or is slow): an external
# agent's run (`invoke`) or a browser launch (`browser`). Prints, as JSON, how the call ended, when
# (on the system-wide monotonic clock), whether the stand-in keeper, its child until then, was
# reaped by then, and how long after that it was gone.
START_UNDER_A_STAND_IN = """
    import json, os, select, sys, time, gax_runtime as g
    kind, pids, *rest = sys.argv[1:]
    started = time.monotonic()
    try:
        if kind == "invoke":
            g.agents_invoke_external(rest[0], "t", rest[1])
        else:
            g.GaxRuntime().browser_run('{"operations": []}')
        outcome = "returned"
    except RuntimeError as e:
        outcome = str(e)
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    ended = time.monotonic()
    keeper = int(open(pids).read().split()[0])
    reaped_at_return = not os.path.exists(f"/proc/{keeper}")
    # Its exit, as the kernel signals it on a pidfd (at once when it has already exited), within a
    # bound; one already reaped has no pidfd to open.
    try:
        exit_seen = os.pidfd_open(keeper)
        gone = bool(select.select([exit_seen], [], [], 20)[0])
        os.close(exit_seen)
    except ProcessLookupError:
        gone = True
    print(json.dumps({"outcome": outcome, "took": ended - started, "ended": ended,
                      "gone_after": time.monotonic() - ended, "reaped_at_return": reaped_at_return,
                      "keeper_gone": gone}))
"""


def start_under_a_stopped_keeper(box, keeper_that_never_runs, extra_env, args):
    """The host of START_UNDER_A_STAND_IN, once its keeper has stopped itself: the host and
    the keeper's pid."""
    folder, pids = keeper_that_never_runs
    host = start_host(box, START_UNDER_A_STAND_IN, {**extra_env, "PYTHONPATH": str(folder)},
                      args=(args[0], str(pids), *args[1:]))
    assert eventually(lambda: pids.exists() and pids.read_text().strip(), 30), "the keeper was never started"
    keeper = read_pids(pids)[0]
    assert eventually(lambda: (stat_fields(keeper) or ["?"])[0] == "T"), "the stand-in keeper did not stop itself"
    return host, keeper


@pytest.mark.parametrize("adapter, variable", [("codex", "GAX_CODEX_BIN"), ("gemini", "GAX_GEMINI_BIN")])
@pytest.mark.parametrize("how", ["time-out", "ctrl-c"])
def test_a_start_whose_keeper_never_runs_ends_at_the_time_out_or_ctrl_c(box, keeper_that_never_runs, adapter,
                                                                       variable, how):
    """The keeper stops itself before it starts the agent: the call still ends at its limit, or at
    Ctrl-C, with the error it documents, and the stopped keeper is ended and reaped before it
    returns. A streaming agent (Codex) and one whose output is collected (Gemini CLI)."""
    agent = write_agent(box["dir"] / "bin" / adapter, "echo never started\n")
    options = '{"timeout_secs": 1}' if how == "time-out" else '{"timeout_secs": 120}'
    host, keeper = start_under_a_stopped_keeper(box, keeper_that_never_runs, {variable: str(agent)},
                                                ("invoke", adapter, options))
    sent = time.monotonic()
    if how == "ctrl-c":
        host.send_signal(signal.SIGINT)
    out = json.loads(finished(host, 60).splitlines()[-1])
    if how == "time-out":
        assert out["outcome"] == "subprocess timed out after 1s"
        assert out["took"] < 10, f"the call returned {out['took']:.1f}s after it started"
    else:
        assert out["outcome"] == "KeyboardInterrupt"
        assert out["ended"] - sent < 10, f"the call returned {out['ended'] - sent:.1f}s after Ctrl-C"
    assert out["reaped_at_return"], "the stopped keeper was left behind, or not reaped before the call returned"
    assert read_pids(keeper_that_never_runs[1]) == [keeper], "another keeper was started"


@pytest.mark.parametrize("adapter, variable", [("codex", "GAX_CODEX_BIN"), ("gemini", "GAX_GEMINI_BIN")])
def test_a_keeper_slow_to_start_leaves_the_agent_the_rest_of_the_limit(box, keeper_slow_to_start, adapter,
                                                                       variable):
    """The keeper takes most of the limit to start the agent: the call still ends at its limit,
    counted from the start, not a limit after the agent began, with the error naming the limit
    asked for; the agent and its keeper are ended and reaped. A streaming agent (Codex) and one
    whose output is collected (Gemini CLI)."""
    folder, pids = keeper_slow_to_start
    agent_pid = box["dir"] / "agent-pid"
    agent = write_agent(box["dir"] / "bin" / adapter,
                        f'echo $$ > "{agent_pid}.tmp"; mv "{agent_pid}.tmp" "{agent_pid}"\nexec sleep 120\n')
    host = start_host(box, START_UNDER_A_STAND_IN, {variable: str(agent), "PYTHONPATH": str(folder)},
                      args=("invoke", str(pids), adapter, f'{{"timeout_secs": {SLOW_START_LIMIT}}}'))
    assert eventually(lambda: pids.exists() and pids.read_text().strip(), 30), "the keeper was never started"
    # The limit began before the keeper was started: measured from here, the run is a little shorter.
    keeper_started = time.monotonic()
    out = json.loads(finished(host, 60).splitlines()[-1])
    assert out["outcome"] == f"subprocess timed out after {SLOW_START_LIMIT}s"
    assert agent_pid.exists(), "the agent was not started within the limit"
    # A limit of its own after the start would end at SLOW_START_SECS + SLOW_START_LIMIT (12 s);
    # what is past the limit here is the end of the run, on a busy machine.
    took = out["ended"] - keeper_started
    assert took < SLOW_START_LIMIT + SLOW_START_SLACK, f"the call returned {took:.1f}s after its keeper was started"
    assert out["reaped_at_return"], "the keeper was left behind, or not reaped before the call returned"
    assert eventually(lambda: gone(int(agent_pid.read_text()))), "the agent outlived the call"
    assert len(read_pids(pids)) == 1, "another keeper was started"


@pytest.mark.skipif(shutil.which("chromium") is None, reason="the browser cannot start here: no chromium on PATH")
def test_a_browser_launch_whose_keeper_never_runs_ends_at_ctrl_c(box, keeper_that_never_runs):
    """The browser's keeper stops itself before it starts the browser: Ctrl-C still ends the launch
    at once, and the stopped keeper is ended as the launch winds down behind the exception, well
    before the launch's own 30 s limit."""
    host, keeper = start_under_a_stopped_keeper(box, keeper_that_never_runs, {}, ("browser",))
    sent = time.monotonic()
    host.send_signal(signal.SIGINT)
    out = json.loads(finished(host, 60).splitlines()[-1])
    assert out["outcome"] == "KeyboardInterrupt", out
    assert out["ended"] - sent < 10, f"the launch returned {out['ended'] - sent:.1f}s after Ctrl-C"
    assert out["keeper_gone"], "the stopped keeper was left behind"
    assert out["gone_after"] < 10, f"the stopped keeper ended {out['gone_after']:.1f}s after the exception"
    assert read_pids(keeper_that_never_runs[1]) == [keeper], "another keeper was started"


# ----- A host that ends without a word -------------------------------------------------------------

@pytest.mark.parametrize("how", ["sigkill", "group kill"])
def test_a_killed_host_leaves_no_agent_behind(box, how):
    claude, pids = agent_leaving(box, "sleep 120\n")
    # In a group of its own, as a shell's job is: the group kill is the whole job's.
    host = start_host(box, INVOKE_AND_WAIT, {"GAX_CLAUDE_CODE_BIN": str(claude)}, start_new_session=True)
    assert eventually(pids.exists, 30), "the agent never started"
    if how == "sigkill":
        host.kill()
    else:
        os.killpg(host.pid, signal.SIGKILL)
    host.wait()
    assert all_gone(read_pids(pids)), [p for p in read_pids(pids) if not gone(p)]


def test_a_forked_worker_does_not_keep_the_agents_of_a_killed_host(box):
    claude, pids = agent_leaving(box, "sleep 120\n")
    host = start_host(box, f"""
        import os, sys, time, threading, gax_runtime as g
        threading.Thread(target=lambda: g.agents_invoke_external("claude-code", "t", '{{"timeout_secs": 120}}'),
                         daemon=True).start()
        while not os.path.exists({str(pids)!r}):
            time.sleep(0.01)
        worker = os.fork()  # a pre-fork server's worker: a copy of every descriptor of the host
        if worker == 0:
            time.sleep(120)
            os._exit(0)
        print(worker, flush=True)
        threading.Event().wait()
    """, {"GAX_CLAUDE_CODE_BIN": str(claude)})
    worker = int(host.stdout.readline())
    try:
        host.kill()
        host.wait()
        assert all_gone(read_pids(pids)), [p for p in read_pids(pids) if not gone(p)]
        assert not gone(worker), "the worker was meant to live on"
    finally:
        os.kill(worker, signal.SIGKILL)


# ----- What the end of a run may not signal ------------------------------------------------------------

def mount_of(path):
    """The mount point that holds `path` and that mount's own options, from /proc/self/mountinfo."""
    path = os.path.realpath(path)
    found = ("/", "")
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            # A blank, a tab, a newline or a backslash in a mount point is written as an octal escape.
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(found[0]):
                found = (point, fields[5])
    return found


def no_new_privs():
    """This process's NoNewPrivs flag (what it starts cannot gain privileges through set-user-ID)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("NoNewPrivs:"):
                return line.split()[1] == "1"
    return False


AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else "(no output)"


@pytest.mark.skipif(os.geteuid() != 0, reason=f"the test runs as uid {os.geteuid()}, not root: only root can make "
                    "a process the host may not signal (a set-user-ID copy of the interpreter)")
@pytest.mark.skipif(shutil.which("setpriv") is None, reason="no setpriv on PATH: the host cannot be run as nobody")
def test_a_descendant_that_cannot_be_signalled_is_named_and_not_waited_for(box):
    # The host runs as nobody; the agent starts a set-user-ID copy of the interpreter that makes
    # itself root for good, as `sudo` would: nobody may not signal it.
    # A folder the user nobody may read, its name with a blank, as the agent's and the module's
    # paths may hold.
    shared = tempfile.mkdtemp(prefix="gax unsignalled-", dir="/tmp")
    try:
        os.chmod(shared, 0o755)
        # The module and its keeper, copied there: the build they come from may sit in a home that
        # only its owner may enter, where nobody cannot import the module.
        module = importlib.util.find_spec("gax_runtime").origin
        module_dir = os.path.join(shared, "module")
        os.mkdir(module_dir)
        os.chmod(module_dir, 0o755)
        for part in (module, os.path.join(os.path.dirname(module), "gax-keeper")):
            os.chmod(shutil.copy2(part, module_dir), 0o755)
        env = dict(box["env"], HOME=shared, GAX_HOME=os.path.join(shared, "home"), TMPDIR=shared,
                   PYTHONPATH=module_dir)

        def as_nobody(argv):
            return subprocess.run(AS_NOBODY + interpreter_inside(argv, env), env=without_sanitizer(env),
                                  capture_output=True, text=True, timeout=60, cwd=shared)

        imported = as_nobody([sys.executable, "-c", "import gax_runtime"])
        if imported.returncode != 0:
            pytest.skip(f"nobody cannot import the module copied to {module_dir} (exit {imported.returncode}): "
                        + last_line(imported.stderr))
        root_python = os.path.join(shared, "python-root")
        shutil.copy(os.path.realpath(sys.executable), root_python)
        os.chmod(root_python, 0o4755)
        became = as_nobody([root_python, "-I", "-S", "-c", "import os; os.setresuid(0, 0, 0)"])
        if became.returncode != 0:
            point, options = mount_of(root_python)
            why = [f"{shared} is on a nosuid mount ({point}: {options})" if "nosuid" in options.split(",")
                   else f"the mount of {shared} ({point}: {options}) is not nosuid"]
            if no_new_privs():
                why.append("this process has NoNewPrivs set, so a set-user-ID program it starts keeps the user it was started as")
            pytest.skip(f"a set-user-ID copy of the interpreter run as nobody could not make itself root "
                        f"(exit {became.returncode}: {last_line(became.stderr)}); " + "; ".join(why))
        holder = os.path.join(shared, "holder.py")
        pid_file = os.path.join(shared, "held")
        with open(holder, "w") as f:
            f.write("import os, time\nos.setresuid(0, 0, 0)\n"
                    f"open({pid_file!r} + '.tmp', 'w').write(str(os.getpid()))\n"
                    f"os.rename({pid_file!r} + '.tmp', {pid_file!r})\ntime.sleep(120)\n")
        agent = os.path.join(shared, "claude")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\n" + VERSION_GUARD + "cat > /dev/null\n"
                    f"{shlex.quote(root_python)} -I -S {shlex.quote(holder)} &\n"
                    f"while [ ! -s {shlex.quote(pid_file)} ]; do sleep 0.01; done\nsleep 120\n")
        os.chmod(agent, 0o755)
        env["GAX_CLAUDE_CODE_BIN"] = agent
        proc = as_nobody([sys.executable, "-c", textwrap.dedent(INVOKE_FOR_3S)])
        # Both of what it needs were shown to work above: a holder that never ran is a fault.
        assert os.path.exists(pid_file), "the agent's set-user-ID descendant never ran: " + proc.stderr[-500:]
        held = int(open(pid_file).read())
        try:
            assert proc.returncode == 0, proc.stderr
            message, took = json.loads(proc.stdout.splitlines()[-1])
            assert message.startswith("subprocess timed out after 3s; "), message
            assert message.endswith(f"left running: pid {held}"), message
            assert took < 10, f"the call returned {took:.1f}s after it started"
        finally:
            os.kill(held, signal.SIGKILL)
    finally:
        shutil.rmtree(shared, ignore_errors=True)


# Root without the capability to signal other users' processes, as in a container that drops it: the
# host runs under it, and a descendant the agent starts as another user (what `sudo -u other cmd &`
# gives) may then be signalled neither by the host nor by the keeper.
WITHOUT_KILL = ["setpriv", "--bounding-set", "-kill"]


def why_kill_cannot_be_dropped():
    """Why no host can be run without that capability here (what was tried and what it gave), or
    None when one can."""
    if os.geteuid() != 0:
        return f"the test runs as uid {os.geteuid()}, not root: it cannot start processes of another user"
    if shutil.which("setpriv") is None:
        return "no setpriv on PATH"
    tried = subprocess.run(WITHOUT_KILL + ["true"], capture_output=True, text=True)
    if tried.returncode != 0:
        return f"`{' '.join(WITHOUT_KILL)} true` failed (exit {tried.returncode}): {last_line(tried.stderr)}"
    return None


KILL_NOT_DROPPED = why_kill_cannot_be_dropped()
NO_HOST_WITHOUT_KILL = f"no host without the capability to signal other users' processes: {KILL_NOT_DROPPED}"
needs_dropped_kill = pytest.mark.skipif(KILL_NOT_DROPPED is not None, reason=NO_HOST_WITHOUT_KILL)

RESULT_LINE = '{"type":"result","subtype":"success","is_error":false,"session_id":"S","result":"done","duration_ms":3}'

# The host of a run with a 20 s limit: prints, as JSON, the result or the error, and how long it took.
INVOKE_FOR_20S = """
    import json, time, gax_runtime as g
    started = time.monotonic()
    try:
        out = json.loads(g.agents_invoke_external("claude-code", "t", '{"timeout_secs": 20}'))
    except RuntimeError as e:
        out = str(e)
    print(json.dumps([out, time.monotonic() - started]))
"""


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@needs_dropped_kill
@pytest.mark.parametrize("streams", ["open", "closed"])
def test_the_answer_is_not_held_by_a_descendant_that_cannot_be_signalled(box, streams):
    # The agent answers and exits after 0.3 s, leaving a process of another user, with a child of
    # its own, that holds the agent's streams or none of them.
    pids = box["dir"] / "pids"
    closed = "</dev/null >/dev/null 2>&1" if streams == "closed" else ""
    claude = write_agent(box["dir"] / "bin" / "claude", textwrap.dedent(f"""\
        cat > /dev/null
        setpriv --reuid=65534 sh -c 'sleep 120 & exec sleep 120' {closed} &
        echo $! > "{pids}.tmp"; mv "{pids}.tmp" "{pids}"
        while [ -z "$(cat /proc/$!/task/*/children 2>/dev/null)" ]; do sleep 0.01; done
        sleep 0.3
        echo '{RESULT_LINE}'
        """))
    host = start_host(box, INVOKE_FOR_20S, {"GAX_CLAUDE_CODE_BIN": str(claude)}, under=WITHOUT_KILL)
    left = []
    try:
        out, took = json.loads(finished(host, 60).splitlines()[-1])
    finally:
        if pids.exists():
            outer = read_pids(pids)[0]
            left = [outer] + children(outer)
            kill_all(left)
    assert isinstance(out, dict), out
    assert len(left) == 2, left
    assert out["answer"] == "done" and not out["is_error"], out
    assert sorted(out["left_behind_pids"]) == sorted(left), out
    assert took < 10, f"the call returned {took:.1f}s after it started"


@pytest.mark.parametrize("unsignalled", [False, True], ids=["plain", "with a descendant that cannot be signalled"])
def test_a_keeper_killed_from_outside_is_said_and_what_can_be_found_is_named(box, unsignalled):
    if unsignalled and KILL_NOT_DROPPED is not None:
        pytest.skip(NO_HOST_WITHOUT_KILL)
    # A detached descendant out of the agent's group and session that closed its streams, and (as
    # root without the capability to kill) a process of another user in the agent's group.
    pids = box["dir"] / "pids"
    refused_file = box["dir"] / "refused"
    lines = ["cat > /dev/null",
             f"(setsid sh -c 'echo $$ > \"{pids}.tmp\"; mv \"{pids}.tmp\" \"{pids}.detached\"; exec sleep 120' "
             "</dev/null >/dev/null 2>&1 &)"]
    if unsignalled:
        lines += ["setpriv --reuid=65534 sleep 120 &", f'echo $! > "{refused_file}"']
    lines += [f'while [ ! -s "{pids}.detached" ]; do sleep 0.01; done',
              f'echo $PPID > "{pids}.tmp"; mv "{pids}.tmp" "{pids}"',
              "exec sleep 120"]
    claude = write_agent(box["dir"] / "bin" / "claude", "\n".join(lines) + "\n")
    host = start_host(box, INVOKE_FOR_20S, {"GAX_CLAUDE_CODE_BIN": str(claude)},
                      under=WITHOUT_KILL if unsignalled else ())
    named, left = [], []
    try:
        assert eventually(pids.exists, 30), "the agent never started"
        keeper = read_pids(pids)[0]
        if unsignalled:
            named = read_pids(refused_file)
        left = read_pids(box["dir"] / "pids.detached") + named
        os.kill(keeper, signal.SIGKILL)
        stdout, stderr = host.communicate(timeout=60)
    finally:
        kill_all(left)
    assert host.returncode == 0, stderr
    out, took = json.loads(stdout.splitlines()[-1])
    assert isinstance(out, dict), out
    assert out["is_error"], out
    assert out["error"] == (f"the agent's keeper gax-keeper (pid {keeper}) was killed by signal 9 (SIGKILL); "
                            "descendants of the agent may have been left running"), out
    # What the host can still find (the agent's group) is named when it cannot be signalled; the
    # detached one nothing leads to any more.
    assert out.get("left_behind_pids", []) == named, out
    assert took < 10, f"the call returned {took:.1f}s after it started"
    warnings = [line for line in stderr.splitlines() if "[warning]" in line]
    assert len(warnings) == 1 and f"keeper_pid={keeper}" in warnings[0], warnings


# ----- The keepers' memory ----------------------------------------------------------------------------

def test_keepers_hold_none_of_the_hosts_memory(box):
    ready = box["dir"] / "ready"
    claude = write_agent(box["dir"] / "bin" / "claude", f"cat > /dev/null\necho $$ >> '{ready}'\nsleep 120\n")
    # 256 MiB that the host keeps writing while 8 agents start half a second apart.
    host = start_host(box, """
        import threading, time, gax_runtime as g
        block = bytearray(256 << 20)
        def scribble():
            while True:
                for i in range(0, len(block), 4096):
                    block[i] = (block[i] + 1) & 0xFF
        threading.Thread(target=scribble, daemon=True).start()
        for _ in range(8):
            threading.Thread(target=lambda: g.agents_invoke_external("claude-code", "t", '{"timeout_secs": 120}'),
                             daemon=True).start()
            time.sleep(0.5)
        print("started", flush=True)
        threading.Event().wait()
    """, {"GAX_CLAUDE_CODE_BIN": str(claude)})
    assert host.stdout.readline().strip() == "started"
    assert eventually(lambda: ready.exists() and len(ready.read_text().split()) == 8, 30)
    keepers = keepers_of(host.pid)
    assert len(keepers) == 8, keepers
    host_kib = private_dirty_kib(host.pid)
    keeper_kib = [private_dirty_kib(k) for k in keepers]
    print(f"host private dirty {host_kib} KiB; 8 keepers {sum(keeper_kib)} KiB in all, {keeper_kib}")
    assert host_kib > 256 << 10
    with open(f"/proc/{keepers[0]}/maps") as f:
        instrumented = any(lib in f.read() for lib in ("libasan", "libtsan", "libubsan"))
    if instrumented:
        pytest.skip("a sanitizer build's keeper carries the sanitizer's runtime; its memory says nothing here")
    # A small program's few pages each, not a copy of what the host writes.
    assert max(keeper_kib) < 2048, keeper_kib
    host.kill()
    host.wait()
    assert all_gone(keepers)


# ----- An agent function that forks --------------------------------------------------------------------

FORKING_AGENT = r"""
import json, os, sys, time, gax_runtime
log = sys.argv[1]
parent = os.getpid()
forked = []
def agent(spec, task):
    with open(log, "a") as f:
        f.write(json.dumps([os.getpid(), task]) + "\n")
    if "item-00" in task:
        time.sleep(0.3)  # the other mappers queue up behind this call meanwhile
        child = os.fork()
        if child == 0:
            # Returns normally: no exec, no _exit.
            return json.dumps({"name": "m", "answer": "child", "turns": 1, "tool_calls": 0, "duration_ms": 0})
        forked.append(child)
    return json.dumps({"name": "m", "answer": "a", "turns": 1, "tool_calls": 0, "duration_ms": 0})
spec = json.dumps({"name": "m", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}})
gax_runtime.run_map_reduce(spec, spec, "T", json.dumps([f"item-{k:02}" for k in range(12)]), agent)
# The child ends on its own, at once: it has nothing of the parent's to go on with. (It used to
# linger for some ten seconds.)
end = time.monotonic() + 5
status = None
while time.monotonic() < end:
    pid, st = os.waitpid(forked[0], os.WNOHANG)
    if pid:
        status = os.waitstatus_to_exitcode(st)
        break
    time.sleep(0.01)
print(json.dumps({"parent": parent, "child_status": status}))
"""


def test_a_forked_child_of_an_agent_function_runs_none_of_its_parents_calls(box):
    script = box["dir"] / "forking.py"
    script.write_text(FORKING_AGENT)
    log = box["dir"] / "calls"
    env = dict(box["env"])
    proc = subprocess.run([sys.executable, str(script), str(log)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["child_status"] == 0, "the forked child did not end by itself"
    calls = [json.loads(line) for line in log.read_text().splitlines()]
    items = sorted(t.split("item-")[1][:2] for _, t in calls if "item-" in t)
    # Each mapper once, every call in the parent.
    assert items == [f"{k:02}" for k in range(12)], calls
    assert {p for p, _ in calls} == {out["parent"]}, calls


# ----- A browser whose interpreter was killed ----------------------------------------------------------

BROWSER_HOST = r"""
import gax_runtime as g, threading
rt = g.GaxRuntime()
rt.browser_run('{"operations": []}')
print("open", flush=True)
threading.Event().wait()
"""


@pytest.mark.skipif(shutil.which("chromium") is None, reason="the browser cannot start here: no chromium on PATH")
@pytest.mark.parametrize("how", ["sigkill", "group kill"])
def test_no_browser_outlives_a_killed_interpreter(box, how):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    host = subprocess.Popen([sys.executable, "-c", BROWSER_HOST], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    box["started"].append(host)
    line = host.stdout.readline().strip()
    if line != "open":
        host.kill()
        pytest.skip("the browser cannot start here: " + host.stderr.read()[-500:])
    browser = descendants(host.pid)
    assert len(browser) > 1, browser
    if how == "sigkill":
        host.kill()
    else:
        os.killpg(host.pid, signal.SIGKILL)
    host.wait()
    assert all_gone(browser), [p for p in browser if not gone(p)]
