"""GaxRuntime.browser_run and browser_close against the Debian browser and pages served from loopback.

Every test checks through the process table that the browsers it started are gone afterwards. Hangs,
Ctrl-C and interpreter exit run in child interpreters with a time limit.
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import gax_runtime as g
from waiting import eventually

pytestmark = pytest.mark.skipif(shutil.which("chromium") is None,
                                reason="the browser cannot start here: no chromium on PATH")

PAGES = {
    "/form": """<html><head><title>Form</title></head><body>
        <h1>Sign in</h1>
        <input aria-label="Email" oninput="document.title = 'typed:' + this.value">
        <button onclick="document.title = 'clicked'">Continue</button></body></html>""",
    "/flood": """<html><head><title>Flood</title></head><body><p>Busy page</p><script>
        for (let i = 0; i < 20000; i++) console.log('noise ' + i);
        for (let i = 0; i < 200; i++) window.open('about:blank');
        </script></body></html>""",
    "/canvas": """<html><head><title>Canvas</title></head><body style="margin:0;background:#fff">
        <button style="padding:0;border:0;background:#fff"><canvas id="c" width="800" height="200"></canvas></button><script>
        const x = document.getElementById('c').getContext('2d');
        x.fillStyle = '#fff'; x.fillRect(0, 0, 800, 200);
        x.fillStyle = '#000'; x.font = 'bold 64px sans-serif'; x.fillText('QUARTZ HELLO', 20, 120);
        </script></body></html>""",
    "/move": """<html><head><title>Move</title></head><body><p>moving</p>
        <script>setTimeout(() => { location.href = '/form?moved'; }, 700);</script></body></html>""",
    "/dialogs": """<html><head><title>Dialogs</title></head><body><p>asked</p><script>
        alert('hello from the page');
        document.title = 'answers:' + confirm('sure?') + ',' + prompt('name?', 'x');
        </script></body></html>""",
    "/endless": """<html><head><title>Endless</title></head><body><p>busy</p><script>for (;;) {}</script>
        </body></html>""",
    "/alertloop": """<html><head><title>Loop</title></head><body><p>loop</p><script>for (;;) alert('again');</script>
        </body></html>""",
    "/storage": """<html><head><title>-</title></head><body><script>
        document.title = 'ls:' + localStorage.getItem('k') + '|' + document.cookie;</script></body></html>""",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGES.get(self.path.split("?")[0])
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/html")
        data = (body or "no").encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def process_table():
    """Each process as (pid, name, the fields of its stat line after the name, from its state on)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        yield int(entry), stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def keepers_of(parent):
    """The keeper processes `parent` started (each browser runs under one)."""
    return {pid for pid, name, fields in process_table() if name == "gax-keeper" and int(fields[1]) == parent}


def browser_groups(parent=None):
    """Process groups of the browsers that `parent` (this process by default) started, under their
    keepers: each keeper's first child is its browser (the helpers the browser detached are the
    keeper's children too, adopted)."""
    parent = os.getpid() if parent is None else parent
    keepers = keepers_of(parent)
    first = {}  # keeper -> (start time, group) of its earliest browser child
    for pid, name, fields in process_table():
        state, ppid, pgrp, started = fields[0], int(fields[1]), int(fields[2]), int(fields[19])
        if ppid in keepers and state != "Z" and "chrom" in name:
            if ppid not in first or (started, pid) < first[ppid][0]:
                first[ppid] = ((started, pid), pgrp)
    return {group for _, group in first.values()}


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def run(rt, ops, **kw):
    return json.loads(rt.browser_run(json.dumps({"operations": ops}), **kw))


def test_close_without_a_session_launches_nothing():
    rt = g.GaxRuntime()
    before = browser_groups()
    assert rt.browser_close() is None
    assert rt.browser_close() is None
    assert browser_groups() == before


