#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every C++ test
# (ctest), the Python end-to-end tests (pytest), the package checks (stubtest,
# pip install into a venv) and a short fuzz smoke.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

status=0
(cd "$build" && ctest --output-on-failure -j "${GAX_JOBS:-$(nproc)}" --timeout 600) || status=1

export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
set +e
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python"
rc=$?
set -e
# Exit 5 means "no tests collected", which is a failure here too.
[ $rc -eq 0 ] || status=1

# The Python package: stubs in step with the module (stubtest), and an
# offline `pip install` into a fresh venv.
"$root/scripts/check_package.sh" || status=1

"$root/scripts/fuzz_smoke.sh" || status=1
exit $status
