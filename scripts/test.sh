#!/usr/bin/env bash
# The one test command: checks that the components' declared dependencies match
# their includes, installs what is missing, builds, runs every C++ test (ctest)
# on two busy cores, the Python end-to-end tests (pytest), the package checks (stubtest, pip
# install into a venv) and a short fuzz smoke, which runs beside the tests. It ends with the
# counts of each runner (passed, failed, skipped, with the reason of each skip) and the wall time
# of each phase.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# One build serves the test command, the main job (scripts/quickstart.sh) and `pip install`:
# build/ (or $GAX_BUILD_DIR), Release. Whichever runs first configures and builds it, the others
# bring it up to date, so the tests run the module and the libraries as they ship (-O2).
build="${GAX_BUILD_DIR:-$root/build}"
export GAX_BUILD_DIR="$build"
# What each runner leaves for the counts at the end (scripts/test_summary.py); a run's own only.
results="$build/test-results"
rm -rf "$results"
mkdir -p "$results/gtest"

# Each phase's wall time, printed at the end whatever the outcome, so a slow phase shows.
timings=()
phase_start=0
phase_cpu=0
# The CPU seconds (user+sys, in hundredths) of the children this shell has waited for: a phase's
# own, as the difference at its two ends. The fuzz smoke runs in the background and is reaped
# whenever it ends, so its CPU would land in whichever phase runs then: it writes its own figure
# (smoke_cpu_file), which is moved out of that phase to the smoke's line.
cpu_file="$(mktemp)"
smoke_cpu_file="$(mktemp)"
cpu_now=0
cpu_in() {  # the children's user+sys of a `times` output, in hundredths
  local _ user sys
  { read -r _; read -r user sys; } <"$1"
  awk -v u="$user" -v s="$sys" 'function secs(t) { split(t, p, "m"); return p[1] * 60 + p[2] }
                                BEGIN { printf "%d", (secs(u) + secs(s)) * 100 }'
}
children_cpu() {  # sets cpu_now; never called in a subshell, whose children are its own
  times >"$cpu_file"  # a builtin, run by this shell itself: its children's times
  cpu_now=$(cpu_in "$cpu_file")
}
fuzz_pid=""
smoke_moved=""  # the smoke's CPU, once this shell has reaped it
smoke_reaped_now() {  # true once, when the smoke is found gone (reaped, so counted by `times`)
  [ -n "$fuzz_pid" ] && [ -z "$smoke_moved" ] && ! kill -0 "$fuzz_pid" 2>/dev/null || return 1
  smoke_moved=0
  if [ -s "$smoke_cpu_file" ]; then smoke_moved=$(cpu_in "$smoke_cpu_file"); fi
}
begin() {
  # Reaped between two phases, the smoke is in neither.
  smoke_reaped_now || true
  phase_start=$(date +%s)
  children_cpu
  phase_cpu=$cpu_now
}
end() {  # end <label> [smoke]: the smoke's own line gets its CPU wherever it was reaped
  local reaped=0
  if smoke_reaped_now; then reaped=1; fi
  children_cpu
  local cpu=$(( cpu_now - phase_cpu ))
  if [ "$reaped" = 1 ]; then cpu=$(( cpu - smoke_moved )); fi
  if [ "${2:-}" = smoke ]; then cpu=$(( cpu + ${smoke_moved:-0} )); fi
  if [ "$cpu" -lt 0 ]; then cpu=0; fi
  timings+=("$(printf '%6d s %8d.%02d CPU-s  %s' $(( $(date +%s) - phase_start )) $(( cpu / 100 )) $(( cpu % 100 )) "$1")")
}
report() {
  if [ -d "$results" ]; then /usr/bin/python3 "$root/scripts/test_summary.py" "$results" || true; fi
  echo "== test command phases (wall time, CPU seconds)"
  for t in "${timings[@]}"; do echo "$t"; done
}
# The fuzz smoke runs in the background (below); a test command that ends early takes it along.
kill_tree() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
on_exit() {
  if [ -n "$fuzz_pid" ] && kill -0 "$fuzz_pid" 2>/dev/null; then kill_tree "$fuzz_pid"; fi
  report
  rm -f "$cpu_file" "$smoke_cpu_file"
}
trap on_exit EXIT

# Fast and before the build, so a wrong dependency graph, a generated file at the root or a page
# naming a path that is gone is reported at once.
begin; /usr/bin/python3 "$root/scripts/check_deps.py"; end "check_deps"
begin; "$root/scripts/setup.sh"; end "setup (Debian packages)"
# One formatting: a file that differs from what the pinned clang-format makes of it is named.
begin; "$root/scripts/check_format.sh"; end "check_format"
# The benchmarks are not part of it (GAX_BUILD_BENCH=1 adds them to a Release build): scripts/build.sh
# builds them.
# A build the main job or `pip install` configured has the tests on too (the default); one
# configured without them gets them now.
if [ -f "$build/CMakeCache.txt" ] && grep -q '^GAX_BUILD_TESTS:BOOL=OFF' "$build/CMakeCache.txt"; then
  cmake -B "$build" -DGAX_BUILD_TESTS=ON >/dev/null