@pytest.mark.parametrize("kwargs,error", [
    ({"width": -1}, OverflowError),
    ({"height": 2 ** 32}, OverflowError),
    ({"headed": 1}, TypeError),
    ({"extra_args": "--x"}, TypeError),
])
def test_bad_arguments_are_refused_before_any_launch(kwargs, error):
    rt = g.GaxRuntime()
    before = browser_groups()
    with pytest.raises(error):
        rt.browser_run('{"operations": []}', **kwargs)
    assert browser_groups() == before


def test_a_session_persists_across_calls_and_closes_cleanly(site):
    rt = g.GaxRuntime()
    try:
        # A script of the wrong shape still leaves the launched browser in the slot.
        with pytest.raises(RuntimeError, match=r"^parse script: missing field `operations`"):
            rt.browser_run("{}")
        groups = browser_groups()
        assert len(groups) == 1
        assert json.loads(rt.browser_run('{"operations": []}', width=300, headed=True)) == {"steps": []}
        assert browser_groups() == groups  # the options of a later call change nothing

        first = run(rt, [{"op": "navigate", "url": site + "/form"}, {"op": "observe"}])["steps"]
        assert [s["status"] for s in first] == ["ok", "ok"]
        assert first[0]["data"] == {"url": site + "/form"}
        observed = first[1]["data"]
        assert observed["title"] == "Form"
        assert '[el_0] text_input "Email"' in observed["summary"]
        assert '[el_1] button "Continue"' in observed["summary"]
        assert isinstance(first[1]["duration_ms"], int)

        second = run(rt, [{"op": "type", "element_id": "el_0", "text": "me"},
                          {"op": "click", "element_id": "el_1"},
                          {"op": "wait", "condition": "a11y_contains_text:nothing like this", "timeout_ms": 0},
                          {"op": "click", "element_id": "el_77"},
                          {"op": "observe"}])["steps"]
        assert [s["status"] for s in second] == ["ok", "ok", "ok", "error"]
        assert second[0]["data"]["resolved_to"].startswith("ax_")
        assert second[2]["data"] == {"condition": "a11y_contains_text:nothing like this", "success": False}
        assert second[3]["data"] is None
        assert second[3]["error"].startswith("Element not found: No cached BackendNodeId for 'el_77'")

        refused = run(rt, [{"op": "navigate", "url": "file:///etc/passwd"}])["steps"]
        assert refused[0]["status"] == "error"
        assert "refused URL scheme 'file:'" in refused[0]["error"]
    finally:
        rt.browser_close()
    assert eventually(lambda: all(group_gone(p) for p in groups))
    assert browser_groups() == set()


def test_storage_and_cookies_are_seen_by_the_page(site):
    rt = g.GaxRuntime()
    try:
        # The blank page has no storage of its own: the browser refuses the write.
        blank = run(rt, [{"op": "set_local_storage", "origin": site, "items": {"k": "v"}}])["steps"]
        assert blank[0]["status"] == "error"
        assert blank[0]["error"].startswith("Platform internal error: localStorage.setItem failed: ")
        steps = run(rt, [{"op": "navigate", "url": site + "/form"},
                         {"op": "set_cookies", "cookies": [{"name": "c", "value": "1", "domain": "127.0.0.1"}]},
                         {"op": "set_local_storage", "origin": site, "items": {"k": "w"}},
                         {"op": "set_local_storage", "origin": "http://other.test", "items": {}},
                         {"op": "navigate", "url": site + "/storage"}])["steps"]
        assert [s["status"] for s in steps] == ["ok", "ok", "ok", "error"], steps
        assert steps[2]["data"] == {"items_set": 1, "origin": site}
        assert steps[3]["error"].startswith("Platform internal error: set_local_storage: page must be at origin "
                                            "'http://other.test' first")
        seen = run(rt, [{"op": "navigate", "url": site + "/storage"}, {"op": "observe"}])["steps"]
        assert seen[1]["data"]["title"] == "ls:w|c=1"
    finally:
        rt.browser_close()


def test_a_page_that_floods_the_console_and_opens_tabs_still_answers(site):
    rt = g.GaxRuntime()
    try:
        steps = run(rt, [{"op": "navigate", "url": site + "/flood"}, {"op": "observe"}])["steps"]
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
        assert steps[1]["data"]["title"] == "Flood"
        groups = browser_groups()
    finally:
        rt.browser_close()
    assert eventually(lambda: all(group_gone(p) for p in groups))


