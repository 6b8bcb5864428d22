#!/usr/bin/env bash
# Runs the whole ctest suite N times in a row (default 20) on two cores that
# other processes keep busy, and stops at the first failing round. A test that
# only passes on an idle machine fails here.
#
#   scripts/repeat_tests.sh [rounds]
#
# GAX_REPEAT_RUNNER: ctest (the default) or pytest, for rounds of the Python tests (tests/python,
#   two workers as the test command runs them) against the module in the build, pinned the same way.
# GAX_BUILD_DIR: the build to test (default build/); it must be built already.
# GAX_REPEAT_CPUS: the two CPUs to pin to (default: the first two this process may use).
# GAX_TEST_RESULTS: a folder that receives the last round's ctest log as ctest.log (made when
#   missing).
# GAX_REPEAT_FILTER: a ctest regular expression (ctest -R, matched against names such as
#   gax_browser.RealBrowser): only the tests it matches run, each round; none matched is an error.
# GAX_REPEAT_LOAD_PID: a process that already keeps those CPUs busy (the test command's fuzz
#   build); the busy loops start once it has ended, so the load never stops and no CPU time
#   is spun away while it runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"
rounds="${1:-20}"

if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "repeat_tests: the number of rounds must be a positive integer, got '$rounds'" >&2
  exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "repeat_tests: no ctest suite in $build; build it first (scripts/build.sh)" >&2
  exit 2
fi

if [ -z "${GAX_REPEAT_CPUS:-}" ]; then
  # The first two CPUs of our own affinity mask.
  cpus="$(/usr/bin/python3 "$root/scripts/first_cpus.py" 2 --or-fewer)"
else
  cpus="$GAX_REPEAT_CPUS"
fi

runner="${GAX_REPEAT_RUNNER:-ctest}"
case "$runner" in
  ctest | pytest) ;;
  *) echo "repeat_tests: GAX_REPEAT_RUNNER must be ctest or pytest, got '$runner'" >&2; exit 2 ;;
esac
filter=()
if [ "$runner" = pytest ] && [ -n "${GAX_REPEAT_FILTER:-}" ]; then
  filter=(-k "$GAX_REPEAT_FILTER")
elif [ -n "${GAX_REPEAT_FILTER:-}" ]; then
  filter=(-R "$GAX_REPEAT_FILTER")
  # The listing is read whole before it is searched: grep -q would stop reading at the first test
  # and, under pipefail, ctest's broken pipe would read as no test matched.
  listing="$(cd "$build" && ctest -N "${filter[@]}")" || listing=""
  if ! grep -q '^ *Test *#' <<<"$listing"; then
    echo "repeat_tests: GAX_REPEAT_FILTER '$GAX_REPEAT_FILTER' matches no test in $build" >&2
    exit 2
  fi
fi
if [ -n "${GAX_TEST_RESULTS:-}" ]; then mkdir -p "$GAX_TEST_RESULTS"; fi

load_pid="${GAX_REPEAT_LOAD_PID:-}"
if [ -n "$load_pid" ] && ! [[ "$load_pid" =~ ^[1-9][0-9]*$ ]]; then
  echo "repeat_tests: GAX_REPEAT_LOAD_PID must be a process id, got '$load_pid'" >&2
  exit 2
fi

# One busy loop per pinned core, started here and stopped by pid on exit. With a load process,
# each loop first waits for it to end.
busy_pids=()
stop_busy() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
# Each loop ends with this script however the script ends (a SIGKILL runs no trap): it spins on
# the check that the script is still there.
spin="while kill -0 $$ 2>/dev/null; do :; done"
if [ -n "$load_pid" ]; then
  # Ended means gone or a zombie: the test command reaps its fuzz smoke only after the tests.
  spin="/usr/bin/python3 $(printf %q "$root/scripts/wait_for_exit.py") $load_pid; $spin"
fi
for _ in 1 2; do
  taskset -c "$cpus" sh -c "$spin" &
  busy_pids+=("$!")
done

if [ -n "$load_pid" ]; then
  echo "repeat_tests: $rounds round(s) of $runner on CPUs $cpus, kept busy by process $load_pid and then by ${#busy_pids[@]} busy loops"
else
  echo "repeat_tests: $rounds round(s) of $runner on CPUs $cpus, with ${#busy_pids[@]} busy loops on them"
fi
if [ -n "${GAX_REPEAT_FILTER:-}" ]; then echo "repeat_tests: only the tests matching '$GAX_REPEAT_FILTER'"; fi
start=$(date +%s)
for ((i = 1; i <= rounds; i++)); do
  round_start=$(date +%s)
  # Each test's GoogleTest report (cmake/gax_suites.cmake): the last round's are kept.
  rm -rf "$build/test-results/gtest"
  mkdir -p "$build/test-results/gtest"
  round_ok=1
  if [ "$runner" = pytest ]; then
    # The tests of this script run it in turn: they must not inherit the runner and pinning asked for here.
    (cd "$root" && env -u GAX_REPEAT_RUNNER -u GAX_REPEAT_FILTER -u GAX_REPEAT_CPUS -u GAX_REPEAT_LOAD_PID \
       PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" taskset -c "$cpus" \
       /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 2 -rs "${filter[@]}" "$root/tests/python" \
       >"$build/repeat_tests.log" 2>&1) || round_ok=0
    if [ "$round_ok" = 0 ]; then
      grep -E '^(FAILED|ERROR) ' "$build/repeat_tests.log" | head -n 50 || true
      tail -n 60 "$build/repeat_tests.log"
      echo "repeat_tests: round $i of $rounds FAILED after $(( $(date +%s) - start )) s (log: $build/repeat_tests.log)" >&2
      exit 1
    fi
    echo "repeat_tests: round $i of $rounds passed in $(( $(date +%s) - round_start )) s"
    continue
  fi
  (cd "$build" && taskset -c "$cpus" ctest -j 2 --timeout 600 --output-on-failure "${filter[@]}" >"$build/repeat_tests.log" 2>&1) || round_ok=0
  # The test command's counts (scripts/test_summary.py) read the last round's log.
  if [ -n "${GAX_TEST_RESULTS:-}" ]; then cp "$build/repeat_tests.log" "$GAX_TEST_RESULTS/ctest.log"; fi
  if [ "$round_ok" = 0 ]; then
    # Each failing test's status line and the output ctest printed after it.
    awk '/Test +#[0-9]+: .*(\*\*\*|Not Run|Exception)/ { show = 1 }
         /^ +Start +[0-9]+: / || (/Test +#[0-9]+: / && / Passed /) { show = 0 }
         show' "$build/repeat_tests.log" | head -n 400
    tail -n 20 "$build/repeat_tests.log"
    echo "repeat_tests: round $i of $rounds FAILED after $(( $(date +%s) - start )) s (log: $build/repeat_tests.log)" >&2
    exit 1
  fi
  echo "repeat_tests: round $i of $rounds passed in $(( $(date +%s) - round_start )) s"
done
echo "repeat_tests: all $rounds rounds passed in $(( $(date +%s) - start )) s"
