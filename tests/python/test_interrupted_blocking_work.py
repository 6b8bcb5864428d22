"""Ctrl-C while a call waits for blocking work that would not stop on its own: KeyboardInterrupt
comes at once, the work is stopped behind it, and the process stays sound after it.

The work here is text recognition by a stand-in `tesseract` that ignores SIGTERM and never ends:
only a kill of its group ends it. The stop kills it as the exception is raised, on another thread,
so which of the two comes first is not fixed, and neither is checked. In a child interpreter, whose
exit status is checked (a crash at exit shows only there).
"""
import json
import os
import shutil
import subprocess
import sys

import pytest
from session_bus import private_bus_config, run_on_bus, service_file

pytestmark = pytest.mark.skipif(shutil.which("chromium") is None,
                                reason="the browser cannot start here: no chromium on PATH")

FAKE_TESSERACT = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "tesseract 5.3.0"; exit 0; fi
cat > /dev/null
trap '' TERM
echo $$ > "$GAX_TEST_PID_FILE.tmp" && mv "$GAX_TEST_PID_FILE.tmp" "$GAX_TEST_PID_FILE"
while :; do sleep 0.05; done
"""

CHILD = r"""
import http.server, json, os, signal, sys, threading, time
import gax_runtime as g
from waiting import eventually

page = "<html><head><title>Long</title></head><body>" + "".join(
    f"<p>Paragraph {i} of a long page</p><button>Button {i}</button>" for i in range(2000)) + "</body></html>"

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/long"
pid_file = os.environ["GAX_TEST_PID_FILE"]

def recogniser():
    try:
        with open(pid_file) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None

def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False

# Ctrl-C once the recogniser runs.
threading.Thread(target=lambda: eventually(lambda: recogniser() is not None, limit=60) and
                 os.kill(os.getpid(), signal.SIGINT), daemon=True).start()
rt = g.GaxRuntime()
report = {"outcome": "finished"}
try:
    rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": url}, {"op": "observe", "ocr": True}]}))
except KeyboardInterrupt:
    pid = recogniser()
    report["outcome"] = "interrupted"
    # The interrupt came while the work was under way: its recogniser had started.
    report["recogniser_started"] = pid is not None
    # The job is stopped: the recogniser, deaf to SIGTERM, goes all the same, and nothing of the
    # call keeps running.
    report["recogniser_gone_after"] = pid is not None and eventually(lambda: not running(pid), limit=60)
    # The session goes on.
    after = json.loads(rt.browser_run(json.dumps({"operations": [{"op": "observe"}]})))
    report["next_call"] = after["steps"][0]["status"]
rt.browser_close()
print(json.dumps(report))
"""


def test_ctrl_c_raises_at_once_while_the_interrupted_work_stops_behind_it(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "tesseract"
    fake.write_text(FAKE_TESSERACT)
    fake.chmod(0o755)
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PATH"] = str(bin_dir) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["GAX_TEST_PID_FILE"] = str(tmp_path / "tesseract.pid")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=240, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    report = json.loads(out.stdout.splitlines()[-1])
    assert report == {"outcome": "interrupted", "recogniser_started": True,
                      "recogniser_gone_after": True, "next_call": "ok"}, out.stdout


# ---- Ctrl-C at several points of each call that runs blocking work ----------------------------
#
# Each case is a call whose blocking work would go on for minutes: a recogniser, a secret service
# or a server that never answers, a lock another process holds, a long recording. A child
# interpreter makes the call and sends itself SIGINT at one point of it:
#   at_entry      as soon as the call is made (before or just inside it, wherever that lands)
#   inside        once the work is under way (an event of the fixture: the program started, the
#                 request arrived, the lock file is open, CPU was spent)
#   inside_twice  inside, then the same call again, interrupted inside again
# It then exits at once, while the interrupted work still winds down behind the exception: a
# crash there shows only in the exit status, which is checked.

INTERRUPTING_CHILD = r"""
import json, os, signal, sys, threading, time
import gax_runtime as g
from waiting import eventually

def marks():
    # How many times the fixture's program was started, or its server reached.
    try:
        with open(os.environ["GAX_TEST_MARKS"]) as f:
            return sum(1 for line in f if line.strip())
    except OSError:
        return 0

def holds_open(path):
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == os.path.realpath(path):
                return True
        except OSError:
            pass
    return False

CASE = {case}
point = sys.argv[1]
rounds = 2 if point == "inside_twice" else 1
outcomes = []
for r in range(1, rounds + 1):
    entering = threading.Event()
    round_cpu = time.process_time()
    def interrupt(r=r, round_cpu=round_cpu):
        if not entering.wait(120):
            return
        if point != "at_entry" and not eventually(lambda: inside(r, round_cpu), limit=180, step=0.01):
            print("the call never reached its blocking work", file=sys.stderr, flush=True)
            os._exit(3)
        os.kill(os.getpid(), signal.SIGINT)
    watcher = threading.Thread(target=interrupt, daemon=True)
    watcher.start()
    try:
        entering.set()
        call()
        outcomes.append("finished")
    except KeyboardInterrupt:
        outcomes.append("interrupted")
    watcher.join(180)