fi
begin; GAX_BUILD_BENCH="${GAX_BUILD_BENCH:-0}" "$root/scripts/build.sh"
end "configure and build"
# Every built program of ours builds its function-local statics under the fork layer's guard.
begin; /usr/bin/python3 "$root/scripts/check_statics.py" "$build"; end "check_statics"

status=0
# The C++ suite runs on two cores kept busy by other processes: a test that only
# passes on an idle machine fails here, and so does any other failing test, so
# a separate round on idle cores would add time and find nothing more. On
# failure the failing tests' output is shown. GAX_REPEAT_ROUNDS=20 is the long
# form, for a timing fault that one round misses.
#
# On a machine of two or three CPUs, what keeps those two cores busy is the fuzz smoke
# (a clang build of the harnesses, then the harness runs), pinned to them and started
# first; once it ends, busy loops take over until the suite is done. The tests spend
# much of their time waiting (sockets, child processes, timers), and that CPU time goes
# to the fuzz build instead of to busy loops. With two CPUs or more besides the suite's,
# the smoke runs on those and busy loops keep the suite's cores busy. Either way the
# smoke goes on while pytest and the package checks run.
cpus="${GAX_REPEAT_CPUS:-$(/usr/bin/python3 "$root/scripts/first_cpus.py" 2 --or-fewer)}"
other_cpus="$(/usr/bin/python3 "$root/scripts/first_cpus.py" all --besides "$cpus" 2>/dev/null || true)"
fuzz_cpus="$cpus"
if [ "$(echo "$other_cpus" | tr ',' '\n' | grep -c .)" -ge 2 ]; then fuzz_cpus="$other_cpus"; fi
fuzz_log="$build/fuzz_smoke.log"
# Where the smoke shares the suite's two CPUs it is their load, and every second of it is a
# second the suite waits for: each harness then runs 2 s instead of 10 (every seed, then mutations).
if [ "$fuzz_cpus" = "$cpus" ]; then export GAX_FUZZ_SECONDS="${GAX_FUZZ_SECONDS:-2}"; fi
fuzz_start=$(date +%s)
# The build above is up to date: the harnesses link its tree-sitter archives.
# The subshell writes the smoke's CPU (its children's times) before it ends.
(
  smoke_rc=0
  GAX_FUZZ_TREE_SITTER_FROM="$build" taskset -c "$fuzz_cpus" "$root/scripts/fuzz_smoke.sh" >"$fuzz_log" 2>&1 || smoke_rc=$?
  times >"$smoke_cpu_file"
  exit $smoke_rc
) &
fuzz_pid=$!
# Sharing the suite's CPUs, the smoke is their load.
load_pid=""
if [ "$fuzz_cpus" = "$cpus" ]; then load_pid="$fuzz_pid"; fi
begin
GAX_BUILD_DIR="$build" GAX_REPEAT_CPUS="$cpus" GAX_REPEAT_LOAD_PID="$load_pid" GAX_TEST_RESULTS="$results" \
  "$root/scripts/repeat_tests.sh" "${GAX_REPEAT_ROUNDS:-1}" || status=1
end "ctest on two busy cores (${GAX_REPEAT_ROUNDS:-1} round(s))"

export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
begin
set +e
# Two workers: most tests wait on child processes, sockets and browsers, so two at a time finish
# the suite in about two thirds of the time even on two cores (each test keeps to what it started:
# its own processes, servers, homes and keyring).
/usr/bin/python3 -m pytest -q -p no:cacheprovider -n 2 -rs --junitxml="$results/pytest.xml" "$root/tests/python"
rc=$?
set -e
# Exit 5 means "no tests collected", which is a failure here too.
[ $rc -eq 0 ] || status=1
end "pytest"

# The Python package: stubs in step with the module (stubtest), and an
# offline `pip install` into a fresh venv.
begin
package_status=0
GAX_TEST_RESULTS="$results" "$root/scripts/check_package.sh" || package_status=$?
[ $package_status -eq 0 ] || status=1
end "package checks (stubtest, pip install)"

begin
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
cp "$fuzz_log" "$results/fuzz.log" 2>/dev/null || true
echo "$fuzz_status" >"$results/fuzz.status"
if [ "$fuzz_status" -ne 0 ]; then
  tail -n 60 "$fuzz_log"
  status=1
else
  grep '^fuzz smoke: \(build\|ok\)' "$fuzz_log" || true
fi
end "fuzz smoke: the rest after the tests (all of it, beside them: $(( $(date +%s) - fuzz_start )) s; log: $fuzz_log)" smoke
fuzz_pid=""
exit $status
