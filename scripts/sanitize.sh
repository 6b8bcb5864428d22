#!/usr/bin/env bash
# Builds the libraries, the C++ tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc) in a build of its own, build-sanitize/ (or
# $GAX_SANITIZE_BUILD_DIR), runs the C++ tests (ctest) and the Python tests (tests/python) under
# it, then prints what the sanitizers reported. Not part of the test command: its cost is that of
# a second, uncached build.
#
#   GAX_JOBS            build jobs (default 4)
#   GAX_SANITIZE_CTEST_JOBS  ctest's parallelism (default 4)
#   GAX_SANITIZE_CTEST_ARGS  more ctest arguments, e.g. "-R gax_ast" for one suite
#   GAX_SANITIZE_PYTESTS     the pytest files or folders to run (default: all of tests/python)
#   GAX_SANITIZE_PYTEST_JOBS pytest's worker processes (default 2, as the test command's)
#   GAX_SANITIZE_LEAKS       1: LeakSanitizer on for all the C++ tests (default 0)
#   GAX_SANITIZE_LEAK_SUITES the ctest names (a regular expression) run with LeakSanitizer on
#                            whatever GAX_SANITIZE_LEAKS says (default: whisper.cpp's, whose model
#                            loading must free what a refused file made); empty: none
#
# Python itself is not instrumented, so the module is loaded with the sanitizer runtime preloaded
# (LD_PRELOAD). The programs a sanitized build starts (the browser, the recogniser, git, fake CLIs)
# get neither that preload nor the sanitizer's options: gax_process takes them out in such a build,
# except for its keeper, a program of ours built with the sanitizer, which gets the options and
# takes them out before it starts its child. The tests give both to the interpreters they start and
# neither to the programs around them (tests/python/sanitizer_env.py), a session bus above all: it
# hands its environment to every service it activates (tests/python/session_bus.py starts each one
# the tests use). The reports go to files
# (log_path), one per process, so a child's report is kept too; the summary at the end lists each
# one (scripts/sanitizer_summary.py). Exit status: 0 when every test passed and nothing was
# reported.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GAX_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
jobs="${GAX_JOBS:-4}"
ctest_jobs="${GAX_SANITIZE_CTEST_JOBS:-4}"
# The default is one path, which may hold a blank; the variable's paths are its words.
if [ -n "${GAX_SANITIZE_PYTESTS:-}" ]; then
  read -ra pytests <<<"$GAX_SANITIZE_PYTESTS"
else
  pytests=("$root/tests/python")
fi
pytest_jobs="${GAX_SANITIZE_PYTEST_JOBS:-2}"
leak_suites="${GAX_SANITIZE_LEAK_SUITES-^gax_whisper\.}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
start=$(date +%s)
# The pinned npm sources, unpacked and patched, which the grammars and the runtime are built from.
"$root/scripts/setup.sh"

cc="$(command -v gcc)"
cxx="$(command -v g++)"
runtime="$("$cc" -print-file-name=libasan.so)"
if [ ! -e "$runtime" ]; then
  echo "sanitize: no AddressSanitizer runtime for $cc (libasan.so)" >&2
  exit 2
fi
runtime="$(readlink -f "$runtime")"
# The C++ runtime is preloaded with it: the sanitizer finds the functions it wraps (__cxa_throw)
# only in libraries loaded when it starts, and the interpreter loads libstdc++ with the module.
cxx_runtime="$(readlink -f "$("$cxx" -print-file-name=libstdc++.so.6)")"

san="-fsanitize=address,undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  # -O1 -g1: the optimisation AddressSanitizer is meant for, with the line tables its reports
  # name; assertions stay on. Warnings are shown but do not stop this build: with the
  # instrumentation GCC 12 inlines otherwise and reports false positives the shipped build never
  # meets (maybe-uninitialized inside <regex>, mismatched-new-delete on Asio's frames); the build the
  # commands and pip run is the one held to no warning.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DGAX_WERROR=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DGAX_BUILD_TESTS=ON -DGAX_BUILD_BENCH=OFF -DGAX_BUILD_FUZZ=OFF >/dev/null