print(json.dumps(outcomes), flush=True)
"""

# Each case: the child's code (defines call() and inside(round, cpu_at_round_start)), the points it
# is interrupted at, and whether it needs the browser.
ALL_POINTS = ("at_entry", "inside", "inside_twice")
CASES = {
    "browser_observe_with_ocr": (r"""
url = os.environ["GAX_TEST_URL"]
rt = g.GaxRuntime()
def call():
    rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": url}, {"op": "observe", "ocr": True}]}))
def inside(r, cpu):
    return marks() >= r
""", ALL_POINTS, True),
    "secret_in_a_session_bundle": (r"""
rt = g.GaxRuntime()
def call():
    rt.browser_run(json.dumps({"operations": [], "session_ref": {"service": "web", "key": "bundle"}}))
def inside(r, cpu):
    return marks() >= r
""", ("at_entry", "inside"), True),
    "secret_get": (r"""
rt = g.GaxRuntime()
def call():
    rt.secret_get("API", service="web")
def inside(r, cpu):
    return marks() >= r
""", ("at_entry", "inside"), False),
    "task_store_wait": (r"""
tasks = os.path.join(os.environ["GAX_HOME"], "tasks")
def call():
    g.schedule_task(json.dumps({"name": "n", "program": "/bin/true", "cadence": {"cron": "0 9 * * *"}}))
def inside(r, cpu):
    return os.path.isdir(tasks) and len(os.listdir(tasks)) > 0
""", ("at_entry", "inside"), False),
    "workflow_lock_wait": (r"""
lock = os.path.join(os.environ["GAX_HOME"], "workflow-dedup", "inbox.json.lock")
dedup = {"id": "w", "name": "W", "start": "d", "edges": [], "stages": [
    {"id": "d", "name": "D", "step": {"type": "dedup", "items_from": "xs", "into": "new", "store": "inbox"}}]}
def call():
    g.run_workflow(json.dumps(dedup), '{"xs": [1]}')
def inside(r, cpu):
    return holds_open(lock)
""", ("at_entry", "inside"), False),
    "ocr": (r"""
image = os.environ["GAX_TEST_IMAGE"]
def call():
    g.vision_ocr(json.dumps({"image_path": image}))
def inside(r, cpu):
    return marks() >= r
""", ALL_POINTS, False),
    "enrolment": (r"""
audio = json.dumps({"kind": "wav", "path": os.environ["GAX_TEST_WAV"]})
def call():
    g.enroll_speaker("long", audio)
def inside(r, cpu):
    # Under way once the round has spent CPU on it.
    return time.process_time() > cpu + 0.3
""", ALL_POINTS, False),
    "personal_data": (r"""
rt = g.GaxRuntime()
def call():
    rt.mail_inbox()
def inside(r, cpu):
    return marks() >= r
""", ALL_POINTS, False),
}

# A recogniser that never answers and only goes on SIGKILL, as in the test above.
HANGING_TESSERACT = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "tesseract 5.3.0"; exit 0; fi
trap '' TERM
echo $$ >> "$GAX_TEST_MARKS"
while :; do sleep 0.05; done
"""

# A session bus whose Secret Service is activated on demand and never comes up: a secret lookup
# waits for it (for up to the bus's activation limit, set here far beyond the test).
BUS_EXTRA = """
  <auth>EXTERNAL</auth>
  <limit name="service_start_timeout">600000</limit>"""

# Away from the test's pipes: the bus's own output reaches them, and they must close when the
# child interpreter is done.
NEVER_STARTING_SERVICE = """#!/bin/sh
echo $$ >> "$GAX_TEST_MARKS"
exec sleep 600 </dev/null >/dev/null 2>&1
"""


