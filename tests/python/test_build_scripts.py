"""The build's helper scripts: which tree the package install builds in, and the compile-time report."""
import contextlib
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest
import setuptools

from waiting import eventually

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def setup_module():
    # setup.py calls setup() when loaded: let that do nothing here.
    saved = setuptools.setup
    setuptools.setup = lambda **_: None
    try:
        spec = importlib.util.spec_from_file_location("gax_setup_under_test", ROOT / "setup.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        setuptools.setup = saved
    return module


def configure(build, python, key="_Python3_EXECUTABLE:INTERNAL"):
    build.mkdir(parents=True, exist_ok=True)
    (build / "CMakeCache.txt").write_text(f"CMAKE_BUILD_TYPE:STRING=Release\n{key}={python}\n")


@pytest.mark.parametrize(
    "configured, own, expected, must_configure",
    [
        # A fresh clone: the install configures build/, which the main job and the tests then reuse.
        ({}, None, "build", True),
        # The commands' build, configured for this interpreter, serves the install.
        ({"build": "this"}, None, "build", False),
        ({"build": "this-from-command-line"}, None, "build", False),
        # A build for another interpreter is never reused nor reconfigured.
        ({"build": "other"}, None, "build-pip", True),
        ({"build": "other", "build-pip": "this"}, None, "build-pip", False),
        ({"build-pip": "other"}, None, "build", True),
        ({"build": "other", "build-pip": "other"}, None, "build-pip-PY", True),
        # GAX_PIP_BUILD_DIR names the tree, whatever build/ holds.
        ({"mine": "this", "build": "this"}, "mine", "mine", False),
        ({"build": "this"}, "mine", "mine", True),
        ({"mine": "other"}, "mine", "mine-PY", True),
    ],
)
def test_the_install_reuses_a_tree_configured_for_its_interpreter(
    setup_module, tmp_path, configured, own, expected, must_configure
):
    python = Path(sys.executable).resolve()
    other = tmp_path / "other-python"
    other.write_text("")
    for name, which in configured.items():
        if which == "this-from-command-line":
            configure(tmp_path / name, python, key="Python3_EXECUTABLE:FILEPATH")
        else:
            configure(tmp_path / name, python if which == "this" else other)
    build, configure_needed = setup_module.choose_build_dir(
        tmp_path, str(python), str(tmp_path / own) if own else None, default_python=str(python)
    )
    assert build == tmp_path / expected.replace("PY", python.name)
    assert configure_needed == must_configure


def test_an_install_for_another_interpreter_than_the_commands_never_takes_build(setup_module, tmp_path):
    # build/ is the tree of the commands' interpreter: a module built there for another would not
    # load in the tests.
    other = tmp_path / "other-python"
    other.write_text("")
    build, configure_needed = setup_module.choose_build_dir(tmp_path, str(other), None,
                                                           default_python=str(Path(sys.executable).resolve()))
    assert (build, configure_needed) == (tmp_path / "build-pip", True)


def test_the_install_configures_build_as_the_commands_do(setup_module, tmp_path):
    python = str(Path(sys.executable).resolve())
    shared = setup_module.configure_command(tmp_path, tmp_path / "build", python)
    assert "-DCMAKE_BUILD_TYPE=Release" in shared and "-DGAX_BUILD_TESTS=OFF" not in shared
    own = setup_module.configure_command(tmp_path, tmp_path / "build-pip", python)
    assert "-DCMAKE_BUILD_TYPE=Release" in own and "-DGAX_BUILD_TESTS=OFF" in own


NINJA_LOG = """# ninja log v5
0\t4000\t0\tsrc/gax_base/CMakeFiles/gax_base.dir/log.cpp.o\ta
0\t1000\t0\tsrc/gax_base/CMakeFiles/gax_base.dir/hash.cpp.o\tb
0\t9000\t0\tsrc/gax_base/CMakeFiles/gax_base_test.dir/Unity/unity_0_cxx.cxx.o\tc
0\t500\t0\tsrc/gax_base/libgax_base.a\td
0\t2000\t0\tsrc/gax_json/CMakeFiles/gax_json.dir/json.cpp.o\te
0\t3000\t0\tsrc/gax_base/gax_base_test\tf
0\t3000\t0\tsrc/gax_base/gax_base_test[1]_tests.cmake\tf
"""


def run_build_times(build, *args):
    out = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "build_times.py"), str(build), *args],
        capture_output=True, text=True, check=True,
    )
    return {line.split()[0]: line.split()[1:] for line in out.stdout.splitlines() if line.startswith(("gax_", "total"))}