fi
build_start=$(date +%s)
cmake --build "$build" -j "$jobs"
build_secs=$(( $(date +%s) - build_start ))

logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
# The tests that run an interpreter as another user (setpriv, as root only) write its reports here
# too: open to all, as /tmp is (sticky: none removes another's file).
[ "$(id -u)" -ne 0 ] || chmod 1777 "$logs"
# Reports to files and not only to the test's output, where ctest or pytest may hide them.
# halt_on_error stays on for AddressSanitizer (memory after a fault says nothing); the
# undefined-behaviour checks report and go on, so one run lists them all.
# The paths are quoted: the sanitizers split their options at blanks as well as colons.
common() { echo "log_path='$logs/$1':print_summary=1:handle_abort=1:allow_user_segv_handler=1"; }
# Leaks are not looked for unless asked (GAX_SANITIZE_LEAKS=1): a test process ends with
# coroutines still suspended on its manual clocks, and the tests that embed the interpreter end
# with what it keeps, so every such run reports blocks that are no fault of the code.
leaks="${GAX_SANITIZE_LEAKS:-0}"
# The memory reports that are the sanitizer's own mistakes (scripts/sanitize.asan.supp says which).
asan="$(common asan):suppressions='$root/scripts/sanitize.asan.supp'"
ubsan="$(common ubsan):print_stacktrace=1:suppressions='$root/scripts/sanitize.supp'"

status=0
ctest_start=$(date +%s)
leak_run=""
if [ "$leaks" != 1 ] && [ -n "$leak_suites" ]; then leak_run=1; fi
# shellcheck disable=SC2086
ASAN_OPTIONS="$asan:detect_leaks=$leaks" UBSAN_OPTIONS="$ubsan" \
  ctest --test-dir "$build" -j "$ctest_jobs" --verbose --timeout 1200 ${leak_run:+-E "$leak_suites"} \
  ${GAX_SANITIZE_CTEST_ARGS:-} >"$build/sanitize-ctest.log" 2>&1 || status=1
if [ -n "$leak_run" ]; then
  # Suites known to leave nothing unfreed, kept so: with LeakSanitizer on.
  ASAN_OPTIONS="$asan:detect_leaks=1" UBSAN_OPTIONS="$ubsan" \
    ctest --test-dir "$build" -j "$ctest_jobs" --verbose --timeout 1200 -R "$leak_suites" \
    >>"$build/sanitize-ctest.log" 2>&1 || status=1
fi
ctest_secs=$(( $(date +%s) - ctest_start ))
grep -E '^[0-9]+% tests passed|^ *[0-9]+ - .*\((Failed|Timeout|Subprocess|SEGFAULT|Child aborted|Exception)' \
  "$build/sanitize-ctest.log" || true

# CPython keeps its objects to the end on purpose: leaks say nothing there.
py_start=$(date +%s)
py_status=0
LD_PRELOAD="$runtime:$cxx_runtime${LD_PRELOAD:+:$LD_PRELOAD}" \
  ASAN_OPTIONS="$asan:detect_leaks=0" UBSAN_OPTIONS="$ubsan" \
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$pytest_jobs" -rs "${pytests[@]}" >"$build/sanitize-pytest.log" 2>&1 \
  || py_status=$?
py_secs=$(( $(date +%s) - py_start ))
tail -n 3 "$build/sanitize-pytest.log"
[ "$py_status" -eq 0 ] || status=1

echo "== sanitizer reports (logs: $logs)"
# One line per report, named by the file (the process) it is in; the undefined-behaviour messages
# that went to a process's error output are found in the runners' logs.
/usr/bin/python3 "$root/scripts/sanitizer_summary.py" "$logs" "$build/sanitize-ctest.log" \
  "$build/sanitize-pytest.log" || status=1
echo "sanitize: build ${build_secs} s, ctest ${ctest_secs} s, pytest ${py_secs} s, total $(( $(date +%s) - start )) s"
if [ "$status" -ne 0 ]; then
  echo "sanitize: NOT clean (ctest log: $build/sanitize-ctest.log, pytest log: $build/sanitize-pytest.log)"
fi
exit $status
