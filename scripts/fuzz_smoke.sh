#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each one briefly over its
# seed corpus. Long runs: GAX_FUZZ_OPT=1 GAX_FUZZ_SECONDS=600 scripts/fuzz_smoke.sh
# (GAX_FUZZ_OPT: the instrumented code's optimisation level; 0, the default, compiles
# fastest, 1 runs faster; each level builds in a folder of its own).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -d "$root/fuzz" ] || exit 0
opt="${GAX_FUZZ_OPT:-0}"
if ! [[ "$opt" =~ ^[0-3]$ ]]; then
  echo "fuzz_smoke: GAX_FUZZ_OPT must be 0, 1, 2 or 3, got '$opt'" >&2
  exit 2
fi
if [ "$opt" = 0 ]; then
  build="${GAX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
else
  build="${GAX_FUZZ_BUILD_DIR:-$root/build-fuzz-O$opt}"
fi
seconds="${GAX_FUZZ_SECONDS:-10}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths inside the clone are hashed relative to it, so another clone (CI's) reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# std::expected with libstdc++ 12 needs clang 16 or newer.
cc="$(command -v clang-16 || command -v clang)"
cxx="$(command -v clang++-16 || command -v clang++)"
if [ ! -f "$build/build.ninja" ]; then
  # GAX_FUZZ_TREE_SITTER_FROM: a build folder, up to date, whose tree-sitter archives the harnesses
  # link instead of compiling those sources again (the test command names its own build).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DGAX_BUILD_TESTS=OFF -DGAX_BUILD_BENCH=OFF -DGAX_BUILD_FUZZ=ON -DGAX_FUZZ_OPT="$opt" \
    -DGAX_TREE_SITTER_FROM="${GAX_FUZZ_TREE_SITTER_FROM:-}" >/dev/null
fi
build_start=$(date +%s)
cmake --build "$build" -j "${GAX_JOBS:-$(nproc)}" --target fuzz_all
echo "fuzz smoke: build took $(( $(date +%s) - build_start )) s"
runs_start=$(date +%s)
# Each harness is one process on one core: they run side by side, as many at a time as there
# are jobs, so the smoke takes about seconds x harnesses / jobs.
jobs="${GAX_JOBS:-$(nproc)}"
smoke() {
  local bin="$1" name corpus work
  name="$(basename "$bin")"
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work="$(mktemp -d)"
  echo "fuzz smoke: $name for ${seconds}s"
  # The seed corpus, when the harness has one (a path that may hold spaces: one word).
  local seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work.crash-" "$work" \
      "${seeds[@]}" >"$work.log" 2>&1; then
    tail -40 "$work.log"
    echo "fuzz smoke: $name FAILED (crash input: $work.crash-*)"
    touch "$failures/$name"
    return 1
  fi
  rm -rf "$work" "$work.log"
}
# A failure leaves its harness's name here; the exit statuses of jobs reaped by `wait -n` are
# not kept by the shell, so they are not what decides.
failures="$(mktemp -d)"
trap 'rm -rf "$failures"' EXIT
for bin in "$build"/fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  smoke "$bin" &
done
wait
if [ -n "$(ls -A "$failures")" ]; then
  echo "fuzz smoke: FAILED: $(ls "$failures" | tr '\n' ' ')"
  exit 1
fi
echo "fuzz smoke: ok (runs took $(( $(date +%s) - runs_start )) s)"
