#!/usr/bin/env bash
# The main job: builds the module and runs examples/quickstart.py with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
PYTHONPATH="${GAX_BUILD_DIR:-$root/build}/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$root/examples/quickstart.py"
