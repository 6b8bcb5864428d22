#!/usr/bin/env bash
# Checks the module's type stubs (src/gax_runtime/gax_runtime.pyi, copied beside the module by the
# build) against the built module with mypy's stubtest:
#
#   scripts/stubtest.sh [build-dir]
#
# build-dir: the build holding python/gax_runtime*.so (default: $GAX_BUILD_DIR, else build/). The
# module and its stubs are looked up there, whatever the caller's PYTHONPATH, MYPYPATH or folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${GAX_BUILD_DIR:-$root/build}}"
python_dir="$(cd "$build/python" 2>/dev/null && pwd)" || {
  echo "stubtest: no module in $build/python; build it first (scripts/build.sh)" >&2
  exit 2
}
if ! compgen -G "$python_dir/gax_runtime*.so" >/dev/null || [ ! -f "$python_dir/gax_runtime.pyi" ]; then
  echo "stubtest: $python_dir holds no built module with its stubs; build it first (scripts/build.sh)" >&2
  exit 2
fi
# stubtest imports the module (PYTHONPATH) and reads the stubs through mypy's search path (MYPYPATH).
cd "$python_dir"
MYPYPATH="$python_dir" PYTHONPATH="$python_dir" exec /usr/bin/python3 -m mypy.stubtest gax_runtime
