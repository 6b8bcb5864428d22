"""Helpers for tests of GaxRuntime against the scripted daemon: an
environment with no credential in reach and the daemon URL set, the frames
the daemon received, bounded waits, and a look at the process's native
threads."""

from __future__ import annotations

import json
import os
import re
import time
from typing import Callable

import pytest

from daemon.scripted_daemon import ScriptedDaemon

_CLEARED = ("GAX_AUTH_TOKEN", "GAX_AGENT_ID", "GAX_AGENT_TOKEN", "GAX_DAEMON_TIMEOUT",
            "GAX_EXECUTE_TIMEOUT", "GAX_MEMORY_NAMESPACE", "GAX_HOME")


@pytest.fixture
def daemon_env(tmp_path, monkeypatch):
    """Returns start(script) -> a running ScriptedDaemon whose URL is GAX_DAEMON_URL."""
    for var in _CLEARED:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))  # no token files there
    monkeypatch.setenv("GAX_NO_VERSION_WARNING", "1")
    started = []

    def start(script=None) -> ScriptedDaemon:
        d = ScriptedDaemon(script or {}).start()
        started.append(d)
        monkeypatch.setenv("GAX_DAEMON_URL", d.url)
        return d

    yield start
    for d in started:
        d.stop()


def _received(d, keep) -> list[str]:
    """Raw text of the JSON-object frames the daemon received that `keep` accepts, in order."""
    out = []
    for ev in list(d.events):
        if ev.get("dir") == "in" and "text" in ev:
            try:
                fr = json.loads(ev["text"])
            except ValueError:
                continue
            if isinstance(fr, dict) and keep(fr):
                out.append(ev["text"])
    return out


def sent_frames(d, method) -> list[str]:
    """Raw text frames of `method` the daemon received, in order."""
    return _received(d, lambda fr: fr.get("method") == method)


def client_replies(d) -> list[str]:
    """Raw text of the client's replies to daemon-to-client requests, in order."""
    return _received(d, lambda fr: "method" not in fr)


def without_id(frame_text: str) -> str:
    """A frame's text with its leading "id" member taken out."""
    m = re.match(r'^\{"id":\d+,(.*)$', frame_text)
    assert m, frame_text
    return "{" + m.group(1)


def eventually(pred: Callable[[], bool], timeout: float = 10.0) -> bool:
    """Bounded polling, for state no one signals: the process's thread list, captured output.
    Waits on the daemon's own records go through `ScriptedDaemon.wait_for`, which wakes on them."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


def thread_names() -> list[str]:
    """OS names of every thread of this process (native ones included)."""
    out = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm", encoding="utf-8") as f:
                out.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile: gone from the listing, or its entry no longer answers (ESRCH)
    return out


def threads() -> dict[tuple[int, int], str]:
    """Every thread of this process (native ones included) by identity, with its OS name. The
    identity is the thread's id and its start time, so an id the system hands out again after its
    thread ended names a new thread."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile
        # "tid (name) state ... starttime ...": the name may hold spaces and parentheses, the
        # fields after it never do; the start time is the 22nd field of the line.
        head, _, rest = stat.rpartition(")")
        name = head.split("(", 1)[1]
        out[(int(tid), int(rest.split()[19]))] = name
    return out


def threads_named(names) -> dict[tuple[int, int], str]:
    """The threads of this process whose OS name is one of `names`, by identity (as threads()). By
    identity, not by count: a thread of an earlier test's object ends in its own time, and a count
    taken while it ran would never come back."""
    return {t: name for t, name in threads().items() if name in names}


def thread_ids() -> set:
    """The ids of the process's threads now."""
    return set(os.listdir("/proc/self/task"))


def captured_output(capfd) -> str:
    """What the process wrote to fds 1 and 2 under `capfd`, read without
    resetting the capture. (readouterr() truncates the capture file, and a
    line a native thread writes between its read and its truncation would be
    lost, so polling must not use it.)"""
    out = []
    for name in ("out", "err"):
        cap = getattr(capfd._capture, name, None)  # pytest's capture of that fd
        tmp = getattr(cap, "tmpfile", None)
        if tmp is None:
            continue
        tmp.flush()
        fd = tmp.fileno()
        size = os.fstat(fd).st_size
        out.append(os.pread(fd, size, 0).decode("utf-8", "replace"))
    return "".join(out)
