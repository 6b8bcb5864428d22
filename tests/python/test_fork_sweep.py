"""A process forked after using the module, for each family of entries that keeps a connection, a
thread or a child process: the browser, the keychain, the daemon link and its tool calls, the
daemon's secret broker, workflows and patterns with Python tools and agents, external agents, task
occurrences, mail with a keychain token, and voice.

Each family runs in a host interpreter of its own (tests/python/fork_sweep_host.py) against the
stand-ins the family's own tests use, started here: the host uses the family, forks while quiet and
while its threads run and log, and reports each child's exit status and answers (through the
objects it inherited and through a new GaxRuntime) and its own answers after the children. A child
that hangs is killed by the host at its bound and reported with no exit status.
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

from daemon.scripted_daemon import ScriptedDaemon
from fake_agents import host_env, write_agent
from sanitizer_env import FORKED_THREADS_SKIP, sanitized
from session_bus import bus_address, run_on_bus
from test_browser import site  # noqa: F401 - the pages the browser family loads
from test_external_agents import processes_mentioning
from test_personal_methods import FakeCloud
from test_secrets import SESSION
from waiting import eventually

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_sweep_host.py")
HOST_LIMIT = 180  # past the host's own, after which it shows its stack in its log
GRAPH_MESSAGES = "/v1.0/me/mailFolders/inbox/messages"
CASES = ("quiet/inherited", "quiet/new", "busy/inherited", "busy/new")
FAILING_STAGE = "stage failed, running compensation stage=a"

# proposal.submit makes the daemon ask the client for its host tool and answers with the reply.
HOST_TOOL = {"steps": [{"call": {"method": "tools.execute", "params": {"tool": "t"}, "timeout": 10}},
                       {"reply": {"result": "$last_client_reply"}}]}
VOICE_EVENT = {"steps": [{"notify": {"method": "voice.event", "params": {"session_id": "s-fork", "event": {"n": 1}}}},
                         {"reply": {"result": True}}]}


def in_keyring_session(tmp_path, argv, env):
    """`argv` run on a private session bus whose unlocked gnome-keyring serves the Secret Service:
    its exit status, output and error output."""
    missing = [p for p in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send") if shutil.which(p) is None]
    if missing:
        pytest.skip(f"no {missing[0]} on PATH: no private Secret Service can be started")
    done = run_on_bus(tmp_path, argv, env, session=SESSION, limit=HOST_LIMIT)
    if done.returncode == 97:
        pytest.skip("gnome-keyring did not start on the private session bus: " + done.stderr[-300:])
    assert done.left == [], done.left
    return done.returncode, done.stdout, done.stderr


def run_host(tmp_path, family, config, env, keyring=False):
    argv = [sys.executable, HOST, family, json.dumps(config)]
    if keyring:
        code, out, errors = in_keyring_session(tmp_path, argv, env)
        assert code == 0, errors[-3000:]
        return json.loads(out.strip().splitlines()[-1]), errors
    log = tmp_path / "host.log"
    try:
        with open(log, "w") as err:
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=err, text=True, timeout=HOST_LIMIT, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the host hung:\n" + log.read_text(errors="replace")[-5000:])
    errors = log.read_text(errors="replace")
    assert out.returncode == 0, errors[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), errors


class Setting:
    """What one family's host needs: its environment and configuration, and the stand-ins to stop."""

    def __init__(self, tmp_path):
        self.env = host_env(tmp_path)
        run = tmp_path / "run"
        run.mkdir(mode=0o700)
        # Nothing reaches the machine's own bus, daemon or credentials.
        self.env.update(XDG_RUNTIME_DIR=str(run), GAX_NO_VERSION_WARNING="1",
                        DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"))
        self.config = {}
        self.keyring = False
        self.daemon = None
        self.cloud = None

    def with_daemon(self, methods):
        self.daemon = ScriptedDaemon({"methods": dict(methods, echo={"echo": True})}).start()
        self.env["GAX_DAEMON_URL"] = self.daemon.url
        return self.daemon

    def with_graph(self):
        self.cloud = FakeCloud()
        self.cloud.routes[GRAPH_MESSAGES] = [(200, '{"value": []}')]
        self.env["GAX_MSGRAPH_ENDPOINT"] = self.cloud.url + "/v1.0"
        return self.cloud

    def stop(self):
        if self.daemon is not None:
            self.daemon.stop()
        if self.cloud is not None:
            self.cloud.stop()


@pytest.fixture
def setting(tmp_path):
    s = Setting(tmp_path)
    yield s
    s.stop()


def echo_pids_by_connection(daemon):
    """The pids the echo calls carried, by the connection they came on (those that carried any)."""
    by_conn = {conn: {f["params"]["pid"] for f in daemon.frames(method="echo", conn=conn)}
               for conn in range(daemon.connection_count())}
    return {conn: pids for conn, pids in by_conn.items() if pids}


def graph_bearers(cloud):
    return {r["auth"] for r in cloud.to(GRAPH_MESSAGES)}


class Expect:
    """What a family's processes must answer: each child `child` (a value, or a check that raises
    AssertionError), the host `host` (by default the same value) before and after its children;
    `check` looks at the stand-ins once the host has ended."""

    def __init__(self, child, host=None, check=None):
        self.child, self.host, self.check = child, child if host is None else host, check

    def child_failure(self, case, answer):
        if case.endswith("/inherited") and "error" in answer and "forked" in answer["error"][1]:
            # An inherited object whose lock a thread of the host held at the fork refuses at once,
            # saying so: the child's own objects (the other case) are the way on.
            return None
        if callable(self.child):
            try:
                self.child(answer)
            except AssertionError as e:
                return str(e) or repr(answer)
            return None
        return None if answer == {"ok": self.child} else f"answered {answer}"


# ----- the families: each sets up its stand-ins and says what every process must answer ----------

def browser_answer(answer):
    """A child's browser call either ran in a browser of the child's own (a fresh page) or failed at
    once saying that the session belongs to the process that opened it; closing never fails."""
    assert "ok" in answer, answer
    steps, closed = answer["ok"]["steps"], answer["ok"]["close"]
    if "ok" in steps:
        assert steps["ok"] == [["ok", "ok"], "Form"], answer
    else:
        kind, text = steps["error"]
        assert kind == "RuntimeError" and "fork" in text, answer
    assert closed == {"ok": None} or "fork" in closed["error"][1], answer


def browser(setting, tmp_path, pages):
    if shutil.which("chromium") is None:
        pytest.skip("the browser cannot start here: no chromium on PATH")
    # Chromium keeps a socket in the temporary directory, whose path must stay short.
    setting.env.pop("TMPDIR")
    setting.config["site"] = pages
    # The host's tab is the one it typed into: a relaunched browser would show a blank page.
    return Expect(browser_answer, host={"host_page": [pages + "/form", "typed:host"]})


def secrets(setting, tmp_path, pages):
    setting.keyring = True
    return Expect(["host value", True])


def daemon(setting, tmp_path, pages):
    d = setting.with_daemon({"proposal.submit": HOST_TOOL})

    def check():
        # Every process spoke over one link of its own: no connection carried two processes'
        # calls, and the host kept its link through its children's lives and exits.
        by_conn = echo_pids_by_connection(d)
        assert all(len(pids) == 1 for pids in by_conn.values()), by_conn
        pids = [pid for pids in by_conn.values() for pid in pids]
        assert len(pids) == len(set(pids)) == 5, by_conn
    return Expect([True, True], check=check)


def broker(setting, tmp_path, pages):
    setting.with_daemon({"secret.get": {"result": {"value": "from-broker"}}})
    cloud = setting.with_graph()
    setting.env.update(GAX_AGENT_ID="agent-7", GAX_AGENT_TOKEN="tok-7")

    def check():
        assert len(cloud.to(GRAPH_MESSAGES)) >= 6 and graph_bearers(cloud) == {"Bearer from-broker"}
    return Expect(True, check=check)


def personal(setting, tmp_path, pages):
    setting.keyring = True
    cloud = setting.with_graph()

    def check():
        assert len(cloud.to(GRAPH_MESSAGES)) >= 6 and graph_bearers(cloud) == {"Bearer from-keychain"}
    return Expect(True, check=check)


def workflows(setting, tmp_path, pages):
    return Expect(["completed", True, True, [True] * 6])


def external_agents(setting, tmp_path, pages):
    bindir = tmp_path / "bin"
    setting.env["GAX_GEMINI_BIN"] = str(write_agent(bindir / "gemini", "cat > /dev/null\necho done\n"))

    def check():
        # No fake agent of the host or of a child is left running.
        assert eventually(lambda: not processes_mentioning(str(bindir))), processes_mentioning(str(bindir))
    return Expect([["gemini"], "done", False], check=check)


def tasks(setting, tmp_path, pages):
    return Expect([["completed", True], [["completed", True], ["completed", True]]])


def voice(setting, tmp_path, pages):
    return Expect(["fbank-stats-v1", {"sessions": []},
                   {"error": ["RuntimeError", "session stop error: voice listener not running"]}, {"streams": []}])


def voice_events(setting, tmp_path, pages):
    setting.with_daemon({"voice.kick": VOICE_EVENT})
    return Expect([True, ["s-fork", {"n": 1}]])


FAMILIES = [browser, secrets, daemon, broker, personal, workflows, external_agents, tasks, voice,
            voice_events]


def failures_of(report, expect):
    """What went wrong, one line each: children that hung, failed or answered otherwise, the host's
    own answers, and its busy threads."""
    failures = []
    for case in CASES:
        got = report["cases"][case]
        if got["exit"] is None:
            where = "at its exit" if set(got["answer"]) == {"answer", "logged"} else "in a call"
            failures.append(f"{case}: hung {where}, killed after its bound, having answered {got['answer']}")
        elif got["exit"] != 0 or set(got["answer"]) != {"answer", "logged"}:
            failures.append(f"{case}: exit status {got['exit']}, answered {got['answer']}")
        else:
            if got["answer"]["logged"] != {"ok": "failed"}:
                failures.append(f"{case}: the logging call answered {got['answer']['logged']}")
            wrong = expect.child_failure(case, got["answer"]["answer"])
            if wrong:
                failures.append(f"{case}: {wrong}")
    for when in ("before", "after"):
        if report[when] != {"ok": expect.host}:
            failures.append(f"host {when} the children: answered {report[when]}")
    if not (report["busy_started"] and report["busy_left"] == [] and report["busy_errors"] == []):
        failures.append(f"busy threads: started {report['busy_started']}, still running {report['busy_left']}, "
                        f"failed {report['busy_errors']}")
    return failures


@pytest.mark.skipif(sanitized(), reason=FORKED_THREADS_SKIP)
@pytest.mark.parametrize("family", FAMILIES, ids=[f.__name__ for f in FAMILIES])
def test_a_forked_child_gets_its_own_and_leaves_the_parents_alone(family, setting, tmp_path, site):
    expect = family(setting, tmp_path, site)
    report, errors = run_host(tmp_path, family.__name__, setting.config, setting.env, keyring=setting.keyring)
    failures = failures_of(report, expect)
    # The host's log without the warnings its busy threads make on purpose.
    log = "\n".join(line for line in errors.splitlines() if FAILING_STAGE not in line)
    assert not failures, "\n".join(failures) + "\n" + log[-3000:]
    if expect.check is not None:
        expect.check()
