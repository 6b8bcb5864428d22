"""The private session buses the tests start (tests/python/session_bus.py): a sanitized run's
variables reach the interpreter inside the session and nothing the bus starts, and what the session
leaves behind holds none of the test's waits, is listed and is ended."""
import json
import os
import shutil
import sys

import pytest

from session_bus import on_bus, private_bus_config, run_on_bus, service_file

FAKE_RUNTIME = "/nonexistent/libasan.so.8"
SANITIZED = {"LD_PRELOAD": FAKE_RUNTIME, "ASAN_OPTIONS": "log_path=/l/asan", "UBSAN_OPTIONS": "log_path=/l/ubsan"}


# An activated service that notes its environment and then never ends, keeping the output the bus
# gave it (the session's own).
PROBE = """#!/bin/sh
env > "{out}.part" && mv "{out}.part" "{out}"
exec sleep 600
"""

# Asks the bus to start the probe (which never answers the start) and waits (bounded) for its note.
INSIDE = r"""
import json, os, subprocess, sys
from waiting import eventually
note = sys.argv[1]
start = subprocess.Popen(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                          "string:org.example.Probe", "uint32:0"], stdout=subprocess.DEVNULL,
                         env={k: v for k, v in os.environ.items() if k not in %r})
eventually(lambda: os.path.exists(note) or start.poll() is not None, limit=60)
start.kill()
start.wait()
print(json.dumps({k: os.environ.get(k) for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}))
sys.exit(0 if os.path.exists(note) else 3)
""" % (tuple(SANITIZED),)


@pytest.fixture
def sanitized_run(monkeypatch):
    """This process as a sanitized run sees itself, with a runtime no program loads."""
    for name, value in SANITIZED.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("LSAN_OPTIONS", raising=False)


def test_the_bus_gets_none_of_the_sanitizers_variables_and_the_interpreter_all(sanitized_run):
    env = dict(os.environ, PATH="/bin")
    argv, bus_env = on_bus(["python3", "-c", "1"], env, config="/c/bus.conf", session="exec \"$@\"")
    assert argv[:5] == ["dbus-run-session", "--config-file=/c/bus.conf", "--", "sh", "-c"]
    assert argv[7:] == ["env", f"LD_PRELOAD={FAKE_RUNTIME}", "ASAN_OPTIONS=log_path=/l/asan",
                        "UBSAN_OPTIONS=log_path=/l/ubsan", "python3", "-c", "1"]
    assert not set(SANITIZED) & set(bus_env)
    assert bus_env["PATH"] == "/bin"


def test_an_activated_service_that_outlives_its_session_is_clean_listed_and_ended(tmp_path, sanitized_run):
    for program in ("dbus-run-session", "dbus-send"):
        if shutil.which(program) is None:
            pytest.skip(f"no {program} on PATH: no private session bus can be started and called")
    services = tmp_path / "services"
    services.mkdir()
    note = tmp_path / "probe.env"
    probe = tmp_path / "probe"
    probe.write_text(PROBE.format(out=note))
    probe.chmod(0o755)
    service_file(services, "org.example.Probe", probe)
    config = tmp_path / "bus.conf"
    config.write_text(private_bus_config(f"unix:tmpdir={tmp_path}", services))
    script = tmp_path / "inside.py"
    script.write_text(INSIDE)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(__file__)),
                                                      env.get("PYTHONPATH")]))
    run = run_on_bus(tmp_path, [sys.executable, str(script), str(note)], env, config=config, limit=90, grace=1)
    assert run.returncode == 0, run.stderr
    # The interpreter got the variables; the service the bus started got none of them.
    assert json.loads(run.stdout.splitlines()[-1]) == SANITIZED, run.stdout
    probed = dict(line.partition("=")[::2] for line in note.read_text().splitlines())
    assert not set(SANITIZED) & set(probed), probed
    # It kept the session's output open and the run still ended; it is listed, and ended since.
    assert [(p["argv"], p["sanitizer"]) for p in run.left] == [(["sleep", "600"], False)], run.left
    assert not os.path.exists(f"/proc/{run.left[0]['pid']}")
