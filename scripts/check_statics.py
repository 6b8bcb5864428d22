#!/usr/bin/env python3
"""Checks that no program or module of ours builds a function-local static outside the fork layer.

A function-local static with a dynamic initialiser is built by the first thread that reaches it,
under the C++ runtime's guard (__cxa_guard_acquire); a fork while another thread is inside such a
build leaves the guard "being built" in the child for good. gax_base routes the guard of every link
of our code through its fork layer (--wrap of the __cxa_guard functions, set on gax_base's users in
src/gax_base/CMakeLists.txt), so that a fork waits for a first build under way. This refuses:

- in the sources: a build setting that turns the guard off (-fno-threadsafe-statics), and the
  wrap missing from gax_base's link options;
- in a build folder (the argument, by default build/): any ELF program or shared object under it
  that holds code of ours (a gax_ symbol) and calls the C++ runtime's guard without the fork
  layer's wrapper in it, unless it is on the allow-list below with its reason.

Exit status 1 lists every one.
"""
import concurrent.futures
import os
import re
import subprocess
import sys

# Built programs (paths relative to the build folder, as a regular expression) that may call the
# C++ runtime's guard directly, each with the reason.
ALLOWED = {
    # The keychain helper: started by exec and kept for its process, it forks nothing, so no child
    # of it can inherit a guard half taken (and it links no gax_base, to stay small). Beside the
    # module wherever it is, `pip install`'s copy in the build's setuptools/ folder included.
    r"(?:python|setuptools/lib[^/]*)/gax-keychain": "forks nothing",
    # The test program of a component that links no gax_base (so no fork layer): it forks nothing
    # and starts no thread; the component's code ships in the module, whose link has the wrap.
    r"src/gax_peers/gax_peers_test": "forks nothing, starts no thread",
}

WRAP_OPTION = "--wrap=__cxa_guard_acquire,--wrap=__cxa_guard_release,--wrap=__cxa_guard_abort"
GUARD = "__cxa_guard_acquire"
WRAPPER = "__wrap___cxa_guard_acquire"
OURS = re.compile(r"_ZN\d*(?:K)?\d*gax_|_ZN\d+gax_")
BUILD_FILES = (".cmake", ".txt", ".sh", ".py")
NO_GUARD = re.compile(r"-fno-threadsafe-statics")


def source_problems(root):
    problems = []
    cmake = os.path.join(root, "src", "gax_base", "CMakeLists.txt")
    text = open(cmake, encoding="utf-8").read() if os.path.isfile(cmake) else ""
    if WRAP_OPTION not in text:
        problems.append("src/gax_base/CMakeLists.txt: gax_base's users are not linked with "
                        f"\"LINKER:{WRAP_OPTION}\" (the fork layer's guard of first builds)")
    for top in ("CMakeLists.txt", "cmake", "src", "scripts", "setup.py", "pyproject.toml"):
        path = os.path.join(root, top)
        paths = [path] if os.path.isfile(path) else [
            os.path.join(d, f) for d, _, files in os.walk(path) for f in files
            if f.endswith(BUILD_FILES) or f == "CMakeLists.txt"]
        for p in paths:
            if os.path.abspath(p) == os.path.abspath(__file__):
                continue
            for n, line in enumerate(open(p, encoding="utf-8", errors="replace"), 1):
                if NO_GUARD.search(line) and not line.lstrip().startswith("#"):
                    problems.append(f"{os.path.relpath(p, root)}:{n}: -fno-threadsafe-statics builds function-local "
                                    f"statics without a guard")
    return problems


def is_elf_program(path):
    """An ELF executable or shared object (not an object file or archive)."""
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return False
    # e_type (little-endian, at 16): 2 an executable, 3 a shared object or position-independent one.
    return len(head) == 18 and head[:4] == b"\x7fELF" and head[16] in (2, 3) and head[17] == 0


def symbols(path):
    """(defined, undefined) symbol names of the file's symbol tables."""
    out = subprocess.run(["nm", "-a", path], capture_output=True, text=True)
    dyn = subprocess.run(["nm", "-D", path], capture_output=True, text=True)
    defined, undefined = set(), set()
    for line in (out.stdout + dyn.stdout).splitlines():
        # Versioned names (ld.bfd's "__cxa_guard_acquire@CXXABI_1.3") are the same symbol.
        parts = [p.split("@")[0] for p in line.split()]
        if len(parts) == 2 and parts[0] in ("U", "w"):
            undefined.add(parts[1])
        elif len(parts) == 3:
            defined.add(parts[2])
    return defined, undefined


def programs(build):
    for d, dirs, files in os.walk(build):
        dirs[:] = sorted(x for x in dirs if x not in ("CMakeFiles", "_deps", "Testing"))
        for f in sorted(files):
            path = os.path.join(d, f)
            if not os.path.islink(path) and is_elf_program(path):
                yield path


def build_problems(build):
    problems = []
    checked = 0
    paths = list(programs(build))
    # nm over a few hundred megabytes of test programs: side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        tables = list(pool.map(symbols, paths))
    for path, (defined, undefined) in zip(paths, tables):
        rel = os.path.relpath(path, build)
        if not any(OURS.match(s) for s in defined):
            continue  # no code of ours (a third-party tool built beside it)
        checked += 1
        if GUARD in undefined and WRAPPER not in defined:
            if any(re.fullmatch(pattern, rel) for pattern in ALLOWED):
                continue
            problems.append(f"{rel}: builds function-local statics under the C++ runtime's own guard, not the fork "
                            f"layer's (link it with gax_base, whose users get the wrap)")
    return problems, checked


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = argv[1] if len(argv) > 1 else os.path.join(root, "build")
    source_root = argv[2] if len(argv) > 2 else root
    problems = source_problems(source_root)
    checked = 0
    if os.path.isdir(build):
        more, checked = build_problems(build)
        problems += more
    if problems:
        print("check_statics: a function-local static can be left half built in a forked child:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"check_statics: {checked} built programs and modules of ours build their function-local statics under "
          f"the fork layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
