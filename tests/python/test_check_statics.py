"""The check that every built program of ours builds its function-local statics under the fork
layer's guard, run on small source trees and build folders made here."""
import os
import shutil
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_statics.py")
WRAP = '"LINKER:--wrap=__cxa_guard_acquire,--wrap=__cxa_guard_release,--wrap=__cxa_guard_abort"'

# A program with code of ours and a function-local static built at run time.
PROGRAM = """
#include <string>
namespace gax_x { const std::string& name(int n) { static const std::string s(n, 'x'); return s; } }
int main(int argc, char**) { return static_cast<int>(gax_x::name(argc).size()) - argc; }
"""
# The fork layer's wrapper, as gax_base defines it (forwarding only: the check looks at the link).
WRAPPER = """
extern "C" {
int __real___cxa_guard_acquire(long long*);
void __real___cxa_guard_release(long long*);
void __real___cxa_guard_abort(long long*);
int __wrap___cxa_guard_acquire(long long* g) { return __real___cxa_guard_acquire(g); }
void __wrap___cxa_guard_release(long long* g) { __real___cxa_guard_release(g); }
void __wrap___cxa_guard_abort(long long* g) { __real___cxa_guard_abort(g); }
}
"""
NOT_OURS = PROGRAM.replace("gax_x", "other")


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def compile_program(out, source, wrapped):
    if shutil.which("g++") is None:
        pytest.skip("no g++ on PATH: the test programs cannot be compiled")
    out.parent.mkdir(parents=True, exist_ok=True)
    src = out.parent / (out.name + ".cpp")
    src.write_text(source + (WRAPPER if wrapped else ""))
    flags = ["-Wl,--wrap=__cxa_guard_acquire,--wrap=__cxa_guard_release,--wrap=__cxa_guard_abort"] if wrapped else []
    subprocess.run(["g++", "-O1", "-o", str(out), str(src)] + flags, check=True)
    src.unlink()


def source_tree(root, cmake=f"gax_component()\ntarget_link_options(gax_base INTERFACE\n  {WRAP})\n", extra=None):
    write(root / "src" / "gax_base" / "CMakeLists.txt", cmake)
    for rel, text in (extra or {}).items():
        write(root / rel, text)
    return root


def run(build, source):
    return subprocess.run([sys.executable, SCRIPT, str(build), str(source)], capture_output=True, text=True)


def test_wrapped_programs_and_programs_without_our_code_pass(tmp_path):
    build = tmp_path / "build"
    compile_program(build / "src" / "gax_x" / "gax_x_test", PROGRAM, wrapped=True)
    compile_program(build / "tools" / "other", NOT_OURS, wrapped=False)
    r = run(build, source_tree(tmp_path / "tree"))
    assert r.returncode == 0, r.stderr
    assert "1 built programs" in r.stdout


@pytest.mark.parametrize("where", ["src/gax_x/gax_x_test", "python/gax_helper"])
def test_a_program_of_ours_on_the_runtimes_own_guard_is_refused(tmp_path, where):
    build = tmp_path / "build"
    compile_program(build / where, PROGRAM, wrapped=False)
    compile_program(build / "src" / "gax_y" / "gax_y_test", PROGRAM, wrapped=True)
    r = run(build, source_tree(tmp_path / "tree"))
    assert r.returncode == 1
    assert f"  {where}: builds function-local statics under the C++ runtime's own guard" in r.stderr
    assert "gax_y_test" not in r.stderr


# The keychain helper where the build puts it, and where a `pip install` from the build copies it
# (a second run of the test command finds that copy); a program of that name elsewhere is refused.
@pytest.mark.parametrize("where, allowed", [
    ("python/gax-keychain", True),
    ("setuptools/lib.linux-x86_64-cpython-311/gax-keychain", True),
    ("src/gax_secrets/gax-keychain", False),
])
def test_an_allowed_program_passes_where_it_is_built_or_copied(tmp_path, where, allowed):
    build = tmp_path / "build"
    compile_program(build / where, PROGRAM, wrapped=False)
    r = run(build, source_tree(tmp_path / "tree"))
    assert (r.returncode == 0) == allowed, r.stderr
    if not allowed:
        assert f"{where}: builds function-local statics under the C++ runtime's own guard" in r.stderr


@pytest.mark.parametrize("tree, message", [
    ({"cmake": "gax_component()\n"}, "src/gax_base/CMakeLists.txt: gax_base's users are not linked with"),
    ({"extra": {"cmake/flags.cmake": "add_compile_options(-fno-threadsafe-statics)\n"}},
     "cmake/flags.cmake:1: -fno-threadsafe-statics builds function-local statics without a guard"),
    ({"extra": {"src/gax_z/CMakeLists.txt": "gax_component()\n"
                "target_compile_options(gax_z PRIVATE -fno-threadsafe-statics)\n"}},
     "src/gax_z/CMakeLists.txt:2: -fno-threadsafe-statics"),
])
def test_sources_that_turn_the_guard_off_or_drop_the_wrap_are_refused(tmp_path, tree, message):
    r = run(tmp_path / "no-build", source_tree(tmp_path / "tree", **tree))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_the_repository_passes_its_sources():
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    r = run(os.path.join(root, "no-such-build"), root)
    assert r.returncode == 0, r.stderr
