#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each one briefly over its
# seed corpus. Long runs: GAX_FUZZ_SECONDS=600 scripts/fuzz_smoke.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -d "$root/fuzz" ] || exit 0
build="${GAX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${GAX_FUZZ_SECONDS:-10}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths inside the clone are hashed relative to it, so another clone (CI's) reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# std::expected with libstdc++ 12 needs clang 16 or newer.
cc="$(command -v clang-16 || command -v clang)"
cxx="$(command -v clang++-16 || command -v clang++)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DGAX_BUILD_TESTS=OFF -DGAX_BUILD_BENCH=OFF -DGAX_BUILD_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "${GAX_JOBS:-$(nproc)}" --target fuzz_all
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work="$(mktemp -d)"
  echo "fuzz smoke: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work.crash-" "$work" ${corpus:+$( [ -d "$corpus" ] && echo "$corpus")} >"$work.log" 2>&1 || { tail -40 "$work.log"; echo "fuzz smoke: $name FAILED"; exit 1; }
  rm -rf "$work" "$work.log"
done
echo "fuzz smoke: ok"
