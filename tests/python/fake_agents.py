"""Fake external coding agents for the tests that run them: shell scripts written into the test's
folder and pinned through the GAX_*_BIN variables, and the environment of the host interpreters
that run them, kept to the test's folder."""
import os

from sanitizer_env import for_interpreter

BUILD_PYTHON = os.environ.get("PYTHONPATH", "")
VERSION_GUARD = 'if [ "$1" = --version ] || [ "$1" = --help ]; then echo "x version 1.0"; exit 0; fi\n'


def write_agent(path, body, version_guard=True):
    """An executable shell script at `path` running `body`, answering --version and --help first
    unless `version_guard` is false."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + (VERSION_GUARD if version_guard else "") + body)
    path.chmod(0o755)
    return path


def host_env(tmp_path):
    """The whole environment of a host interpreter: the system's PATH, the module under test, and a
    home, product home and temporary folder in `tmp_path` (the home is made here); in a sanitized
    run, the sanitizer's variables too."""
    home = tmp_path / "home"
    home.mkdir()
    return for_interpreter({
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),
        "PYTHONPATH": BUILD_PYTHON,
        "GAX_HOME": str(tmp_path / "gaxhome"),
        "TMPDIR": str(tmp_path),
    })
