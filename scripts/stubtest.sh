#!/usr/bin/env bash
# Checks the module's type stubs (src/gax_runtime/gax_runtime.pyi) against the built module with
# mypy's stubtest:
#
#   scripts/stubtest.sh [build-dir]
#
# build-dir: the build holding python/gax_runtime*.so (default: $GAX_BUILD_DIR, else build/). The
# build puts the stubs beside the module as the stub package gax_runtime-stubs, where mypy finds
# them on the interpreter's path, so the same check by hand is, from any folder:
#   PYTHONPATH=build/python python3 -m mypy.stubtest gax_runtime
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${GAX_BUILD_DIR:-$root/build}}"
python_dir="$(cd "$build/python" 2>/dev/null && pwd)" || {
  echo "stubtest: no module in $build/python; build it first (scripts/build.sh)" >&2
  exit 2
}
if ! compgen -G "$python_dir/gax_runtime*.so" >/dev/null || [ ! -f "$python_dir/gax_runtime-stubs/__init__.pyi" ]; then
  echo "stubtest: $python_dir holds no built module with its stubs; build it first (scripts/build.sh)" >&2
  exit 2
fi
# Only the build's folder on the path: the module and its stubs are the build's, whatever the
# caller's PYTHONPATH, MYPYPATH or working folder hold.
cd "$root"
env -u MYPYPATH PYTHONPATH="$python_dir" /usr/bin/python3 -m mypy.stubtest gax_runtime
