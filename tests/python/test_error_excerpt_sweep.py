"""Every module function and every GaxRuntime method, called with a 1 MiB text in each of its str
parameters in turn (and in each text member of the JSON documents it is given), refuses with an
error of a few hundred bytes at most: whatever layer refuses, it quotes an excerpt, never the
whole argument. That holds for the errors an entry returns inside its result as well (the "error"
members of a JSON result, such as a browse script's failed step). The entries and their parameter
types come from the build's type stubs; the calls run in child interpreters (so that a crash or a
hang in one entry is seen, named and bounded), with a private home, no daemon (a port that
refuses), no session bus and no programs on PATH. The browse steps, which need a browser, are
swept on their own against one session of the Debian browser."""
import ast
import http.server
from concurrent.futures import ThreadPoolExecutor
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import gax_runtime as g
from daemon.scripted_daemon import ScriptedDaemon
from sanitizer_env import for_interpreter
from session_bus import bus_address

BIG = 1 << 20
# The longest error text allowed: the fixed words of a message and a few excerpts.
LIMIT = 4096
# How long one call may take before its child is taken to hang (on two busy cores).
CALL_BOUND_SECS = 30.0
CHILD = Path(__file__).with_name("excerpt_sweep_child.py")

# Entries left to their own tests: they start servers, browsers or downloads, which a sweep of
# argument texts has no business starting (their arguments' errors are covered where they are run;
# the browse steps by the browser sweep below).
LEFT_TO_OWN_TESTS = {
    "start_a2a_server": "starts an HTTP server",
    "browser_run": "starts a browser",
    "pull_model": "downloads a model",
}