def test_build_times_sums_each_components_library_tests_and_links(tmp_path):
    # An output built twice counts once, with its latest run.
    (tmp_path / ".ninja_log").write_text(NINJA_LOG + "5000\t7000\t0\tsrc/gax_base/CMakeFiles/gax_base.dir/hash.cpp.o\tb2\n")
    rows = run_build_times(tmp_path, "--top", "0")
    # library, tests, compile, files, link
    assert rows["gax_base"] == ["6.0", "9.0", "15.0", "3", "3.5"]
    assert rows["gax_json"] == ["2.0", "0.0", "2.0", "1", "0.0"]
    assert rows["total"] == ["8.0", "9.0", "17.0", "4", "3.5"]


def test_build_times_takes_cpu_seconds_from_the_launchers_log(tmp_path):
    (tmp_path / ".ninja_log").write_text(NINJA_LOG)
    cpu = tmp_path / "cpu.log"
    cpu.write_text(
        "1.5 0.5 4.00 src/gax_base/CMakeFiles/gax_base.dir/log.cpp.o\n"
        "Command exited with non-zero status 1\n"
        f"3.0 1.0 9.00 {tmp_path}/src/gax_base/CMakeFiles/gax_base_test.dir/Unity/unity_0_cxx.cxx.o\n"
    )
    rows = run_build_times(tmp_path, "--top", "0", "--cpu-log", str(cpu))
    # log.cpp 2 s of CPU and the test batch 4 s; hash.cpp has no CPU record and keeps its wall time.
    assert rows["gax_base"][:3] == ["3.0", "4.0", "7.0"]


@pytest.fixture
def cold_clone(tmp_path):
    """scripts/cold_two_core.sh beside a stand-in test command that reports what it was given."""
    scripts = tmp_path / "clone" / "scripts"
    scripts.mkdir(parents=True)
    (scripts / "cold_two_core.sh").write_bytes((ROOT / "scripts" / "cold_two_core.sh").read_bytes())
    (scripts / "cold_two_core.sh").chmod(0o755)
    for name in ("test", "quickstart"):
        (scripts / f"{name}.sh").write_text(
            "#!/bin/sh\n"
            f'echo "{name}: cpus=$(taskset -pc $$ | sed \'s/.*: //\') jobs=$GAX_JOBS ccache_off=$CCACHE_DISABLE"\n'
            f'echo "{name}: build=$GAX_BUILD_DIR fuzz=$GAX_FUZZ_BUILD_DIR launcher=$GAX_COMPILER_LAUNCHER"\n'
            # Some CPU time to report, whatever the outcome.
            'i=0; while [ $i -lt 300000 ]; do i=$((i + 1)); done\n'
            f'exit "${{STAND_IN_EXIT_{name.upper()}:-0}}"\n'
        )
        (scripts / f"{name}.sh").chmod(0o755)
    return scripts / "cold_two_core.sh"


def run_cold(script, work, cpus, exit_code=0, commands=None, quickstart_exit=0):
    env = dict(os.environ, GAX_COLD_CPUS=cpus, STAND_IN_EXIT_TEST=str(exit_code),
               STAND_IN_EXIT_QUICKSTART=str(quickstart_exit))
    env.pop("GAX_COLD_COMMANDS", None)
    if commands:
        env["GAX_COLD_COMMANDS"] = commands
    return subprocess.run([str(script), str(work)], capture_output=True, text=True, env=env)


