#!/usr/bin/env bash
# Runs the test command the way a fresh clone on a small machine pays for it: new build
# directories, the compiler cache off, pinned to two CPUs with two jobs. test.sh prints each
# phase's wall time; this adds the total and the CPU seconds the whole run used.
#
#   scripts/cold_two_core.sh [work-dir]
#
# work-dir (default: a new temporary directory) receives build/ and build-fuzz/; it must not hold
# them already, so nothing is reused. GAX_COLD_CPUS names the two CPUs (default: the first two
# this process may use). Run it from a fresh clone to include the clone's own first configure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
for d in build build-fuzz; do
  if [ -e "$work/$d" ]; then
    echo "cold_two_core: $work/$d exists; give a new work directory so nothing is reused" >&2
    exit 2
  fi
done

if [ -z "${GAX_COLD_CPUS:-}" ]; then
  # The first two CPUs of our own affinity mask.
  cpus="$(/usr/bin/python3 "$root/scripts/first_cpus.py" 2)"
else
  cpus="$GAX_COLD_CPUS"
fi

export CCACHE_DISABLE=1 GAX_JOBS=2
export GAX_BUILD_DIR="$work/build" GAX_FUZZ_BUILD_DIR="$work/build-fuzz"
echo "cold_two_core: test command on CPUs $cpus, 2 jobs, compiler cache off, build dirs in $work"
start=$(date +%s)
set +e
taskset -c "$cpus" /usr/bin/time -f "%U %S" -o "$work/cpu_seconds" "$root/scripts/test.sh"
rc=$?
set -e
wall=$(( $(date +%s) - start ))
# time(1) puts "Command exited with non-zero status N" first when the run fails: the figures are
# on the last line.
read -r user sys < <(tail -n 1 "$work/cpu_seconds") || true
printf 'cold_two_core: %s in %d min %02d s wall, %.1f CPU-s (user+sys)\n' \
  "$([ $rc -eq 0 ] && echo passed || echo "FAILED (exit $rc)")" $(( wall / 60 )) $(( wall % 60 )) \
  "$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { print u + s }')"
echo "cold_two_core: compile seconds per component: scripts/build_times.py $GAX_BUILD_DIR"
exit $rc
