#!/usr/bin/env bash
# The one test command: checks that the components' declared dependencies match
# their includes, installs what is missing, builds, runs every C++ test (ctest),
# twice more on two busy cores, the Python end-to-end tests (pytest), the package checks (stubtest, pip
# install into a venv) and a short fuzz smoke.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"
# Fast and before the build, so a wrong dependency graph is reported at once.
/usr/bin/python3 "$root/scripts/check_deps.py"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

status=0
(cd "$build" && ctest --output-on-failure -j "${GAX_JOBS:-$(nproc)}" --timeout 600) || status=1
# The suite again on two cores kept busy by other processes: a test that only
# passes on an idle machine fails here. Two rounds by default; the long form
# is GAX_REPEAT_ROUNDS=20.
[ $status -ne 0 ] || GAX_BUILD_DIR="$build" "$root/scripts/repeat_tests.sh" "${GAX_REPEAT_ROUNDS:-2}" || status=1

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
