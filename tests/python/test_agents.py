"""The supervised-agent functions on both roads (this process's supervisor, or the daemon when
another process holds the home's lock), the heartbeat registry and the NLP functions."""

from __future__ import annotations

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import gax_runtime
from daemon.scripted_daemon import ScriptedDaemon
from waiting import eventually

HERE = Path(__file__).resolve().parent
BUILD = Path(gax_runtime.__file__).resolve().parent.parent


SCRATCH = ("/tmp", "/private/tmp", "/var/tmp", "/dev/shm")


def under_scratch(p: Path) -> bool:
    return any(str(p) == s or str(p).startswith(s + "/") for s in SCRATCH)


@pytest.fixture
def agents_dir():
    """Agent programs live in a private folder of the test's own outside the world-writable scratch
    folders (the command check refuses those), so the tests pass from a clone anywhere."""
    reasons = []
    candidates = [Path.home() / ".cache", Path.home(), Path.cwd()]
    for base in candidates:
        if not base.is_absolute() or under_scratch(base):
            reasons.append(f"{base}: under a world-writable scratch folder")
            continue
        try:
            base.mkdir(parents=True, exist_ok=True)
            d = Path(tempfile.mkdtemp(prefix="gax-agent-programs-", dir=base))
        except OSError as e:
            reasons.append(f"{base}: {e}")
            continue
        d.chmod(0o700)
        yield d
        shutil.rmtree(d, ignore_errors=True)
        return
    pytest.skip("no folder outside the world-writable scratch folders could be made: " + "; ".join(reasons))


def script(d: Path, name: str, body: str) -> str:
    p = d / name
    p.write_text("#!/bin/sh\n" + body + "\n")
    p.chmod(0o755)
    return str(p)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def child_env(home: Path, tmp_path: Path, daemon_url: str | None = None) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("GAX_")}
    env["GAX_HOME"] = str(home)
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    env["GAX_NO_VERSION_WARNING"] = "1"
    env["GAX_DAEMON_TIMEOUT"] = "5"
    env["PYTHONPATH"] = str(BUILD / "python")
    env["GAX_DAEMON_URL"] = daemon_url or "ws://127.0.0.1:9"  # nothing listens there
    return env


