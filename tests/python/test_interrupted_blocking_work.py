"""Ctrl-C while a call waits for blocking work that is slow to stop: KeyboardInterrupt comes at once,
while the work is asked to stop and ends behind it, and the process stays sound after it.

The work here is text recognition by a stand-in `tesseract` that ignores SIGTERM, so its run only
ends when the kill escalates to SIGKILL: the interrupted observation's job cannot return before
that. In a child interpreter, whose exit status is checked (a crash at exit shows only there).
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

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
    # Raised before the job could end: its recogniser still runs, waiting for its SIGKILL.
    report["recogniser_running_at_raise"] = pid is not None and running(pid)
    # Then the job is stopped: the recogniser goes, nothing of the call keeps running.
    report["recogniser_gone_after"] = eventually(lambda: not running(pid), limit=60)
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
    assert report == {"outcome": "interrupted", "recogniser_running_at_raise": True,
                      "recogniser_gone_after": True, "next_call": "ok"}, out.stdout
