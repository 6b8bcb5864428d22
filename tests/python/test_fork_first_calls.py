"""A child forked while another thread makes the process's first call of an entry family answers:
whatever that call was building for the first time (a logger, a record's declaration, a registry, a
table of the binding) is never left half built in the child.

The first call happens once per interpreter, so each family runs fresh interpreters
(tests/python/fork_first_call_host.py, pinned to two CPUs) until 200 forks have started while a
first call was under way; every child makes a small call and must end with status 0 within its
bound.
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

from sanitizer_env import FORKED_THREADS_SKIP, sanitized
from test_browser import site  # noqa: F401 - the pages the browser family loads
from test_fork_sweep import Setting, in_keyring_session

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_first_call_host.py")
FORKS = 200
HOST_LIMIT = 300


@pytest.fixture
def setting(tmp_path):
    s = Setting(tmp_path)
    yield s
    s.stop()


def browser(setting):
    if shutil.which("chromium") is None:
        pytest.skip("the browser cannot start here: no chromium on PATH")
    setting.env.pop("TMPDIR")  # Chromium keeps a socket there, whose path must stay short


def secrets(setting):
    setting.keyring = True


FAMILIES = {
    "execute": None, "workflows": None, "patterns": None, "secrets": secrets, "browser": browser,
    "daemon": lambda s: s.with_daemon({}), "voice": None,
    "inference": lambda s: s.with_daemon({"infer": {"result": {"text": "hi"}}}),
}


@pytest.mark.skipif(sanitized(), reason=FORKED_THREADS_SKIP)
@pytest.mark.parametrize("family", list(FAMILIES))
def test_children_forked_during_a_first_call_answer(family, setting, site, tmp_path):
    if FAMILIES[family]:
        FAMILIES[family](setting)
    setting.config["site"] = site
    argv = [sys.executable, HOST, family, json.dumps(setting.config), str(FORKS)]
    if setting.keyring:
        # On a private bus of its own, whose output goes to files and which leaves nothing behind.
        code, stdout, errors = in_keyring_session(tmp_path, argv, setting.env)
    else:
        log = tmp_path / "host.log"
        with open(log, "w") as err:
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=err, text=True, timeout=HOST_LIMIT,
                                  env=setting.env)
        code, stdout, errors = done.returncode, done.stdout, log.read_text(errors="replace")
    assert code == 0, errors[-3000:]
    report = json.loads(stdout.strip().splitlines()[-1])
    assert report["first_errors"] == [], report
    assert report["during"] >= FORKS, report
    assert (report["hung"], report["failed"]) == (0, []), report
