#!/usr/bin/env bash
# The main job: builds the module and runs examples/quickstart.py with it. It builds the module
# alone (its libraries and the third-party code it links) in build/, the build the test command
# and `pip install` share: run first, the test command then compiles only the tests; run after
# it, nothing is compiled again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
GAX_BUILD_TARGETS=gax_runtime "$root/scripts/build.sh" >/dev/null
PYTHONPATH="${GAX_BUILD_DIR:-$root/build}/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$root/examples/quickstart.py"