TS = "2026-01-01T00:00:00Z"
PROPOSAL = {"id": "p1", "source": "t", "timestamp": TS,
            "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {"x": "v"}}]}
ACTION = PROPOSAL["actions"][0]

# Valid-looking values where a generic one would be refused before the parameter under test is
# looked at, by parameter name and by entry. A {"$json": v} value is also swept member by member:
# each text in it becomes the 1 MiB text in turn.
AGENT = {"name": "a", "system_prompt": "s", "tools": [], "max_turns": 1, "metadata": {}}
BY_NAME = {
    "proposal_json": {"$json": PROPOSAL},
    "action_json": {"$json": ACTION},
    **{name: {"$json": [AGENT]} for name in ("agents_json", "workers_json", "competitors_json", "stages_json")},
    **{name: {"$json": AGENT} for name in ("main_json", "mapper_json", "reducer_json", "supervisor_json",
                                           "judge_json", "synthesizer_json")},
    "items_json": {"$json": ["item"]},
}
OVERRIDES = {
    "create_task": {"trigger": "interval", "schedule": "30s"},
    # Durable: a cron cadence goes to the crontab, which is not on PATH here.
    "schedule_task": {"spec_json": {"$json": {"name": "n", "program": "/bin/true", "args": [],
                                              "cadence": {"cron": "*/5 * * * *"}, "durable": True}}},
    "gate_skill_deployment": {"provenance_json": {"$json": {"signed": True}}},
    "execute": {"tool_names": ["t"]},
    "run_swarm": {"mode": "parallel"},
    "render_os_schedule": {"task_json": {"$json": {"name": "n", "program": "/bin/true", "args": [],
                                                   "cadence": {"interval_secs": 60}}},
                           "args_json": {"$json": []}},
    "daemon_call_host_management": {"method": "agent_permissions.list_grants"},
}


def stub_entries():
    """(name, is a method, [(parameter, annotation text, required)]) of every entry in the stubs."""
    stubs = Path(g.__file__).with_name("gax_runtime-stubs") / "__init__.pyi"
    tree = ast.parse(stubs.read_text())
    out = {}

    def params(fn):
        a = fn.args
        positional = a.posonlyargs + a.args
        required_from = len(positional) - len(a.defaults)
        rows = []
        for i, p in enumerate(positional):
            if p.arg == "self":
                continue
            rows.append((p.arg, ast.unparse(p.annotation) if p.annotation else "object", i >= required_from))
        for p, d in zip(a.kwonlyargs, a.kw_defaults):
            rows.append((p.arg, ast.unparse(p.annotation) if p.annotation else "object", d is not None))
        return [(n, t, not defaulted) for n, t, defaulted in rows]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[(node.name, False)] = params(node)
        elif isinstance(node, ast.ClassDef) and node.name == "GaxRuntime":
            for m in node.body:
                if isinstance(m, ast.FunctionDef):
                    out[(m.name, True)] = params(m)
    return out


def is_text(annotation):
    return annotation.replace(" ", "") in ("str", "str|None")


def is_texts(annotation):
    a = annotation.replace(" ", "")
    return a.startswith(("Sequence[str]", "list[str]"))


def generic_value(name, annotation, scratch):
    a = annotation.replace(" ", "").removesuffix("|None")
    if a == "str":
        if name.endswith("_jsonl"):
            return ""
        if name.endswith("_json"):
            return "{}"
        if "path" in name or name in ("runs_dir", "root_override", "repo"):
            return str(scratch / "nothing-here")
        if "url" in name:
            return "http://127.0.0.1:9/"
        if "tier" in name:
            return "read_only"
        if "rfc3339" in name:
            return TS
        if "ymd" in name:
            return "2026-01-01"
        return "x"
    if a in ("int",):
        return 1
    if a in ("float",):
        return 1.0
    if a == "bool":
        return False
    if a == "bytes":
        return {"$bytes": [0, 0]}
    if a in ("Sequence[str]", "list[str]"):
        return ["x"]
    if a == "Sequence[int]":
        return [1]
    if a == "GaxRuntime":
        return "$runtime"
    return {"$callable": {}}  # Callable[...] and object: a Python function


def text_leaves(value, path=()):
    """The paths of the texts in a JSON-shaped value."""
    if isinstance(value, str):
        yield path
    elif isinstance(value, dict):
        for k, v in value.items():
            yield from text_leaves(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from text_leaves(v, path + (i,))


def replaced(value, path, new):
    if not path:
        return new
    copy = dict(value) if isinstance(value, dict) else list(value)
    copy[path[0]] = replaced(value[path[0]], path[1:], new)
    return copy


def plan_calls(scratch):
    entries = stub_entries()
    names = [(n, False) for n in dir(g) if not n.startswith("_") and callable(getattr(g, n))
             and not isinstance(getattr(g, n), type)]
    names += [(n, True) for n in dir(g.GaxRuntime) if not n.startswith("_")]
    missing = [n for n in names if n not in entries]
    assert not missing, f"entries without a stub, so without parameter types: {missing}"
    calls = []
    for name, method in sorted(names):
        if name in LEFT_TO_OWN_TESTS:
            continue
        overrides = OVERRIDES.get(name, {})
        base = {}
        for param, annotation, required in entries[(name, method)]:
            if param in overrides:
                base[param] = overrides[param]
            elif param in BY_NAME:
                base[param] = BY_NAME[param]
            elif required or "Callable" in annotation:
                # Optional functions too: without one, most entries stop at "no agent runner".
                base[param] = generic_value(param, annotation, scratch)
        big = {"$big": BIG}
        variants = []
        for param, annotation, _ in entries[(name, method)]:
            if is_text(annotation):
                variants.append((param, big))
                if param.endswith("_json"):
                    variants.append((f"{param}:as a JSON text", {"$json": big}))
            elif is_texts(annotation):
                variants.append((f"{param}[0]", None))
            value = base.get(param)
            if isinstance(value, dict) and "$json" in value:
                for leaf in text_leaves(value["$json"]):
                    variants.append((f"{param}:{'/'.join(map(str, leaf))}",
                                     {"$json": replaced(value["$json"], leaf, big)}))
        for label, value in variants:
            kwargs = dict(base)
            param = label.split(":")[0].split("[")[0]
            kwargs[param] = [big] if label.endswith("[0]") else value
            calls.append({"id": len(calls), "name": name, "method": method, "label": label, "kwargs": kwargs})
    return calls


def child_env(scratch, daemon_url):
    env = {
        "PATH": str(scratch / "no-programs"),
        "HOME": str(scratch / "home"),
        "GAX_HOME": str(scratch / "gax"),
        "XDG_CONFIG_HOME": str(scratch / "cfg"),
        "XDG_DATA_HOME": str(scratch / "data"),
        "XDG_CACHE_HOME": str(scratch / "cache"),
        "XDG_STATE_HOME": str(scratch / "state"),
        "DBUS_SESSION_BUS_ADDRESS": bus_address("unix", path=scratch / "no-bus"),
        "GAX_DAEMON_URL": daemon_url,
        "XDG_RUNTIME_DIR": str(scratch / "run"),
        "GAX_NO_VERSION_WARNING": "1",
        "LANG": "C.UTF-8",
        # The module this process imported, wherever the child's working directory is.
        "PYTHONPATH": os.pathsep.join([str(Path(g.__file__).parent)] + [
            os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]),
    }
    for d in ("no-programs", "home", "cfg", "data", "cache", "state", "run"):
        (scratch / d).mkdir(exist_ok=True)
    return for_interpreter(env)


def run_batch(calls, env, cwd):
    """Runs the calls in child interpreters, a fresh one after each that hangs or dies. Returns
    {call id: outcome}; a hang or a death is an outcome of the call that was running."""
    outcomes = {}
    pending = list(calls)
    while pending:
        err_file = tempfile.TemporaryFile()
        child = subprocess.Popen([sys.executable, str(CHILD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err_file, env=env, cwd=cwd, start_new_session=True)
        child.stdin.write(json.dumps(pending).encode())
        child.stdin.close()
        running, done, buffer = None, False, b""
        sel = selectors.DefaultSelector()
        sel.register(child.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + CALL_BOUND_SECS
        hung = False
        while not done:
            left = deadline - time.monotonic()
            if left <= 0:
                hung = True
                break
            if not sel.select(left):
                continue
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                event = json.loads(line)
                if "begin" in event:
                    running = event["begin"]
                    deadline = time.monotonic() + CALL_BOUND_SECS
                elif "end" in event:
                    outcomes[event["end"]] = event
                    running = None
                elif event.get("done"):
                    done = True
        sel.close()
        if hung:
            os.killpg(child.pid, signal.SIGKILL)
        try:
            child.wait(timeout=CALL_BOUND_SECS)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        child.stdout.close()
        err_file.seek(0)
        err = err_file.read()
        err_file.close()
        if done:
            assert child.returncode == 0, (child.returncode, err.decode(errors="replace")[-2000:])
            break
        # The call that was running hung or took the child down; the rest go to a fresh child.
        if running is None:
            pytest.fail(f"a sweep child ended between calls (status {child.returncode}): "
                        f"{err.decode(errors='replace')[-2000:]}")
        outcomes[running] = {"end": running, "raised": "hung" if hung else f"child died ({child.returncode})",
                             "bytes": 0, "head": err.decode(errors="replace")[-300:]}
        pending = [c for c in pending if c["id"] > running]
    return outcomes


@pytest.fixture(params=["no daemon", "an echoing daemon"])
def daemon_url(request):
    """No daemon (a port bound and never listened on, so a connection is refused at once), or a
    daemon that answers every call with its params, so that what the module makes of a reply as
    large as its request is swept too."""
    if request.param == "no daemon":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        yield f"ws://127.0.0.1:{s.getsockname()[1]}"
        s.close()
    else:
        with ScriptedDaemon({"default": {"echo": True}}) as d:
            yield d.url


def findings_of(calls, outcomes):
    """What the outcomes show wrong: a call that hung or took its child down, or an error (raised,
    or inside the result) longer than LIMIT."""
    by_id = {c["id"]: c for c in calls}
    assert set(outcomes) == set(by_id), "calls without an outcome"
    findings = []
    for cid, o in sorted(outcomes.items()):
        c = by_id[cid]
        where = f"{'GaxRuntime.' if c['method'] else ''}{c['name']}({c['label']})"
        if o["raised"] in ("hung",) or (o["raised"] or "").startswith("child died"):
            findings.append(f"{where}: {o['raised']}: {o['head']}")
        elif o["raised"] and o["bytes"] > LIMIT:
            findings.append(f"{where}: {o['raised']} of {o['bytes']} bytes: {o['head'][:160]}")
        elif o.get("result_error_bytes", 0) > LIMIT:
            findings.append(f"{where}: an error in its result of {o['result_error_bytes']} bytes: {o['head'][:160]}")
    return findings


def test_no_entry_quotes_a_huge_argument_whole(tmp_path, daemon_url):
    calls = plan_calls(tmp_path)
    env = child_env(tmp_path, daemon_url)
    # Two children at a time, each a share of the calls.
    shares = [calls[i::2] for i in range(2)]
    outcomes = {}
    with ThreadPoolExecutor(len(shares)) as pool:
        for part in pool.map(lambda share: run_batch(share, env, str(tmp_path)), shares):
            outcomes.update(part)
    findings = findings_of(calls, outcomes)
    assert not findings, "\n".join(findings)


# One step of each kind, with texts where the caller gives them: each text in turn (and each key
# of a step's maps) becomes the 1 MiB text. The session is one browser for the whole sweep, so the
# steps whose effect stays (extra headers) come last.
BROWSE_STEPS = [
    {"op": "navigate", "url": "http://127.0.0.1:9/"},
    {"op": "click", "element_id": "el_0"},
    {"op": "type", "element_id": "el_0", "text": "x"},
    {"op": "keypress", "key": "Enter", "modifiers": ["Shift"]},
    {"op": "wait", "condition": "url_changed", "timeout_ms": 0},
    {"op": "set_cookies", "cookies": [{"name": "n", "value": "v", "domain": "127.0.0.1", "path": "/",
                                       "same_site": "Lax"}]},
    {"op": "set_local_storage", "origin": "http://127.0.0.1:9", "items": {"k": "v"}},
    {"op": "set_extra_headers", "headers": {"h": "v"}},
]


def browse_calls(site):
    big = {"$big": BIG}
    scripts = [("a page of the sweep's own", {"operations": [{"op": "navigate", "url": site}]})]
    for step in BROWSE_STEPS:
        for leaf in text_leaves(step):
            if leaf == ("op",):
                continue
            scripts.append((f"{step['op']}:{'/'.join(map(str, leaf))}",
                            {"operations": [replaced(step, leaf, big)]}))
        for field, value in step.items():
            if isinstance(value, dict):
                scripts.append((f"{step['op']}:{field} key",
                                {"operations": [dict(step, **{field: {f"$big:{BIG}": "v"}})]}))
    # The texts a wait condition carries after its kind.
    for kind in ("a11y_contains_text:", "element_with_name:"):
        scripts.append((f"wait:condition {kind}<big>", {"operations": [
            {"op": "wait", "condition": {"$concat": [kind, big]}, "timeout_ms": 0}]}))
    # A page whose own URL is huge, quoted by a later step's error about where the page is.
    scripts.append(("set_local_storage on a page at a huge URL",
                    {"operations": [{"op": "navigate", "url": {"$concat": [site, "?", big]}},
                                    {"op": "set_local_storage", "origin": "http://127.0.0.1:9", "items": {}}]}))
    scripts.append(("an op named by a huge text", {"operations": [{"op": big}]}))
    scripts.sort(key=lambda s: s[0].startswith("set_extra_headers"))
    return [{"id": i, "name": "browser_run", "method": True, "label": label, "kwargs": {"script_json": {"$json": s}}}
            for i, (label, s) in enumerate(scripts)]


@pytest.fixture
def small_site():
    """One small page on loopback, for the steps that need a page of the web."""
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<html><head><title>t</title></head><body><p>page</p></body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.skipif(shutil.which("chromium") is None, reason="the browser cannot start here: no chromium on PATH")
def test_no_browse_step_quotes_a_huge_argument_whole(tmp_path, small_site):
    calls = browse_calls(small_site)
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    try:
        env = child_env(tmp_path, f"ws://127.0.0.1:{refused.getsockname()[1]}")
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
        # Chromium keeps a socket in the temporary directory, whose path must stay short.
        scratch = tempfile.mkdtemp(prefix="gs-", dir="/tmp")
        env["TMPDIR"] = scratch
        try:
            outcomes = run_batch(calls, env, str(tmp_path))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    finally:
        refused.close()
    findings = findings_of(calls, outcomes)
    assert not findings, "\n".join(findings)
    # The sweep reached the steps' own errors, not only the script's parse errors: each of these
    # fails as a step, inside the result.
    by_label = {c["label"]: outcomes[c["id"]] for c in calls}
    for label in ("navigate:url", "click:element_id", "type:element_id", "wait:condition",
                  "set_local_storage:origin", "set_local_storage on a page at a huge URL"):
        assert "result_error_bytes" in by_label[label], (label, by_label[label])