def calls(env: dict, *steps) -> list:
    out = subprocess.run([sys.executable, str(HERE / "agents_child.py"), json.dumps(list(steps))], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def ok(r):
    assert "ok" in r, r
    return r["ok"]


def err(r):
    assert "error" in r, r
    return r["error"]


@pytest.fixture
def held_lock(home):
    """Another process holds the supervisor: this pytest process takes the home's lock."""
    f = open(home / "agents.json.lock", "a+")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    yield
    f.close()


# ---------------------------------------------------------------------------------------------
# Local road.

def test_lifecycle_on_the_local_road(home, tmp_path, agents_dir):
    cmd = script(agents_dir, "hello", "echo hello; exec sleep 1000")
    spec = {"id": "hello", "name": "Hello", "command": cmd, "method_allowlist": ["agents.list", "agents.list"]}
    r = calls(child_env(home, tmp_path),
              ["agents_upsert", json.dumps(spec)],
              ["agents_start", "hello"],
              ["agents_wait", "hello", '["running"]', 20.0, 10.0],
              ["agents_list"],
              ["agents_health"],
              ["__wait_file", str(home / "logs" / "hello.stdout.log"), "hello\n"],
              ["agents_stop", "hello"],
              ["agents_tail_log", "hello", 10],
              ["agents_remove", "hello"],
              ["agents_remove", "hello"],
              ["agents_list"])
    created = json.loads(ok(r[0]))
    assert list(created)[:3] == ["id", "name", "command"]
    assert created["status"] == "stopped" and len(created["token"]) == 43  # shown once, at creation
    assert created["method_allowlist"] == ["agents.list"]
    assert json.loads(ok(r[1]))["status"] in ("starting", "running")
    running = json.loads(ok(r[2]))
    assert running["status"] == "running" and isinstance(running["pid"], int)
    listed = json.loads(ok(r[3]))
    assert [a["id"] for a in listed] == ["hello"]
    entry = listed[0]
    assert list(entry) == sorted(entry)
    assert "token" not in entry and entry["token_set"] is True
    assert entry["manifest_path"] == str(home / "agents" / "hello" / "manifest.toml")
    assert entry["log_path"] == str(home / "logs" / "hello.stdout.log")
    assert entry["stderr_log_path"] == str(home / "logs" / "hello.stderr.log")
    assert json.loads(ok(r[4])) == [{"id": "hello", "command": cmd, "ok": True}]
    assert ok(r[5]) is True
    r = r[:5] + r[6:]
    stopped = json.loads(ok(r[5]))
    assert stopped["status"] == "stopped" and stopped["pid"] is None
    tail = json.loads(ok(r[6]))
    assert list(tail) == ["lines", "stdout", "stderr", "stdout_total", "stderr_total", "stdout_path", "stderr_path", "more"]
    assert tail["lines"] == ["hello"] and tail["stdout_total"] == 1 and tail["more"] is False
    assert json.loads(ok(r[7])) == {"removed": True}
    assert json.loads(ok(r[8])) == {"removed": False}
    assert json.loads(ok(r[9])) == []
    assert not (home / "agents" / "hello").exists()
    assert stat.S_IMODE(os.stat(home / "agents.json").st_mode) == 0o600


def test_errors_on_the_local_road(home, tmp_path, agents_dir):
    cmd = script(agents_dir, "a", "exit 0")
    r = calls(child_env(home, tmp_path),
              ["agents_list"],
              ["agents_health"],
              ["agents_start", "nope"],
              ["agents_restart", "nope"],
              ["agents_remove", "a b"],
              ["agents_upsert", "{not json"],
              ["agents_upsert", json.dumps({"id": "a", "command": cmd})],
              ["agents_upsert", json.dumps({"id": "a", "name": "A", "interpreter": "no-such-program-xyz"})],
              ["agents_upsert", json.dumps({"id": "a", "name": "A", "command": "/tmp/agent"})],
              ["agents_upsert", json.dumps({"id": "a", "name": "A", "command": cmd, "method_allowlist": ["x.y", "z"]})],
              ["agents_upsert", json.dumps({"id": "a", "name": "A", "interpreter": "sh"})],
              ["agents_stop", "a", "KILL"],
              ["agents_wait", "a", '["Running"]'],
              ["agents_wait", "a", '{"a": 1}'],
              ["agents_wait", "a", None, 0.0],
              ["agents_wait", "ghost", None, 0.0],
              ["agents_tail_log", "bad id"],
              ["agents_tail_log", "never-existed", None, "STDOUT"])
    assert ok(r[0]) == "[]" and ok(r[1]) == "[]"
    assert err(r[2]) == ["RuntimeError", "agent nope not found"]
    assert err(r[3]) == ["RuntimeError", "agent nope not found"]
    assert err(r[4]) == ["RuntimeError", 'invalid agent id (must be non-empty, alphanumeric + `-_.`): "a b"']
    assert err(r[5])[1].startswith("invalid AgentSpec JSON: ")
    assert err(r[6])[1].startswith("invalid AgentSpec JSON: missing field `name`")
    assert err(r[7]) == ["RuntimeError", "invalid agent command: interpreter not found on $PATH ('no-such-program-xyz')"]
    assert err(r[8])[1].startswith("invalid agent command: command lives under a world-writable scratch directory")
    assert err(r[9])[1] == "invalid method_allowlist entries (not agent-usable daemon methods): x.y, z"
    by_interpreter = json.loads(ok(r[10]))
    assert by_interpreter["command"] == shutil.which("sh")
    assert err(r[11])[1] == "invalid signal `KILL`: unknown variant `KILL`, expected `term` or `kill`"
    assert err(r[12])[1].startswith("invalid agent status `Running`: unknown variant `Running`")
    assert err(r[13])[1].startswith("invalid targets JSON (expected a string array): ")
    assert err(r[14])[1] == "timed out after 0ns waiting for agent a to reach a target status (last status: Stopped)"
    assert err(r[15])[1] == "agent ghost not found"
    assert err(r[16])[1].startswith("invalid agent id")
    tail = json.loads(ok(r[17]))
    assert tail["stdout_total"] == 0 and tail["more"] is False and tail["stdout_path"].endswith("never-existed.stdout.log")


def test_argument_conversions():
    with pytest.raises(TypeError):
        gax_runtime.agents_stop("a", 3)
    with pytest.raises(OverflowError):
        gax_runtime.agents_tail_log("a", -1)
    with pytest.raises(OverflowError):
        gax_runtime.agents_tail_log("a", 2**32)
    with pytest.raises(TypeError):
        gax_runtime.agents_wait("a", None, "5")


def signed_manifest(manifest: dict) -> dict:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.generate()
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    m = dict(manifest, publisher={"key_id": base64.b64encode(pub).decode()})
    # The canonical bytes are the manifest's values in declaration order, compact, signature left out.
    canonical = json.dumps({"agent": m["agent"], "publisher": m["publisher"], "transport": m["transport"]},
                           separators=(",", ":"), ensure_ascii=False)
    m["publisher"]["signature"] = base64.b64encode(key.sign(canonical.encode())).decode()
    return m


def test_install_on_the_local_road(home, tmp_path, agents_dir):
    cmd = script(agents_dir, "inst", "exec sleep 1000")
    transport = {"kind": "external_process", "command": cmd, "args": [], "env": {}, "restart": "on_failure",
                 "max_restarts": 10, "backoff_secs": 5, "auto_start": True, "token": ""}
    good = signed_manifest({"agent": {"id": "inst", "name": "Inst"}, "transport": transport})
    tampered = json.loads(json.dumps(good))
    tampered["agent"]["name"] = "Other"
    record_only = {"agent": {"id": "rec", "name": "Rec"},
                   "transport": {"kind": "external_process", "interpreter": "sh", "health_url": "http://h"}}
    opt = {"agent": {"id": "opt", "name": "Opt"}, "transport": {"kind": "pure_data"},
           "capabilities": {"optional": {"a2ui": ["nope"], "inference": ["embedding"]}}}
    too_new = {"agent": {"id": "new", "name": "New"}, "runtime": {"gax_min_version": "9.0.0"},
               "transport": {"kind": "pure_data"}}
    nightly_ok = {"agent": {"id": "old", "name": "Old"}, "runtime": {"gax_min_version": "0.50.0"},
                  "transport": {"kind": "pure_data"}}
    r = calls(child_env(home, tmp_path),
              ["agents_install", json.dumps(tampered)],
              ["agents_install", json.dumps(good)],
              ["agents_wait", "inst", None, 20.0],
              ["agents_install", json.dumps(record_only)],
              ["agents_install", json.dumps(opt)],
              ["agents_install", json.dumps(too_new)],
              ["agents_install", json.dumps(nightly_ok)],
              ["agents_install", "[1, 2"],
              ["agents_install", json.dumps({"agent": {"id": "x", "name": "X"}, "transport": {"kind": "external_process"}})],
              ["agents_stop", "inst", "kill"])
    assert err(r[0]) == ["RuntimeError", "signature verification failed: signature error: Verification equation was not satisfied"]
    installed = json.loads(ok(r[1]))
    assert installed["report"] == {"missingOptional": []}
    assert installed["agent"]["id"] == "inst" and len(installed["agent"]["token"]) == 43
    assert json.loads(ok(r[2]))["status"] == "running"
    stored = (home / "agents" / "inst" / "manifest.toml").read_text()
    assert "[publisher]" in stored and installed["agent"]["token"] in stored
    assert json.loads(ok(r[3])) == {"agent": None, "report": {"missingOptional": []}}
    assert (home / "agents" / "rec" / "manifest.toml").exists()
    assert json.loads(ok(r[4]))["report"] == {"missingOptional": [{"feature": "nope", "namespace": "a2ui"}]}
    assert err(r[5])[1] == "agent `new` requires gax `9.0.0` but host runtime is `0.57.0-nightly.20261009`"
    assert json.loads(ok(r[6]))["agent"] is None
    assert err(r[7])[1].startswith("invalid AgentManifest JSON: ")
    assert "no `command` or `interpreter`" in err(r[8])[1]
    # A later process finds every installed agent again.
    again = calls(child_env(home, tmp_path), ["agents_list"])
    assert [a["id"] for a in json.loads(ok(again[0]))] == ["inst"]


def test_what_is_refused_is_never_stored_and_what_is_on_disk_is_checked_again(home, tmp_path, agents_dir):
    cmd = script(agents_dir, "ok", "exec sleep 1000")
    scratch = {"agent": {"id": "scratch", "name": "S"},
               "transport": {"kind": "external_process", "command": "/tmp/agent-x", "auto_start": True}}
    r = calls(child_env(home, tmp_path),
              ["agents_install", json.dumps(scratch)],
              ["agents_upsert", json.dumps({"id": "nul", "name": "N", "command": cmd + "\u0000/x"})],
              ["agents_upsert", json.dumps({"id": "big", "name": "B", "command": cmd, "backoff_secs": 2**63})],
              ["agents_upsert", json.dumps({"id": "ok", "name": "O", "command": cmd})])
    assert err(r[0])[1].startswith("invalid agent command: command lives under a world-writable scratch directory")
    assert err(r[1])[1].startswith("invalid agent command: command holds a NUL byte")
    assert err(r[2])[1] == f"invalid backoff_secs {2**63}: at most {2**63 - 1} seconds"
    assert json.loads(ok(r[3]))["id"] == "ok"
    assert sorted(os.listdir(home / "agents")) == ["ok"]
    # A manifest put straight into the agents folder passes the same checks when loaded.
    planted = home / "agents" / "planted"
    planted.mkdir(mode=0o700)
    (planted / "manifest.toml").write_text(
        (home / "agents" / "ok" / "manifest.toml").read_text().replace('"ok"', '"planted"').replace(cmd, "/tmp/agent-x"))
    (planted / "manifest.toml").chmod(0o600)
    r = calls(child_env(home, tmp_path), ["agents_list"], ["agents_start", "planted"], ["agents_start", "scratch"])
    assert [a["id"] for a in json.loads(ok(r[0]))] == ["ok"]
    assert err(r[1]) == ["RuntimeError", "agent planted not found"]
    assert err(r[2]) == ["RuntimeError", "agent scratch not found"]


# ---------------------------------------------------------------------------------------------
# Daemon road.

def test_daemon_road_forwards_every_function(home, tmp_path, held_lock):
    d = ScriptedDaemon({"methods": {"agents.list": {"result": [{"id": "remote", "b": 1, "a": 2}]},
                                    "agents.health": {"result": []}},
                        "default": {"echo": True}}).start()
    try:
        spec = {"id": "a", "name": "A", "interpreter": "sh", "extra": 1}
        manifest = {"agent": {"id": "m", "name": "M"}, "transport": {"kind": "pure_data"}, "unknown": [1]}
        r = calls(child_env(home, tmp_path, d.url),
                  ["agents_list"],
                  ["agents_health"],
                  ["agents_start", "a"],
                  ["agents_stop", "a", "KILL"],
                  ["agents_stop", "a"],
                  ["agents_restart", "a"],
                  ["agents_remove", "a"],
                  ["agents_upsert", json.dumps(spec)],
                  ["agents_install", json.dumps(manifest)],
                  ["agents_wait", "a"],
                  ["agents_wait", "a", '["stopped","stopped"]', -3.0, 1.0],
                  ["agents_tail_log", "a"],
                  ["agents_tail_log", "a", 5, "STDERR", 2],
                  ["agents_install", '{"agent":{"id":"m"}}'],
                  ["agents_wait", "a", '["Running"]'])
        assert json.loads(ok(r[0])) == [{"a": 2, "b": 1, "id": "remote"}]
        assert ok(r[1]) == "[]"
        assert json.loads(ok(r[2])) == {"id": "a"}
        assert json.loads(ok(r[3])) == {"id": "a", "signal": "KILL"}  # the daemon decides
        assert json.loads(ok(r[4])) == {"id": "a"}
        assert json.loads(ok(r[5])) == {"id": "a"}
        assert json.loads(ok(r[6])) == {"id": "a"}
        sent_spec = json.loads(ok(r[7]))
        assert sent_spec["command"] == shutil.which("sh") and sent_spec["interpreter"] == "sh" and sent_spec["extra"] == 1
        assert json.loads(ok(r[8])) == manifest
        assert json.loads(ok(r[9])) == {"id": "a", "poll_ms": 200, "targets": ["running"], "timeout_secs": 30.0}
        assert json.loads(ok(r[10])) == {"id": "a", "poll_ms": 10, "targets": ["stopped", "stopped"], "timeout_secs": 0.0}
        assert json.loads(ok(r[11])) == {"id": "a"}
        assert json.loads(ok(r[12])) == {"id": "a", "n": 5, "offset": 2, "stream": "STDERR"}
        # Read here first: nothing unreadable goes to the daemon.
        assert err(r[13])[1].startswith("invalid AgentManifest JSON: missing field `name`")
        assert err(r[14])[1].startswith("invalid agent status `Running`")
        assert [f["method"] for f in d.frames() if f.get("method", "").startswith("agents.")] == [
            "agents.list", "agents.health", "agents.start", "agents.stop", "agents.stop", "agents.restart",
            "agents.remove", "agents.upsert", "agents.install", "agents.wait", "agents.wait", "agents.tail_log",
            "agents.tail_log"]
    finally:
        d.stop()


def test_daemon_errors_raise_and_listings_fall_back_to_agents_json(home, tmp_path, held_lock):
    (home / "agents.json").write_text(json.dumps({"agents": [{"id": "b", "name": "B", "command": "/bin/true"},
                                                             {"id": "a", "name": "A", "command": "rel"}]}))
    os.chmod(home / "agents.json", 0o644)
    d = ScriptedDaemon({"default": {"error": {"code": -32000, "message": "this operation requires the host-management role"}}}).start()
    try:
        r = calls(child_env(home, tmp_path, d.url), ["agents_start", "a"], ["agents_list"], ["agents_health"])
        assert "this operation requires the host-management role. The local host-management credential was not found at" in err(r[0])[1]
        listed = json.loads(ok(r[1]))
        assert [a["id"] for a in listed] == ["a", "b"] and listed[0]["status"] == "stopped"
        assert listed[0]["manifest_path"] == str(home / "agents" / "a" / "manifest.toml")
        health = json.loads(ok(r[2]))
        assert health[0]["ok"] is False and health[0]["reason"].startswith("invalid agent command: command must be an absolute path")
    finally:
        d.stop()
    # No daemon at all: still the file's view, nothing raised.
    r = calls(child_env(home, tmp_path), ["agents_list"], ["agents_start", "a"])
    assert [a["id"] for a in json.loads(ok(r[0]))] == ["a", "b"]
    assert err(r[1])[0] == "RuntimeError"
    # Reads change nothing on disk.
    assert stat.S_IMODE(os.stat(home / "agents.json").st_mode) == 0o644


def test_a_process_takes_the_local_road_once_the_lock_is_free(home, tmp_path, agents_dir):
    cmd = script(agents_dir, "w", "exit 0")
    f = open(home / "agents.json.lock", "a+")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    code = ("import gax_runtime, json, sys\n"
            f"print(json.dumps(gax_runtime.agents_list()))\n"
            "sys.stdin.readline()\n"
            f"print(gax_runtime.agents_upsert(json.dumps({{'id':'w','name':'W','command':{cmd!r}}})))\n")
    p = subprocess.Popen([sys.executable, "-c", code], env=child_env(home, tmp_path), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    first = p.stdout.readline()
    assert json.loads(json.loads(first)) == []  # daemon unreachable: the file's view
    f.close()
    p.stdin.write("\n")
    p.stdin.flush()
    second = json.loads(p.stdout.readline())
    assert second["id"] == "w"
    assert p.wait(timeout=60) == 0
    assert (home / "agents" / "w" / "manifest.toml").exists()


# ---------------------------------------------------------------------------------------------
# Heartbeat registry and NLP (in process: nothing is kept between calls).

def test_registry_functions(tmp_path):
    reg = str(tmp_path / "deep" / "registry")
    with pytest.raises(RuntimeError, match=r"^invalid AgentEntry JSON: "):
        gax_runtime.register_agent("{", reg)
    assert not os.path.exists(reg)
    assert gax_runtime.list_agents(reg) == "[]"
    assert gax_runtime.reap_stale_agents(0, reg) == "[]"
    assert gax_runtime.register_agent('{"name": "b", "dashboard_url": "http://x"}', reg) == "null"
    assert gax_runtime.register_agent('{"name": "B", "dashboard_url": "http://y", "port": 80, "status": "running"}', reg) == "null"
    listed = json.loads(gax_runtime.list_agents(reg))
    assert [e["name"] for e in listed] == ["B", "b"]
    assert list(listed[1]) == ["name", "dashboard_url", "status", "display_name", "capability", "port", "pid",
                               "registered_at", "last_heartbeat_at"]
    assert listed[1]["status"] == "idle" and listed[1]["registered_at"] == listed[1]["last_heartbeat_at"] > 0
    assert gax_runtime.agent_heartbeat("b", reg) == '{"refreshed":true}'
    assert gax_runtime.agent_heartbeat("ghost", reg) == '{"refreshed":false}'
    assert not os.path.exists(os.path.join(reg, "ghost.json"))
    assert gax_runtime.unregister_agent("ghost", reg) == "null"
    for bad in ["", ".", "a/b"]:
        with pytest.raises(RuntimeError, match=r"^invalid agent name \(must be non-empty, alphanumeric \+ `-_.`\): \""):
            gax_runtime.agent_heartbeat(bad, reg)
    assert json.loads(gax_runtime.reap_stale_agents(2**62, reg)) == []
    old, fresh = json.loads(gax_runtime.list_agents(reg))
    old["last_heartbeat_at"] = 1
    fresh["last_heartbeat_at"] = 2**40  # never older than the cut-off, whatever second it is now
    gax_runtime.register_agent(json.dumps(old), reg)
    gax_runtime.register_agent(json.dumps(fresh), reg)
    assert json.loads(gax_runtime.reap_stale_agents(0, reg)) == ["B"]
    with pytest.raises(RuntimeError, match=r"^invalid AgentEntry JSON: "):
        gax_runtime.register_agent('{"name": "x", "dashboard_url": "u", "status": "busy"}', reg)
    with pytest.raises(OverflowError):
        gax_runtime.reap_stale_agents(-1, reg)


def test_registry_default_home(tmp_path, monkeypatch):
    monkeypatch.setenv("GAX_HOME", str(tmp_path / "h"))
    assert gax_runtime.register_agent('{"name": "a", "dashboard_url": "u"}') == "null"
    assert (tmp_path / "h" / "registry" / "a.json").exists()


def test_nlp_functions():
    assert gax_runtime.nlp_tokenize("Hello, world! 3.14 don't") == \
        '{"backend":"fallback","tokens":["Hello","world","3.14","don\'t"]}'
    assert gax_runtime.nlp_tokenize("") == '{"backend":"fallback","tokens":[]}'
    ents = json.loads(gax_runtime.nlp_extract_entities("Café Zoë sang"))
    assert ents == {"backend": "fallback", "entities": [{"byte_range": [6, 10], "kind": "entity", "text": "Zoë"}]}
    assert gax_runtime.nlp_identify_language("The cat is on the table and it was happy") == '{"backend":"fallback","language":"en"}'
    assert gax_runtime.nlp_identify_language("12345") == '{"backend":"fallback","language":null}'
    with pytest.raises(RuntimeError, match=r"^nlp: invalid input: empty text$"):
        gax_runtime.nlp_identify_language(" \n ")


def runs(pid: int) -> bool:
    """The process exists and has not exited (a zombie waiting for its parent does not run)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def test_a_killed_supervisor_loses_no_agent_and_its_orphan_is_adopted(home, tmp_path, agents_dir):
    cmd = script(agents_dir, "orphan", "exec sleep 1000")
    manifest = {"agent": {"id": "orphan", "name": "O"},
                "transport": {"kind": "external_process", "command": cmd, "auto_start": True}}
    code = ("import gax_runtime, json, sys\n"
            f"gax_runtime.agents_install({json.dumps(manifest)!r})\n"
            "a = json.loads(gax_runtime.agents_wait('orphan', None, 20.0))\n"
            "print(a['pid'], flush=True)\n"
            "sys.stdin.readline()\n")
    p = subprocess.Popen([sys.executable, "-c", code], env=child_env(home, tmp_path), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    orphan = int(p.stdout.readline())
    p.kill()  # SIGKILL: no teardown runs
    assert p.wait(timeout=30) == -signal.SIGKILL
    try:
        assert runs(orphan)  # the agent lives on in its own session
        r = calls(child_env(home, tmp_path), ["agents_list"], ["agents_start", "orphan"],
                  ["agents_stop", "orphan"], ["agents_list"])
        listed = json.loads(ok(r[0]))
        assert [(a["id"], a["status"], a["pid"]) for a in listed] == [("orphan", "running", orphan)]
        started = json.loads(ok(r[1]))
        assert started["status"] == "running" and started["pid"] == orphan  # not a second copy
        assert json.loads(ok(r[2]))["status"] == "stopped"
        assert not runs(orphan)
        assert [a["status"] for a in json.loads(ok(r[3]))] == ["stopped"]
    finally:
        try:
            os.killpg(orphan, 9)
        except ProcessLookupError:
            pass


def group_runs(pgid: int) -> bool:
    """Some process of the group has not exited."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            return True
    return False


def test_ctrl_c_during_a_stop_raises_at_once_and_the_agent_still_ends(home, tmp_path, agents_dir):
    mark = agents_dir / "mark"
    cmd = script(agents_dir, "deaf", f"trap 'echo term >> \"{mark}\"' TERM; while :; do sleep 0.05; done")
    code = ("import gax_runtime, json, sys\n"
            f"gax_runtime.agents_upsert(json.dumps({{'id': 'deaf', 'name': 'D', 'command': {cmd!r}}}))\n"
            "gax_runtime.agents_start('deaf')\n"
            "print(json.loads(gax_runtime.agents_wait('deaf', None, 20.0))['pid'], flush=True)\n"
            "try:\n"
            "    gax_runtime.agents_stop('deaf')\n"
            "    print('returned', flush=True)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', flush=True)\n"
            "sys.stdin.readline()\n")
    p = subprocess.Popen([sys.executable, "-c", code], env=child_env(home, tmp_path), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    agent = None
    try:
        agent = int(p.stdout.readline())
        # The agent got SIGTERM and ignores it: the stop is in its grace period now.
        assert eventually(lambda: mark.exists() and "term" in mark.read_text())
        p.send_signal(signal.SIGINT)
        ready, _, _ = select.select([p.stdout], [], [], 30)
        assert ready and p.stdout.readline().strip() == "interrupted"
        # The caller left; the escalation did not: the whole group ends.
        assert eventually(lambda: not group_runs(agent))
    finally:
        p.stdin.close()
        p.wait(timeout=60)
        if agent is not None and group_runs(agent):
            os.killpg(agent, 9)
    assert p.returncode == 0


def test_reads_and_writes_never_remode_the_folders_they_are_given(home, tmp_path, agents_dir):
    home.chmod(0o755)
    cmd = script(agents_dir, "m", "exit 0")
    r = calls(child_env(home, tmp_path), ["agents_list"],
              ["agents_upsert", json.dumps({"id": "m", "name": "M", "command": cmd})])
    assert ok(r[0]) == "[]"
    assert json.loads(ok(r[1]))["id"] == "m"
    assert stat.S_IMODE(os.stat(home).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(home / "agents" / "m").st_mode) == 0o700
    # A link in agents/ is refused, not followed, and its target left as it is.
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.toml").write_text((home / "agents" / "m" / "manifest.toml").read_text().replace('"m"', '"evil"'))
    target.chmod(0o755)
    (target / "manifest.toml").chmod(0o644)
    (home / "agents" / "evil").symlink_to(target)
    r = calls(child_env(home, tmp_path), ["agents_list"])
    assert [a["id"] for a in json.loads(ok(r[0]))] == ["m"]
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(target / "manifest.toml").st_mode) == 0o644

    # The registry: a folder the caller names keeps its mode; one others can write is refused.
    shared = tmp_path / "shared"
    shared.mkdir()
    for mode, accepted in [(0o755, True), (0o1777, False)]:
        shared.chmod(mode)
        if accepted:
            assert gax_runtime.register_agent('{"name": "a", "dashboard_url": "u"}', str(shared)) == "null"
            assert gax_runtime.agent_heartbeat("a", str(shared)) == '{"refreshed":true}'
        else:
            with pytest.raises(RuntimeError, match=r"^registry I/O error: "):
                gax_runtime.register_agent('{"name": "b", "dashboard_url": "u"}', str(shared))
            with pytest.raises(RuntimeError, match=r"^registry I/O error: "):
                gax_runtime.agent_heartbeat("a", str(shared))
        assert stat.S_IMODE(os.stat(shared).st_mode) == mode
    assert sorted(os.listdir(shared)) == ["a.json"]


def test_configured_trusted_publishers_are_the_only_ones_installed(home, tmp_path):
    manifest = {"agent": {"id": "t", "name": "T"}, "transport": {"kind": "pure_data"}}
    signed = signed_manifest(manifest)
    env = child_env(home, tmp_path)
    env["GAX_TRUSTED_PUBLISHER_KEYS"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=, other"
    r = calls(env, ["agents_install", json.dumps(signed)], ["agents_install", json.dumps(manifest)])
    assert err(r[0])[1] == f"publisher key {signed['publisher']['key_id']} is not among the trusted publisher keys"
    assert err(r[1])[1] == "missing publisher info on signed manifest"
    env["GAX_TRUSTED_PUBLISHER_KEYS"] = signed["publisher"]["key_id"]
    r = calls(env, ["agents_install", json.dumps(signed)])
    assert json.loads(ok(r[0]))["agent"] is None