def test_a_browser_that_died_is_relaunched_on_the_next_call(site):
    rt = g.GaxRuntime()
    try:
        run(rt, [])
        (old,) = browser_groups()
        os.killpg(old, signal.SIGKILL)
        assert eventually(lambda: group_gone(old) or old not in browser_groups())
        steps = run(rt, [{"op": "navigate", "url": site + "/form"}])["steps"]
        assert steps[0]["status"] == "ok", steps
        assert old not in browser_groups()
    finally:
        rt.browser_close()
    assert browser_groups() == set()


CHILD = r"""
import json, os, signal, sys, threading, time
import gax_runtime as g

rt = g.GaxRuntime()
rt.browser_run('{"operations": []}')
groups = set()
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == os.getpid():
            groups.add(int(fields[2]))
print(json.dumps(sorted(groups)), flush=True)
if sys.argv[1] == "exit":
    sys.exit(0)  # no browser_close
# Ctrl-C while a wait that never ends runs.
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    rt.browser_run('{"operations": [{"op": "wait", "condition": "url_changed", "timeout_ms": 600000}]}')
    print("finished")
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - started, 1))
rt.browser_close()
"""


@pytest.mark.parametrize("case", ["exit", "interrupt"])
def test_no_browser_outlives_its_interpreter(case, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, str(script), case], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    groups = json.loads(lines[0])
    assert groups, out.stdout
    if case == "interrupt":
        assert lines[1].startswith("interrupted"), out.stdout
        assert float(lines[1].split()[1]) < 30
    assert eventually(lambda: all(group_gone(p) for p in groups))


def test_closing_or_dropping_the_runtime_ends_its_browser():
    closed = g.GaxRuntime()
    run(closed, [])
    first = browser_groups()
    closed.close()
    assert eventually(lambda: all(group_gone(p) for p in first))

    dropped = g.GaxRuntime()
    run(dropped, [])
    second = browser_groups()
    assert second and not (second & first)
    del dropped
    import gc
    gc.collect()
    assert eventually(lambda: all(group_gone(p) for p in second))


def test_concurrent_first_calls_share_one_browser():
    rt = g.GaxRuntime()
    results, errors = [], []

    def call():
        try:
            results.append(rt.browser_run('{"operations": []}'))
        except Exception as e:  # noqa: BLE001 - the assertion below shows it
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not errors
        assert results == ['{"steps":[]}'] * 3
        assert len(browser_groups()) == 1
    finally:
        rt.browser_close()
    assert eventually(lambda: browser_groups() == set())


PROFILE_CHILD = r"""
import json, os, sys
import gax_runtime as g
a, b = g.GaxRuntime(), g.GaxRuntime()
a.browser_run('{"operations": []}')
b.browser_run('{"operations": []}')
print(json.dumps(sorted(os.listdir(sys.argv[1]))))
a.browser_close()
b.browser_close()
"""


