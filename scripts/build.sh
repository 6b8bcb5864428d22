#!/usr/bin/env bash
# Configures and builds build/ (or $GAX_BUILD_DIR), Release: the one build the main job
# (scripts/quickstart.sh), the test command (scripts/test.sh) and `pip install` share. Benchmarks
# are built too unless GAX_BUILD_BENCH=0. Arguments go to the first configure; GAX_COMPILER_LAUNCHER
# names the compiler launcher it sets in place of ccache (scripts/cpu_time_launcher.sh).
# GAX_BUILD_TARGETS names the targets to build (default: all, then the benchmarks), e.g.
# GAX_BUILD_TARGETS=gax_runtime for the module alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths inside the clone are hashed relative to it, so another clone (CI's) reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
jobs="${GAX_JOBS:-$(nproc)}"
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if [ -n "${GAX_COMPILER_LAUNCHER:-}" ]; then launcher=(-DCCACHE_PROGRAM="$GAX_COMPILER_LAUNCHER"); fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@"
fi
if [ -n "${GAX_BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$build" -j "$jobs" --target ${GAX_BUILD_TARGETS}
  exit 0
fi
cmake --build "$build" -j "$jobs"
# The benchmarks (outside the default targets), unless GAX_BUILD_BENCH=0 or the build has none.
if [ "${GAX_BUILD_BENCH:-1}" != 0 ] && grep -q '^GAX_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt" \
    && [ -d "$build/bench" ]; then
  cmake --build "$build" -j "$jobs" --target bench
fi