class HoldingServer:
    """A loopback HTTP server that notes each request in the marks file and never answers it (until
    it is closed); a GET of /page is answered with a long page instead."""

    def __init__(self, marks, page):
        import http.server
        import threading
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/page":
                    data = page.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                with open(marks, "a") as f:
                    f.write("request\n")
                server.release.wait(300)
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_POST = do_GET

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def long_wav(path):
    """Twenty-nine minutes at 8 kHz: many seconds of a core to enrol."""
    import math
    period = b"".join(int(8000 * math.sin(2 * math.pi * i / 40)).to_bytes(2, "little", signed=True)
                      for i in range(40))
    samples = period * (29 * 60 * 8000 // 40)
    block = 2
    header = (b"RIFF" + (36 + len(samples)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
              (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + (8000).to_bytes(4, "little") +
              (8000 * block).to_bytes(4, "little") + block.to_bytes(2, "little") + (16).to_bytes(2, "little") +
              b"data" + len(samples).to_bytes(4, "little"))
    path.write_bytes(header + samples)


def kill_marked(marks):
    """Ends the fixture programs this test started (their ids are in the marks file), if any are left."""
    import signal
    try:
        lines = marks.read_text().split()
    except OSError:
        return
    for line in lines:
        if line.isdigit():
            try:
                os.kill(int(line), signal.SIGKILL)
            except OSError:
                pass


@pytest.mark.parametrize("case, point", [(c, p) for c, (_, points, _) in CASES.items() for p in points])
def test_ctrl_c_at_each_point_of_each_blocking_call_leaves_a_sound_process(tmp_path, case, point):
    import fcntl
    code, _, needs_browser = CASES[case]
    if needs_browser and shutil.which("chromium") is None:
        pytest.skip("the browser cannot start here: no chromium on PATH")
    marks = tmp_path / "marks"
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = tmp_path / "child.py"
    # The case's own code defines call() and inside() before the rounds run.
    script.write_text(INTERRUPTING_CHILD.replace("CASE = {case}\n", code))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update({"GAX_HOME": str(home), "HOME": str(tmp_path), "GAX_TEST_MARKS": str(marks),
                "XDG_DATA_HOME": str(tmp_path / "data"), "XDG_CONFIG_HOME": str(tmp_path / "config")})
    for var in ("GAX_MSGRAPH_TOKEN", "GAX_MSGRAPH_CLIENT_ID", "GAX_MSGRAPH_TENANT", "GAX_FITBIT_TOKEN"):
        env.pop(var, None)
    argv = [sys.executable, str(script), point]
    held = []  # locks this test holds for the whole run
    bus_config = None
    server = None
    try:
        if case in ("browser_observe_with_ocr", "ocr"):
            fake = bin_dir / "tesseract"
            fake.write_text(HANGING_TESSERACT)
            fake.chmod(0o755)
        if case == "browser_observe_with_ocr":
            page = "<html><head><title>Long</title></head><body>" + "".join(
                f"<p>Paragraph {i} of a long page</p><button>Button {i}</button>" for i in range(300)) + "</body></html>"
            server = HoldingServer(marks, page)
            env["GAX_TEST_URL"] = server.url + "/page"
        if case == "ocr":
            image = tmp_path / "page.png"
            image.write_bytes(b"\x89PNG\r\n\x1a\n" + b"x" * 16)
            env["GAX_TEST_IMAGE"] = str(image)
        if case in ("secret_in_a_session_bundle", "secret_get"):
            for program in ("dbus-run-session", "dbus-daemon"):
                if shutil.which(program) is None:
                    pytest.skip(f"no {program} on PATH: no private session bus can be started")
            services = tmp_path / "services"
            services.mkdir()
            never = bin_dir / "never-starting-secrets"
            never.write_text(NEVER_STARTING_SERVICE)
            never.chmod(0o755)
            service_file(services, "org.freedesktop.secrets", never)
            run = tmp_path / "run"
            run.mkdir(mode=0o700)
            config = tmp_path / "bus.conf"
            config.write_text(private_bus_config(f"unix:dir={run}", services, BUS_EXTRA))
            env["XDG_RUNTIME_DIR"] = str(run)
            bus_config = config
        if case == "task_store_wait":
            (tmp_path / ".gax").mkdir(mode=0o700)
            lock = tmp_path / ".gax" / "crontab.lock"
            crontab = bin_dir / "crontab"
            crontab.write_text(f'#!/bin/sh\ntouch "{tmp_path}/crontab-ran"\nexit 0\n')
            crontab.chmod(0o755)
            held.append(os.open(lock, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o600))
        if case == "workflow_lock_wait":
            lock = home / "workflow-dedup" / "inbox.json.lock"
            lock.parent.mkdir(parents=True, mode=0o700)
            held.append(os.open(lock, os.O_RDWR | os.O_CREAT, 0o600))
        for fd in held:
            fcntl.flock(fd, fcntl.LOCK_EX)
        if case == "enrolment":
            long_wav(tmp_path / "long.wav")
            env["GAX_TEST_WAV"] = str(tmp_path / "long.wav")
        if case == "personal_data":
            server = HoldingServer(marks, "")
            env["GAX_MSGRAPH_TOKEN"] = "tok"
            env["GAX_MSGRAPH_ENDPOINT"] = server.url + "/v1.0"
            env["GAX_MSGRAPH_LOGIN_URL"] = server.url
        env["PATH"] = str(bin_dir) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        if bus_config is not None:
            # The service that never starts is still waiting when the session ends: no grace.
            out = run_on_bus(tmp_path, argv, env, config=bus_config, limit=600, grace=0)
        else:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=600, env=env)
    finally:
        for fd in held:
            os.close(fd)
        if server is not None:
            server.close()
        kill_marked(marks)
    assert out.returncode == 0, out.stderr[-3000:]
    rounds = 2 if point == "inside_twice" else 1
    assert json.loads(out.stdout.splitlines()[-1]) == ["interrupted"] * rounds, out.stdout + out.stderr[-3000:]
    assert not (tmp_path / "crontab-ran").exists()  # the schedule never got past its lock