def test_a_persistent_profile_is_claimed_by_one_runtime_only(tmp_path, request):
    script = tmp_path / "child.py"
    script.write_text(PROFILE_CHILD)
    # Chromium keeps a socket in the temporary directory, whose path must stay short.
    scratch = tempfile.mkdtemp(prefix="gb-", dir="/tmp")
    request.addfinalizer(lambda: shutil.rmtree(scratch, ignore_errors=True))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["GAX_BROWSER_PROFILE_DIR"] = str(tmp_path / "profile")
    env["TMPDIR"] = scratch
    out = subprocess.run([sys.executable, str(script), scratch], capture_output=True, text=True, timeout=120,
                         env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    # The second runtime ran on a throwaway profile and said so.
    made = json.loads(out.stdout.splitlines()[0])
    assert len([d for d in made if d.startswith("gax-browser-profile-")]) == 1, made
    assert "launching against a throwaway profile instead" in out.stderr
    assert (tmp_path / "profile").is_dir()
    assert not [d for d in os.listdir(scratch) if d.startswith("gax-browser-profile-")]


@pytest.mark.skipif(shutil.which("tesseract") is None, reason="no tesseract on PATH: no text recognition")
def test_observe_with_ocr_reads_text_the_page_tree_lacks(site):
    rt = g.GaxRuntime()
    try:
        steps = run(rt, [{"op": "navigate", "url": site + "/canvas"}, {"op": "observe"},
                         {"op": "observe", "ocr": True}])["steps"]
        assert [s["status"] for s in steps] == ["ok", "ok", "ok"], steps
        # The button's only content is a canvas: its words are pixels, and only the recogniser can
        # read them and name the button.
        assert "QUARTZ" not in steps[1]["data"]["summary"]
        assert "QUARTZ" in steps[2]["data"]["summary"], steps[2]["data"]["summary"]
    finally:
        rt.browser_close()


@pytest.mark.parametrize("stored", [
    '"tok-SECRETSECRET"',
    '["tok-SECRETSECRET"]',
    '{"cookies": "tok-SECRETSECRET"}',
    '{"headers": {"Authorization": ["Bearer tok-SECRETSECRET"]}}',
])
def test_a_session_bundle_of_the_wrong_shape_is_described_not_quoted(tmp_path, stored):
    from test_secrets import error, ok, run_calls
    script = json.dumps({"operations": [], "session_ref": {"service": "web", "key": "bundle"}})
    r = run_calls(tmp_path, [
        ["secret_put", ["bundle", stored], {"service": "web"}],
        ["browser_run", [script], {}],
        ["browser_close", [], {}],
    ])
    ok(r[0])
    text = error(r[1])
    assert "SECRET" not in text, text
    assert text.startswith("session_ref value is not a valid SessionBundle"), text
    assert 'expected a JSON object with the optional members "cookies"' in text, text


def test_a_wait_sees_the_page_move_itself(site):
    rt = g.GaxRuntime()
    try:
        steps = run(rt, [{"op": "navigate", "url": site + "/move"},
                         {"op": "wait", "condition": "url_changed", "timeout_ms": 60000},
                         {"op": "observe"}])["steps"]
        assert [s["status"] for s in steps] == ["ok", "ok", "ok"], steps
        assert steps[1]["data"] == {"condition": "url_changed", "success": True}
        assert steps[2]["data"]["url"] == site + "/form?moved"
    finally:
        rt.browser_close()


def test_dialogs_are_dismissed_and_reported_in_the_step(site):
    rt = g.GaxRuntime()
    try:
        steps = run(rt, [{"op": "navigate", "url": site + "/dialogs"}, {"op": "observe"}])["steps"]
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
        assert steps[0]["dialogs"] == [{"message": "hello from the page", "type": "alert"},
                                       {"message": "sure?", "type": "confirm"},
                                       {"message": "name?", "type": "prompt"}]
        assert "dialogs" not in steps[1]
        assert steps[1]["data"]["title"] == "answers:false,null"
    finally:
        rt.browser_close()


@pytest.mark.parametrize("page", ["/endless", "/alertloop"])
def test_a_page_that_never_stops_does_not_wedge_the_session(site, page):
    rt = g.GaxRuntime()
    try:
        first = run(rt, [{"op": "navigate", "url": site + page}])["steps"]
        notes = " ".join(first[0].get("notes", []))
        assert "stopped a script of the page" in notes, first
        # Whatever became of that page, the next step of the same session works.
        steps = run(rt, [{"op": "navigate", "url": site + "/form"}, {"op": "observe"}])["steps"]
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
        assert steps[1]["data"]["title"] == "Form"
    finally:
        rt.browser_close()


# A runtime with a session on a page whose state the page keeps (what was typed into it), then
# forked copies of the process that each leave in their own way. After each, the parent's session
# must still be the same browser on the same page, with what was typed into it.
FORK_PARENT = r"""
import json, os, select, signal, sys, time, traceback
sys.path.insert(0, sys.argv[2])
import gax_runtime as g
from test_browser import browser_groups, group_gone
from waiting import eventually

site = sys.argv[1]
rt = g.GaxRuntime()

def run(ops):
    return json.loads(rt.browser_run(json.dumps({"operations": ops})))

def page():
    (step,) = run([{"op": "observe"}])["steps"]
    return step["status"], step["data"] and (step["data"]["url"], step["data"]["title"])

setup = run([{"op": "navigate", "url": site + "/form?parent"}, {"op": "observe"},
             {"op": "type", "element_id": "el_0", "text": "kept"}])["steps"]
assert [s["status"] for s in setup] == ["ok"] * 3, setup
mine = browser_groups()
report = {"parent": {"groups": sorted(mine), "page": page()}, "children": []}

def child(does, leaves, w):
    out = {}
    if does == "browse":
        # Bounded by the commands' own limits; the parent bounds the whole child as well.
        steps = run([{"op": "navigate", "url": site + "/form?child"}, {"op": "observe"}])["steps"]
        out["steps"] = [s["status"] for s in steps]
        out["title"] = steps[-1]["data"] and steps[-1]["data"]["title"]
        out["groups"] = sorted(browser_groups())
    elif does == "close":
        out["closed"] = rt.browser_close()
        rt.close()
    os.write(w, json.dumps(out).encode() + b"\n")
    os.close(w)
    if leaves == "sys.exit":
        sys.exit(0)  # a normal interpreter exit: exit handlers, finalization, destructors
    os._exit(0)

for does, leaves in [("nothing", "sys.exit"), ("close", "sys.exit"), ("browse", "sys.exit"),
                     ("browse", "os._exit")]:
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            child(does, leaves, w)
        except SystemExit:
            raise  # leaves the interpreter the normal way
        except BaseException:
            traceback.print_exc()
        os._exit(3)  # never back into the parent's code
    os.close(w)
    said = b""
    deadline = time.monotonic() + 60
    while not said.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(r, 65536)
        if not chunk:
            break
        said += chunk
    os.close(r)
    if not said:
        os.kill(pid, signal.SIGKILL)  # it hung: what it did is the finding, its end is not
    status = []
    if not eventually(lambda: status.append(os.waitpid(pid, os.WNOHANG)) or status[-1][0] == pid, limit=30):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status.append((pid, -1))
    entry = {"case": [does, leaves], "said": said.decode() or None, "status": status[-1][1]}
    if said:
        own = json.loads(said).get("groups", [])
        entry["own_gone"] = eventually(lambda: all(group_gone(p) for p in own))
    entry["parent_alive"] = not any(group_gone(p) for p in mine)
    entry["parent_page"] = page()
    entry["parent_groups"] = sorted(browser_groups())
    report["children"].append(entry)
    if not said:
        break
rt.browser_close()
print(json.dumps(report), flush=True)
"""


def test_a_forked_child_never_touches_its_parents_browser(site, tmp_path):
    script = tmp_path / "fork_parent.py"
    script.write_text(FORK_PARENT)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, str(script), site, here], capture_output=True, text=True, timeout=240,
                         env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout.splitlines()[-1])
    parent = report["parent"]
    assert parent["page"] == ["ok", [site + "/form?parent", "typed:kept"]]
    assert len(parent["groups"]) == 1
    for entry in report["children"]:
        case = entry["case"]
        # The child answered (no call of it hung) and exited as it meant to.
        assert entry["said"] is not None, entry
        assert entry["status"] == 0, entry
        said = json.loads(entry["said"])
        if case[0] == "browse":
            # Its own browser, as a new runtime would have, on its own page; gone with it.
            assert said["steps"] == ["ok", "ok"] and said["title"] == "Form", entry
            assert said["groups"] and not set(said["groups"]) & set(parent["groups"]), entry
            assert entry["own_gone"], entry
        if case[0] == "close":
            assert said["closed"] is None, entry
        # The parent's browser, tab and page are as they were.
        assert entry["parent_alive"], entry
        assert entry["parent_page"] == parent["page"], entry
        assert entry["parent_groups"] == parent["groups"], entry
