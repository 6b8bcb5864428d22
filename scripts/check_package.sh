#!/usr/bin/env bash
# The Python package checks: the type stubs against the built module (mypy's
# stubtest), then `pip install --no-build-isolation .` into a fresh virtual
# environment, offline, and a type check that finds the installed stubs.
# Expects the module built in $GAX_BUILD_DIR (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"

# GAX_TEST_RESULTS: a folder that receives each check's outcome (scripts/test_summary.py).
results="${GAX_TEST_RESULTS:-}"
echo "== stubtest: src/gax_runtime/gax_runtime.pyi against the built module"
stub_status=0
if [ -n "$results" ]; then
  "$root/scripts/stubtest.sh" "$build" 2>&1 | tee "$results/stubtest.log" || stub_status=$?
  echo "$stub_status" >"$results/stubtest.status"
  echo 1 >"$results/package.status"  # until the install below has passed
else
  "$root/scripts/stubtest.sh" "$build" || stub_status=$?
fi
# A failed stubtest does not skip the install: both are reported.

echo "== pip install --no-build-isolation . into a fresh venv"
venv="$(mktemp -d)"
trap 'rm -rf "$venv"' EXIT
# Debian's setuptools and wheel come from the system site-packages: nothing is downloaded.
/usr/bin/python3 -m venv --system-site-packages "$venv"
# The venv must see its own install, not the build tree the tests put on PYTHONPATH.
unset PYTHONPATH
# The install takes the module the tests ran against: setup.py finds the build directory
# configured for this interpreter and only brings its module up to date, compiling nothing again.
GAX_PIP_BUILD_DIR="$build" "$venv/bin/pip" install -q --no-build-isolation --no-index "$root"
cd "$venv"
"$venv/bin/python" - <<'PY'
import gax_runtime, pathlib
assert pathlib.Path(gax_runtime.__file__).is_relative_to(pathlib.Path(__import__("sys").prefix)), gax_runtime.__file__
import json, os, shlex, tempfile
keeper = pathlib.Path(gax_runtime.__file__).with_name("gax-keeper")
assert keeper.is_file() and os.access(keeper, os.X_OK), keeper
keychain = pathlib.Path(gax_runtime.__file__).with_name("gax-keychain")
assert keychain.is_file() and os.access(keychain, os.X_OK), keychain
# The installed module runs its children under the keeper beside it, not the build's.
with tempfile.TemporaryDirectory() as d:
    agent, seen = pathlib.Path(d, "claude"), pathlib.Path(d, "keeper")
    agent.write_text(f"#!/bin/sh\nif [ \"$1\" = --version ]; then echo 1.0; exit 0; fi\ncat > /dev/null\n"
                     f"readlink /proc/$PPID/exe > {shlex.quote(str(seen))}\n"
                     'echo \'{"type":"result","subtype":"success","is_error":false,"session_id":"S",'
                     '"result":"ok","duration_ms":1}\'\n')
    agent.chmod(0o755)
    os.environ["GAX_CLAUDE_CODE_BIN"] = str(agent)
    os.environ["GAX_HOME"] = d
    result = json.loads(gax_runtime.agents_invoke_external("claude-code", "t"))
    assert result["answer"] == "ok", result
    assert pathlib.Path(seen.read_text().strip()) == keeper.resolve(), seen.read_text()
print("installed:", gax_runtime.__file__, gax_runtime.__version__, "keeper:", keeper)
PY
cat > "$venv/typed.py" <<'PY'
import gax_runtime
v: int = gax_runtime.protocol_version()
s: str = gax_runtime.client_version()
PY
"$venv/bin/python" -m mypy --no-incremental "$venv/typed.py"
if [ -n "$results" ]; then echo 0 >"$results/package.status"; fi
exit "$stub_status"
