"""The pages' Python examples run as shown: each ```python block of README.md and docs/python.md
runs in a fresh interpreter against the built module, and where a ```text block follows it, that
is exactly what it prints."""
import os
import pathlib
import re
import subprocess
import sys

import gax_runtime
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = ["README.md", "docs/python.md"]
# A python block, then (a few lines of prose at most between) the text block of its output.
BLOCK = re.compile(r"^```python\n(.*?)^```\n(?:(?:[^`\n][^\n]*\n|\n){0,4}?^```text\n(.*?)^```\n)?", re.S | re.M)


def examples():
    found = []
    for page in PAGES:
        text = (ROOT / page).read_text(encoding="utf-8")
        for n, m in enumerate(BLOCK.finditer(text), 1):
            found.append(pytest.param(m.group(1), m.group(2), id=f"{page}#{n}"))
    return found


def test_each_page_shows_an_example_with_its_output():
    shown = {p.id.split("#")[0] for p in examples() if p.values[1] is not None}
    assert shown == set(PAGES)


@pytest.mark.parametrize("code, shown", examples())
def test_an_example_runs_as_shown(tmp_path, code, shown):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # The example runs in a folder of its own, with the module found where this test found it.
    module_dir = os.path.dirname(os.path.abspath(gax_runtime.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                       env=env)
    assert r.returncode == 0, r.stderr
    if shown is not None:
        assert r.stdout == shown