def test_cold_two_core_runs_the_test_command_cold_on_two_cpus(cold_clone, tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip(f"needs two CPUs; this process may run on {len(cpus)}: {cpus}")
    pair = f"{cpus[0]},{cpus[1]}"
    work = tmp_path / "work"
    out = run_cold(cold_clone, work, pair)
    assert out.returncode == 0, out.stderr
    assert f"test: cpus={pair} jobs=2 ccache_off=1" in out.stdout
    launcher = cold_clone.parent / "cpu_time_launcher.sh"
    assert f"test: build={work}/build fuzz={work}/build-fuzz launcher={launcher}" in out.stdout
    assert "cold_two_core: test passed in 0 min" in out.stdout
    assert "quickstart:" not in out.stdout


def test_cold_two_core_runs_the_main_job_then_the_test_command_in_one_build(cold_clone, tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip(f"needs two CPUs; this process may run on {len(cpus)}: {cpus}")
    work = tmp_path / "work"
    out = run_cold(cold_clone, work, f"{cpus[0]},{cpus[1]}", commands="quickstart test", quickstart_exit=4)
    # A failed main job is reported with its status, and the test command still runs after it.
    assert out.returncode == 4, out.stderr
    lines = [line for line in out.stdout.splitlines() if line.startswith(("quickstart: build", "test: build"))]
    assert lines == [f"quickstart: build={work}/build fuzz={work}/build-fuzz launcher={cold_clone.parent / 'cpu_time_launcher.sh'}",
                     f"test: build={work}/build fuzz={work}/build-fuzz launcher={cold_clone.parent / 'cpu_time_launcher.sh'}"]
    assert "cold_two_core: quickstart FAILED (exit 4)" in out.stdout
    assert "cold_two_core: test passed in 0 min" in out.stdout


def test_cold_two_core_reports_the_test_commands_failure_and_exit_status(cold_clone, tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip(f"needs two CPUs; this process may run on {len(cpus)}: {cpus}")
    out = run_cold(cold_clone, tmp_path / "work", f"{cpus[0]},{cpus[1]}", exit_code=3)
    assert out.returncode == 3
    assert "cold_two_core: test FAILED (exit 3)" in out.stdout
    # The CPU seconds of a failed run too (time(1) writes a line about the exit status first).
    used = re.search(r"wall, ([0-9.]+) CPU-s", out.stdout)
    assert used and float(used.group(1)) > 0, out.stdout


@pytest.mark.parametrize("existing", ["build", "build-fuzz"])
def test_cold_two_core_refuses_build_dirs_that_exist(cold_clone, tmp_path, existing):
    # A reused build directory would make the figure a warm one.
    work = tmp_path / "work"
    (work / existing).mkdir(parents=True)
    out = run_cold(cold_clone, work, "0,1")
    assert out.returncode == 2
    assert f"{work}/{existing} exists" in out.stderr
    assert "cpus=" not in out.stdout


def load_first_call_order():
    spec = importlib.util.spec_from_file_location("gax_first_call_order", ROOT / "scripts" / "first_call_order.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Callgrind's compressed names: an object or function is named once, where it first appears (often
# as a callee, cob=/cfn=), and later only by its number; costs belong to the object of the last ob=.
CALLGRIND_OUT = """\
ob=(1) /usr/lib/x86_64-linux-gnu/libc.so.6
fl=(1) ???
fn=(1) malloc
0 5
cob=(2) /build/python/gax_runtime.cpython-311-x86_64-linux-gnu.so
cfn=(2) _ZN11gax_runtime10py_executeERNS_7binding4CallE
calls=1 0
0 9
cfn=(3) _ZN3gax6helperEv'2
calls=1 0
0 2

ob=(2)
fn=(2)
0 7
cob=(1)
cfn=(1)
calls=1 0
0 5
fn=(3)
0 1
fn=(4) _GLOBAL__sub_I_runtime.cpp
0 1
fn=(5) 0x00000000000abcde
0 1

ob=(3) ???
fn=(6) _ZN9somewhere4elseEv
0 1

ob=(1)
fn=(7) free
0 1
"""


def test_first_call_order_keeps_the_module_functions_only():
    order = load_first_call_order()
    names = order.module_functions(CALLGRIND_OUT, "gax_runtime.cpython-311-x86_64-linux-gnu.so")
    # Named where they were first called, costed under the module's ob=; the recursion mark is
    # dropped; an address without a symbol, the C library's and an unknown object's are not kept.
    assert names == ["_ZN11gax_runtime10py_executeERNS_7binding4CallE", "_ZN3gax6helperEv",
                     "_GLOBAL__sub_I_runtime.cpp"]


WAIT_FOR_EXIT = ROOT / "scripts" / "wait_for_exit.py"


def test_wait_for_exit_returns_when_the_process_ends_even_unreaped():
    # The test command reaps its fuzz smoke only after the tests: a zombie has ended.
    load = subprocess.Popen(["sleep", "600"])
    try:
        waiter = subprocess.Popen([str(WAIT_FOR_EXIT), str(load.pid)])
        with pytest.raises(subprocess.TimeoutExpired):
            waiter.wait(timeout=0.5)  # still waiting: the load lives
        load.kill()  # not reaped: a zombie until load.wait() below
        assert waiter.wait(timeout=60) == 0
    finally:
        load.kill()
        load.wait()


def test_wait_for_exit_returns_at_once_for_a_process_that_is_gone():
    gone = subprocess.Popen(["true"])
    gone.wait()
    assert subprocess.run([str(WAIT_FOR_EXIT), str(gone.pid)], timeout=60).returncode == 0


@pytest.mark.parametrize("args", [[], ["x"], ["0"], ["1", "2"]])
def test_wait_for_exit_refuses_what_is_not_one_process_id(args):
    out = subprocess.run([str(WAIT_FOR_EXIT), *args], capture_output=True, text=True, timeout=60)
    assert out.returncode != 0
    assert "usage: wait_for_exit.py PID" in out.stderr


# A stand-in for ctest, run by scripts/repeat_tests.sh while the load process keeps the CPUs
# busy: it ends the load, which lets the busy loops take over, and passes.
STAND_IN_CTEST = """#!/usr/bin/python3
import os, signal
os.kill(int(os.environ["LOAD_PID"]), signal.SIGTERM)
print("stand-in ctest: load ended")
"""


def stand_in_build(tmp_path, ctest):
    """A folder with `ctest` as the ctest on PATH, and a build that has a suite."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ctest").write_text(ctest)
    (bin_dir / "ctest").chmod(0o755)
    build = tmp_path / "build"
    build.mkdir()
    (build / "CTestTestfile.cmake").write_text("")
    return bin_dir, build


@pytest.fixture
def ctest_build(tmp_path):
    return stand_in_build(tmp_path, STAND_IN_CTEST)


def run_repeat(bin_dir, build, load_pid, **extra_env):
    cpu = str(sorted(os.sched_getaffinity(0))[0])
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", GAX_BUILD_DIR=str(build),
               GAX_REPEAT_CPUS=cpu, GAX_REPEAT_LOAD_PID=str(load_pid), LOAD_PID=str(load_pid), **extra_env)
    return subprocess.run([str(ROOT / "scripts" / "repeat_tests.sh"), "1"], capture_output=True,
                          text=True, env=env, timeout=120)


def test_repeat_tests_busy_loops_take_over_from_the_load_process(ctest_build):
    bin_dir, build = ctest_build
    load = subprocess.Popen(["sleep", "600"])
    try:
        out = run_repeat(bin_dir, build, load.pid)
    finally:
        load.kill()
        load.wait()
    log = (build / "repeat_tests.log").read_text()
    assert out.returncode == 0, out.stdout + out.stderr + log
    assert f"kept busy by process {load.pid} and then by 2 busy loops" in out.stdout
    assert "stand-in ctest: load ended" in log
    # The loops, which waited for the load's end, end with the script.
    marker = f"wait_for_exit.py' {load.pid}; while".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            assert marker not in Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            pass


def test_repeat_tests_makes_the_results_folder_it_is_given(ctest_build, tmp_path):
    bin_dir, build = ctest_build
    results = tmp_path / "not yet" / "results"
    load = subprocess.Popen(["sleep", "600"])
    try:
        out = run_repeat(bin_dir, build, load.pid, GAX_TEST_RESULTS=str(results))
    finally:
        load.kill()
        load.wait()
    assert out.returncode == 0, out.stdout + out.stderr
    assert "stand-in ctest: load ended" in (results / "ctest.log").read_text()


@pytest.mark.parametrize("load_pid", ["x", "0", "-1", "12 13"])
def test_repeat_tests_refuses_a_load_pid_that_is_not_a_process_id(ctest_build, load_pid):
    bin_dir, build = ctest_build
    out = run_repeat(bin_dir, build, load_pid)
    assert out.returncode == 2
    assert "GAX_REPEAT_LOAD_PID must be a process id" in out.stderr


# A stand-in for ctest that lists one test and records the arguments of each run.
LISTING_CTEST = """#!/usr/bin/python3
import os, sys
with open(os.environ["CTEST_ARGS"], "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\\n")
if "-N" in sys.argv:
    pattern = sys.argv[sys.argv.index("-R") + 1] if "-R" in sys.argv else ""
    if pattern in ("", "RealBrowser"):
        print("  Test #1: gax_browser.RealBrowser")
        # A long listing goes on writing after its first test (more than a pipe holds).
        for n in range(2, int(os.environ.get("LISTING_LENGTH", "1")) + 1):
            print(f"  Test #{n}: gax_browser.RealBrowser{n}")
    print("Total Tests: 1")
"""


@pytest.mark.parametrize("pattern, status, listing_length", [("RealBrowser", 0, 1), ("RealBrowser", 0, 20000),
                                                             ("NoSuchSuite", 2, 1)])
def test_repeat_tests_runs_only_what_the_filter_names_and_makes_the_results_folder(tmp_path, pattern, status,
                                                                                  listing_length):
    bin_dir, build = stand_in_build(tmp_path, LISTING_CTEST)
    results = tmp_path / "results" / "not-yet"
    args = tmp_path / "ctest-args"
    cpu = str(sorted(os.sched_getaffinity(0))[0])
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", GAX_BUILD_DIR=str(build), GAX_REPEAT_CPUS=cpu,
               GAX_REPEAT_FILTER=pattern, GAX_TEST_RESULTS=str(results), CTEST_ARGS=str(args),
               LISTING_LENGTH=str(listing_length))
    env.pop("GAX_REPEAT_LOAD_PID", None)
    out = subprocess.run([str(ROOT / "scripts" / "repeat_tests.sh"), "2"], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == status, out.stdout + out.stderr
    runs = [line for line in args.read_text().splitlines() if "-N" not in line.split()]
    if status == 0:
        assert runs == [f"-j 2 --timeout 600 --output-on-failure -R {pattern}"] * 2
        assert (results / "ctest.log").exists()
        assert "all 2 rounds passed" in out.stdout
    else:
        assert runs == []
        assert f"GAX_REPEAT_FILTER '{pattern}' matches no test" in out.stderr


@pytest.mark.parametrize(
    "args, expected",
    [
        (["2"], "{0},{1}"),
        (["all", "--besides", "{0},{1}"], "{2},{3}"),
        (["all", "--besides", "{1}"], "{0},{2},{3}"),
        (["1", "--besides", "{0}"], "{1}"),
        (["9", "--or-fewer", "--besides", "{0},{1},{2},{3}"], ""),
    ],
)
def test_first_cpus_picks_from_the_allowed_cpus_less_those_given(args, expected):
    cpus = sorted(os.sched_getaffinity(0))[:4]
    if len(cpus) < 4:
        pytest.skip(f"needs four CPUs; this process may run on {len(cpus)}: {cpus}")
    argv = [a.format(*cpus) for a in args]
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), sys.executable,
                          str(ROOT / "scripts" / "first_cpus.py"), *argv],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected.format(*cpus)


def write_results(results, fuzz_status=0):
    (results / "gtest").mkdir(parents=True)
    (results / "ctest.log").write_text(
        "      Start  1: gax_base.Hash\n"
        " 1/3 Test  #1: gax_base.Hash ....................   Passed    0.05 sec\n"
        " 2/3 Test  #2: gax_secrets.Keychain .............   Passed    0.10 sec\n"
        " 3/3 Test  #3: gax_x.Bad ........................***Failed    0.20 sec\n")
    (results / "gtest" / "gax_secrets.Keychain.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites><testsuite name="Keychain">\n'
        '<testcase name="Stores" status="run" result="completed" classname="Keychain" />\n'
        '<testcase name="Real" status="run" result="skipped" classname="Keychain">'
        '<skipped message="keychain_test.cpp:70&#x0A;no Secret Service on the private bus"/></testcase>\n'
        '<testcase name="Broke" status="run" result="completed" classname="Keychain"><failure message="x"/></testcase>\n'
        '</testsuite></testsuites>\n')
    (results / "pytest.xml").write_text(
        '<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest">'
        '<testcase classname="tests.python.test_a" name="test_one"/>'
        '<testcase classname="tests.python.test_a" name="test_two"><skipped type="pytest.skip" '
        'message="needs root, crontab and useradd for a throw-away user"/></testcase>'
        '<testcase classname="tests.python.test_a" name="test_three"><failure message="boom"/></testcase>'
        '</testsuite></testsuites>')
    (results / "stubtest.log").write_text("error: gax_runtime.f is inconsistent\nFound 1 error (checked 1 module)\n")
    (results / "stubtest.status").write_text("1\n")
    (results / "package.status").write_text("0\n")
    (results / "fuzz.log").write_text("fuzz smoke: fuzz_a for 3s\nfuzz smoke: fuzz_b for 3s\n"
                                      "fuzz smoke: fuzz_b FAILED (crash input: /tmp/x.crash-*)\n")
    (results / "fuzz.status").write_text(f"{fuzz_status}\n")


def test_the_test_commands_counts_name_every_failure_and_the_reason_of_every_skip(tmp_path):
    results = tmp_path / "test-results"
    write_results(results, fuzz_status=1)
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "test_summary.py"), str(results)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "== test command results",
        "ctest: 3 suites: 2 passed, 1 failed, 0 skipped; their GoogleTest tests: 1 passed, 1 failed, 1 skipped",
        "  failed suite: gax_x.Bad",
        "  failed test: gax_secrets.Keychain.Broke",
        "  skipped: gax_secrets.Keychain.Real: keychain_test.cpp:70 no Secret Service on the private bus",
        "pytest: 1 passed, 1 failed, 1 skipped",
        "  failed: tests.python.test_a.test_three",
        "  skipped: tests.python.test_a.test_two: needs root, crontab and useradd for a throw-away user",
        "stubtest: 1 module checked: FAILED (exit 1), 1 error(s), 0 skipped",
        "pip install into a fresh venv: passed",
        "fuzz smoke: 2 harnesses: 1 passed, 1 failed, 0 skipped",
        "  failed: fuzz_b",
    ]


def test_a_runner_that_left_nothing_is_reported_as_not_run(tmp_path):
    results = tmp_path / "test-results"
    results.mkdir()
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "test_summary.py"), str(results)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[1:] == ["ctest: not run", "pytest: not run", "stubtest: not run",
                                           "pip install: not run", "fuzz smoke: not run"]


def test_the_projects_own_files_are_held_to_their_warnings_and_third_party_files_are_not():
    # The build the tests run (scripts/test.sh exports it): what its files were compiled with.
    build = Path(os.environ.get("GAX_BUILD_DIR", ROOT / "build"))
    db = build / "compile_commands.json"
    if not db.exists():
        pytest.skip(f"no compile database in {build}: the build is not configured")
    own, third_party = [], []
    for entry in json.loads(db.read_text()):
        args = entry.get("command", "").split()
        (third_party if "/node_modules/" in entry["file"] else own).append((entry["file"], args))
    assert own and third_party
    lax = [f for f, args in own if "-Werror" not in args or "-Wall" not in args]
    assert not lax, f"compiled without -Wall -Werror: {lax[:5]}"
    held = [f for f, args in third_party if "-w" not in args or "-Werror" in args]
    assert not held, f"third-party files held to the project's warnings: {held[:5]}"


@pytest.mark.parametrize("runner", ["ctests", "pytest ctest", "gtest"])
def test_repeat_tests_refuses_a_runner_it_does_not_know(ctest_build, runner):
    bin_dir, build = ctest_build
    out = run_repeat(bin_dir, build, 1, GAX_REPEAT_RUNNER=runner)
    assert out.returncode == 2
    assert "GAX_REPEAT_RUNNER must be ctest or pytest" in out.stderr


# The format check, in a repository of its own: it names each file clang-format would change
# (never a test fixture), fails, and --fix leaves nothing to name.
def format_repo(tmp_path):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    (repo / "src" / "gax_a" / "testdata").mkdir(parents=True)
    for script in ("check_format.sh", "format_differs.py"):
        (repo / "scripts" / script).write_bytes((ROOT / "scripts" / script).read_bytes())
        (repo / "scripts" / script).chmod(0o755)
    (repo / ".clang-format").write_bytes((ROOT / ".clang-format").read_bytes())
    (repo / "src" / "gax_a" / "good.cpp").write_text("int f() { return 1; }\n")
    # clang-format lists a replacement for this closing comment that puts back the same text.
    (repo / "src" / "gax_a" / "same.cpp").write_text("namespace a::inline b {\nint h();\n}  // namespace a::inline b\n")
    (repo / "src" / "gax_a" / "bad.hpp").write_text("int   g( ) ;\n")
    (repo / "src" / "gax_a" / "testdata" / "fixture.cc").write_text("int   kept_as_written ;\n")
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    subprocess.run(["git", "-C", str(repo), "add", "-A"], check=True)
    return repo


def test_the_format_check_names_each_file_that_differs_and_fix_formats_it(tmp_path):
    repo = format_repo(tmp_path)
    check = [str(repo / "scripts" / "check_format.sh")]
    out = subprocess.run(check, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1, out.stdout + out.stderr
    assert "  src/gax_a/bad.hpp\n" in out.stderr
    assert "good.cpp" not in out.stderr and "fixture.cc" not in out.stderr and "same.cpp" not in out.stderr
    fixed = subprocess.run(check + ["--fix"], capture_output=True, text=True, timeout=120)
    assert fixed.returncode == 0, fixed.stdout + fixed.stderr
    assert (repo / "src" / "gax_a" / "bad.hpp").read_text() == "int g();\n"
    assert (repo / "src" / "gax_a" / "testdata" / "fixture.cc").read_text() == "int   kept_as_written ;\n"
    again = subprocess.run(check, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0, again.stdout + again.stderr


# A stand-in for ctest that hangs: the round it belongs to is killed, not finished. It waits for a
# signal (the test's kill), bounded well past every wait of the test, so a test that fails before
# its kill leaves no process behind for long.
HANGING_CTEST = """#!/usr/bin/python3
import os, signal
with open(os.environ["CTEST_STARTED"] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(os.environ["CTEST_STARTED"] + ".tmp", os.environ["CTEST_STARTED"])
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
signal.sigtimedwait([signal.SIGTERM], 180)
"""


def test_repeat_tests_busy_loops_end_with_a_script_that_was_killed(tmp_path):
    bin_dir, build = stand_in_build(tmp_path, HANGING_CTEST)
    started = tmp_path / "started"
    cpu = str(sorted(os.sched_getaffinity(0))[0])
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", GAX_BUILD_DIR=str(build), GAX_REPEAT_CPUS=cpu,
               CTEST_STARTED=str(started))
    for name in ("GAX_REPEAT_LOAD_PID", "GAX_REPEAT_RUNNER", "GAX_REPEAT_FILTER"):
        env.pop(name, None)
    script = subprocess.Popen([str(ROOT / "scripts" / "repeat_tests.sh"), "1"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def loops():
        marker = f"kill -0 {script.pid} ".encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if marker in Path(f"/proc/{pid}/cmdline").read_bytes():
                    found.append(int(pid))
            except OSError:
                pass
        return found

    try:
        # The round is under way, with its loops spinning.
        assert eventually(lambda: started.exists() and len(loops()) == 2, limit=60), loops()
    finally:
        # No trap runs on SIGKILL: the loops must see their script gone by themselves.
        script.kill()
        script.wait(timeout=60)
        # The stand-in, a child of the killed script, goes too.
        if started.exists():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(started.read_text()), signal.SIGKILL)
    assert eventually(lambda: not loops(), limit=60), loops()


# ----- The sanitizer run's report summary and the child environments it needs ------------------

HEAP_USE = """=================================================================
==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x1 bp 0x2 sp 0x3
READ of size 8 at 0x6020 thread T0
    #0 0x55 in gax_log::LazyLogger::get() /src/gax_log/lazy.cpp:12
    #1 0x56 in main
SUMMARY: AddressSanitizer: heap-use-after-free /src/gax_log/lazy.cpp:12 in gax_log::LazyLogger::get()
==41==ABORTING
"""
UB_TWO = """/src/a.cpp:3:5: runtime error: load of misaligned address
    #0 0x1 in f /src/a.cpp:3
SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior /src/a.cpp:3:5 in
/src/b.cpp:9:1: runtime error: signed integer overflow
"""


@pytest.mark.parametrize("files, runner_log, expected", [
    ({}, "", ["0 report(s)"]),
    ({"asan.41": HEAP_USE}, "",
     ["asan.41: SUMMARY: AddressSanitizer: heap-use-after-free /src/gax_log/lazy.cpp:12 in "
      "gax_log::LazyLogger::get()", "1 report(s)"]),
    # The process ended three lines into the report: it counts, with its kind and what it said of where.
    ({"asan.7": HEAP_USE[:HEAP_USE.index("    #0")]}, "",
     ["asan.7: AddressSanitizer: heap-use-after-free (cut short: the process ended while the report was "
      "written; READ of size 8 at 0x6020 thread T0)", "1 report(s)"]),
    ({"asan.8": "=====\n==8==ERROR: AddressSanitizer: SEGV on unknown address\n"}, "",
     ["asan.8: AddressSanitizer: SEGV (cut short: the process ended while the report was written; "
      "nothing says where)", "1 report(s)"]),
    # A report cut short by the next one's start, in a file of two.
    ({"asan.9": "==9==ERROR: AddressSanitizer: stack-buffer-underflow on address 0x1\n" + HEAP_USE}, "",
     ["asan.9: AddressSanitizer: stack-buffer-underflow (cut short: the process ended while the report was "
      "written; nothing says where)",
      "asan.9: SUMMARY: AddressSanitizer: heap-use-after-free /src/gax_log/lazy.cpp:12 in "
      "gax_log::LazyLogger::get()", "2 report(s)"]),
    # Undefined behaviour: the message names it, with or without its summary line.
    ({"ubsan.3": UB_TWO}, "",
     ["ubsan.3: /src/a.cpp:3:5: runtime error: load of misaligned address",
      "ubsan.3: /src/b.cpp:9:1: runtime error: signed integer overflow", "2 report(s)"]),
    ({"asan.5": "==5==AddressSanitizer CHECK failed: asan_thread.cpp:369 \"((ptr[0] == kMagic)) != (0)\"\n"}, "",
     ["asan.5: ==5==AddressSanitizer CHECK failed: asan_thread.cpp:369 \"((ptr[0] == kMagic)) != (0)\"",
      "1 report(s)"]),
    ({"asan.6": "=====\n==6==WARNING: ASan is ignoring requested __asan_handle_no_return\n"}, "",
     ["asan.6: ==6==WARNING: ASan is ignoring requested __asan_handle_no_return", "1 report(s)"]),
    # Messages on a process's error output, each distinct one once.
    ({}, "12: /src/c.cpp:1:1: runtime error: shift exponent 64\nok\n12: /src/c.cpp:1:1: runtime error: shift exponent 64\n",
     ["      2 12: /src/c.cpp:1:1: runtime error: shift exponent 64", "1 report(s)"]),
])
def test_the_sanitizer_summary_counts_each_report_with_its_kind(tmp_path, files, runner_log, expected):
    logs = tmp_path / "logs"
    logs.mkdir()
    for name, text in files.items():
        (logs / name).write_text(text)
    runner = tmp_path / "ctest.log"
    runner.write_text(runner_log)
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "sanitizer_summary.py"), str(logs), str(runner)],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == expected, out.stderr
    assert out.returncode == (0 if expected == ["0 report(s)"] else 1)


ASAN = "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so.8.0.0"
CXX = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30"


def test_a_sanitized_runs_variables_reach_interpreters_and_not_the_programs_around_them(monkeypatch):
    import sanitizer_env as s
    monkeypatch.setenv("LD_PRELOAD", f"{ASAN}:{CXX} /opt/libmine.so")
    monkeypatch.setenv("ASAN_OPTIONS", "log_path=/l/asan")
    monkeypatch.setenv("UBSAN_OPTIONS", "log_path=/l/ubsan")
    monkeypatch.delenv("LSAN_OPTIONS", raising=False)
    assert s.for_interpreter({"PATH": "/bin", "LD_PRELOAD": "/opt/x.so", "UBSAN_OPTIONS": "mine"}) == {
        "PATH": "/bin", "LD_PRELOAD": f"{ASAN}:{CXX}:/opt/x.so", "ASAN_OPTIONS": "log_path=/l/asan",
        "UBSAN_OPTIONS": "mine"}
    assert s.without_sanitizer(dict(os.environ, PATH="/bin"))["LD_PRELOAD"] == "/opt/libmine.so"
    assert not {"ASAN_OPTIONS", "UBSAN_OPTIONS"} & set(s.without_sanitizer(dict(os.environ)))
    assert s.interpreter_inside(["python3", "-c", "1"]) == [
        "env", f"LD_PRELOAD={ASAN}:{CXX}:/opt/libmine.so", "ASAN_OPTIONS=log_path=/l/asan",
        "UBSAN_OPTIONS=log_path=/l/ubsan", "python3", "-c", "1"]


@pytest.mark.parametrize("preload", [None, "", "/opt/libmine.so"])
def test_outside_a_sanitized_run_the_child_environments_are_left_as_they_are(monkeypatch, preload):
    import sanitizer_env as s
    if preload is None:
        monkeypatch.delenv("LD_PRELOAD", raising=False)
    else:
        monkeypatch.setenv("LD_PRELOAD", preload)
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=0")  # a developer's own setting
    env = {"PATH": "/bin", "ASAN_OPTIONS": "x=1"}
    assert s.sanitizer_env() == {}
    assert s.for_interpreter(env) == env
    assert s.without_sanitizer(env) == env
    assert s.interpreter_inside(["python3"]) == ["python3"]
