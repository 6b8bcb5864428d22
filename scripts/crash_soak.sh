#!/usr/bin/env bash
# The long SIGKILL soak of the journals: the event journal, the state journal and the approval
# ledger, each killed GAX_CRASH_ROUNDS times (default 1000) at random moments while appending
# (records of up to 1 MiB, so kills tear lines). Every test run takes a short sample of the same
# tests; this runs them for long.
#
#   scripts/crash_soak.sh            # 1000 rounds each
#   GAX_CRASH_ROUNDS=5000 scripts/crash_soak.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_BUILD_DIR:-$root/build}"
export GAX_CRASH_ROUNDS="${GAX_CRASH_ROUNDS:-1000}"
export GAX_TEST_SOURCE_DIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "${GAX_JOBS:-3}" -t gax_eventlog_test gax_state_test gax_policy_test

run() {
  local binary="$1" filter="$2"
  local start end
  start=$(date +%s)
  echo "== $filter: $GAX_CRASH_ROUNDS rounds"
  "$build/$binary" --gtest_filter="$filter" --gtest_brief=1 2>/dev/null
  end=$(date +%s)
  echo "== $filter: passed in $((end - start)) s"
}

run src/gax_eventlog/gax_eventlog_test 'JournalCrash.*'
run src/gax_state/gax_state_test 'StateJournalCrash.*'
run src/gax_policy/gax_policy_test 'LedgerCrash.*'
echo "crash soak passed: $GAX_CRASH_ROUNDS rounds of each journal"
