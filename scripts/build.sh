#!/usr/bin/env bash
# Configures and builds into build/ (or $GAX_BUILD_DIR), benchmarks included unless GAX_BUILD_BENCH=0.
# Arguments go to the first configure (e.g. -DCMAKE_BUILD_TYPE=Test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths inside the clone are hashed relative to it, so another clone (CI's) reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
jobs="${GAX_JOBS:-$(nproc)}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
fi
cmake --build "$build" -j "$jobs"
# The benchmarks (outside the default targets), unless GAX_BUILD_BENCH=0 or the build has none.
if [ "${GAX_BUILD_BENCH:-1}" != 0 ] && grep -q '^GAX_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt" \
    && [ -d "$build/bench" ]; then
  cmake --build "$build" -j "$jobs" --target bench
fi
