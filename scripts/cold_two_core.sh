#!/usr/bin/env bash
# Runs the commands the way a fresh clone on a small machine pays for them: new build
# directories, the compiler cache off, pinned to two CPUs with two jobs. Each command prints its
# own phases; this adds each one's wall time and the CPU seconds it used (user+sys), with the
# machine's load before and after, and each compile's CPU seconds for scripts/build_times.py.
#
#   scripts/cold_two_core.sh [work-dir]
#
# work-dir (default: a new temporary directory) receives build/ and build-fuzz/; it must not hold
# them already, so nothing is reused. GAX_COLD_COMMANDS names the commands, run one after the
# other in the same build: "test" (the default, the test command alone) or "quickstart test" (the
# main job first, then the test command). GAX_COLD_CPUS names the two CPUs (default: the first
# two this process may use). Run it from a fresh clone to include the clone's own first configure.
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
# Each compile's user+sys seconds, through the CPU-time launcher in place of the (disabled) cache.
export GAX_CPU_LOG="$work/compile_cpu.log"
export GAX_COMPILER_LAUNCHER="$root/scripts/cpu_time_launcher.sh"
commands="${GAX_COLD_COMMANDS:-test}"
rc=0
for command in $commands; do
  case "$command" in
    test) script="$root/scripts/test.sh" ;;
    quickstart) script="$root/scripts/quickstart.sh" ;;
    *) echo "cold_two_core: unknown command '$command' (test, quickstart)" >&2; exit 2 ;;
  esac
  echo "cold_two_core: $command on CPUs $cpus, 2 jobs, compiler cache off, build dirs in $work; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  start=$(date +%s)
  set +e
  taskset -c "$cpus" /usr/bin/time -f "%U %S" -o "$work/cpu_seconds.$command" "$script"
  this_rc=$?
  set -e
  wall=$(( $(date +%s) - start ))
  # time(1) puts "Command exited with non-zero status N" first when the run fails: the figures are
  # on the last line.
  read -r user sys < <(tail -n 1 "$work/cpu_seconds.$command") || true
  printf 'cold_two_core: %s %s in %d min %02d s wall, %.1f CPU-s (%.1f user, %.1f sys); load after: %s\n' \
    "$command" "$([ $this_rc -eq 0 ] && echo passed || echo "FAILED (exit $this_rc)")" $(( wall / 60 )) $(( wall % 60 )) \
    "$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { print u + s }')" "${user:-0}" "${sys:-0}" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  [ $this_rc -eq 0 ] || rc=$this_rc
done
echo "cold_two_core: compile CPU seconds per component: scripts/build_times.py $GAX_BUILD_DIR --cpu-log $GAX_CPU_LOG"
exit $rc
