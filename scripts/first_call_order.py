#!/usr/bin/python3
"""Writes src/gax_runtime/first_call_order.txt: the module's functions that a
process runs while it imports the module and makes its first calls, in the
order they first run. The module's link places them next to each other
(src/gax_runtime/CMakeLists.txt), so a fresh process faults in a few pages of
code instead of one page in every corner of a 10 MB text.

Runs a short workload (import, a one-action proposal of a Python tool, a
state write and read, a concurrent level) under valgrind's callgrind with
names left mangled, and keeps the functions of the module's own object:
first those of the import, then those the first call adds, then the rest.

Usage: scripts/first_call_order.py [build-dir]   (default: build)
Rerun it after large changes to the execute path; a stale list only costs
speed (names no longer there are ignored by the link).
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "src" / "gax_runtime" / "first_call_order.txt"

# Three steps, each run by a process of its own; the functions of each step
# that the steps before did not run come next in the list, so the code of the
# import sits together, then the code a first one-action call adds, then the
# rest.
STEPS = [
    r"""
import gax_runtime
""",
    r"""
import json
def tool(name, params_json):
    return json.dumps({"ok": True})
one = {"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "echo", "parameters": {"n": 1}}]}
gax_runtime.execute(json.dumps(one), ["echo"], tool)
""",
    r"""
state = {"id": "s", "actions": [
    {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 1}},
    {"id": "r", "type": "state_read", "parameters": {"key": "k"}, "depends_on": ["w"]}]}
gax_runtime.execute(json.dumps(state), [], None)
level = {"id": "c", "actions": [
    {"id": f"a{i}", "type": "tool_call", "tool": "echo", "parameters": {}, "failure_behavior": "skip"}
    for i in range(2)]}
gax_runtime.execute(json.dumps(level), ["echo"], tool)
""",
]


def main() -> int:
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    python_dir = build / "python"
    modules = list(python_dir.glob("gax_runtime*.so"))
    if not modules:
        print(f"no built module in {python_dir}", file=sys.stderr)
        return 1
    module = modules[0].name
    names: dict[str, None] = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(1, len(STEPS) + 1):
            out = pathlib.Path(tmp) / f"callgrind.{n}"
            script = pathlib.Path(tmp) / f"step{n}.py"
            script.write_text("".join(STEPS[:n]))
            env = dict(os.environ, PYTHONPATH=str(python_dir))
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=no",
                            f"--callgrind-out-file={out}", sys.executable, str(script)],
                           check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Sorted within a step: callgrind's own order changes from run to run, and the list
            # should change only when the code does.
            for name in sorted(module_functions(out.read_text(errors="replace"), module)):
                names.setdefault(name)
    OUT.write_text("".join(n + "\n" for n in names))
    print(f"{len(names)} functions written to {OUT.relative_to(ROOT)}")
    return 0


def module_functions(text: str, module: str) -> list[str]:
    """The functions of `module` in callgrind's output."""
    objects: dict[str, str] = {}
    functions: dict[str, str] = {}
    current_object = ""
    seen: dict[str, None] = {}
    for line in text.splitlines():
        m = re.match(r"^(c?ob|c?fn|cfi|cfl|fl|fi|fe)=\((\d+)\)(?: (.*))?$", line)
        if not m:
            continue
        kind, ident, name = m.groups()
        if kind in ("ob", "cob"):
            if name is not None:
                objects[ident] = name
            if kind == "ob":
                current_object = objects.get(ident, "")
            continue
        if kind in ("fn", "cfn"):
            if name is not None:
                functions[ident] = name
            # A function's own costs follow its fn= line under the current ob=.
            if kind == "fn" and current_object.endswith(module):
                fn = functions.get(ident, "")
                # Callgrind marks recursion depth with 'N; addresses without a symbol ("0x...") are left out.
                fn = fn.split("'")[0]
                if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", fn):
                    seen.setdefault(fn)
    return list(seen)


if __name__ == "__main__":
    sys.exit(main())
