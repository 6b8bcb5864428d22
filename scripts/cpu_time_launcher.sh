#!/usr/bin/env bash
# A compiler launcher that appends "user sys wall output" for each compile to $GAX_CPU_LOG, so
# scripts/build_times.py --cpu-log can report CPU seconds on a machine others keep busy. Use it in
# a build dir of its own, in place of ccache:
#   GAX_CPU_LOG=/tmp/cpu.log CCACHE_DISABLE=1 cmake -S . -B build-cpu -G Ninja \
#     -DCCACHE_PROGRAM=$PWD/scripts/cpu_time_launcher.sh && GAX_CPU_LOG=/tmp/cpu.log ninja -C build-cpu
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
exec /usr/bin/time -a -o "${GAX_CPU_LOG:?set GAX_CPU_LOG to the log file}" -f "%U %S %e $out" "$@"
