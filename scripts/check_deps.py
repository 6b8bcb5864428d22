#!/usr/bin/env python3
"""Checks that every component's declared dependencies match what its files include.

A component is a folder src/<name>/ whose CMakeLists.txt declares
gax_component(DEPS ... PRIVATE_DEPS ... TEST_DEPS ...). For each one:

- every other component or library its sources and headers include is declared in
  DEPS or PRIVATE_DEPS (directly: reaching it through another component does not count);
- what its headers include is in DEPS (public), and a DEPS entry that no header
  includes is PRIVATE_DEPS instead;
- every declared dependency is included by some file (else it is removed);
- what its tests include is the component itself, one of its dependencies or a TEST_DEPS
  entry, and every TEST_DEPS entry is included by some test.

Libraries are known by include prefix (table below); header-only libraries without a
target and the system's own headers are not checked. Exit status 1 lists every mismatch.
"""
import os
import re
import sys


# Include prefix -> the CMake target that provides it. The first match wins.
EXTERNAL = [
    ("boost/json", "Boost::json"),
    ("boost/url", "Boost::url"),
    ("boost/", "Boost::headers"),
    ("spdlog/", "spdlog::spdlog"),
    ("fmt/", "spdlog::spdlog"),
    ("openssl/ssl.h", "OpenSSL::SSL"),
    ("openssl/", "OpenSSL::Crypto"),
    ("re2/", "PkgConfig::RE2"),
    ("unicode/", "PkgConfig::ICU"),
    ("curl/", "CURL::libcurl"),
    ("gumbo.h", "PkgConfig::GUMBO"),
    ("simdjson.h", "simdjson::simdjson"),
    ("soxr.h", "PkgConfig::SOXR"),
    ("libsecret/", "PkgConfig::LIBSECRET"),
    ("whisper.h", "gax_whisper_cpp"),
    ("ggml", "gax_ggml"),
]
# Targets with nothing to include (or not worth tracing): never reported as unused.
UNTRACKED = {"Threads::Threads"}
# Components that are not declared with gax_component (the Python module).
SKIP = {"gax_runtime"}
# Folders outside src/ whose files may use components but never their internal/ headers.
OUTSIDE = ["bench", "fuzz", "examples", "tests"]
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
DECL = re.compile(r"gax_component\s*\((.*?)\)", re.S)


def parse_decl(text):
    m = DECL.search(re.sub(r"#[^\n]*", "", text))
    if not m:
        return None
    groups = {"DEPS": [], "PRIVATE_DEPS": [], "TEST_DEPS": [], "UNITY_SKIP": []}
    current = None
    for word in m.group(1).split():
        if word in groups:
            current = word
        elif word == "NO_UNITY":
            current = None
        elif current:
            groups[current].append(word)
    return groups


def target_of(kind, path, components):
    if kind == '"':
        first = path.split("/", 1)[0]
        return first if first in components else None
    for prefix, target in EXTERNAL:
        if path.startswith(prefix):
            return target
    return None


def internal_includes(root, src, known):
    """Every include of another component's internal/ header, by the file that includes it."""
    problems = []
    roots = [os.path.join(src, n) for n in sorted(os.listdir(src))]
    roots += [os.path.join(root, d) for d in OUTSIDE]
    for top in roots:
        if not os.path.isdir(top):
            continue
        rel_top = os.path.relpath(top, root).split(os.sep)
        owner = rel_top[1] if rel_top[0] == "src" else None
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                for kind, inc in INCLUDE.findall(open(path, encoding="utf-8").read()):
                    parts = inc.split("/")
                    if kind == '"' and parts[0] in known and parts[0] != owner and "internal" in parts[1:-1]:
                        problems.append(f"{rel} includes {inc}, a private header of {parts[0]} "
                                        f"(only {parts[0]}'s own files may include its internal/ headers)")
    return problems


def main(argv):
    # The tree to check: the repository this script sits in, or the folder given.
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src")
    components = {}
    for name in sorted(os.listdir(src)):
        cmake = os.path.join(src, name, "CMakeLists.txt")
        if name in SKIP or not os.path.isfile(cmake):
            continue
        decl = parse_decl(open(cmake, encoding="utf-8").read())
        if decl is not None:
            components[name] = decl
    known = set(components) | SKIP

    problems = internal_includes(root, src, known)
    for name, decl in components.items():
        used_lib, used_hdr, used_test = {}, set(), {}
        for dirpath, _, files in os.walk(os.path.join(src, name)):
            for f in files:
                if not f.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                is_test = f.endswith(("_test.cpp", "_fuzz.cpp")) or f in ("test_util.hpp", "test_support.hpp")
                for kind, inc in INCLUDE.findall(open(path, encoding="utf-8").read()):
                    t = target_of(kind, inc, known)
                    if t is None or t == name:
                        continue
                    if is_test:
                        used_test.setdefault(t, rel)
                    else:
                        used_lib.setdefault(t, rel)
                        if f.endswith(".hpp"):
                            used_hdr.add(t)
        public, private, test = set(decl["DEPS"]), set(decl["PRIVATE_DEPS"]), set(decl["TEST_DEPS"])
        declared = public | private
        where = f"src/{name}/CMakeLists.txt"
        for t, rel in sorted(used_lib.items()):
            if t not in declared:
                problems.append(f"{where}: {rel} includes {t}, which is not declared (add it to "
                                f"{'DEPS' if t in used_hdr else 'PRIVATE_DEPS'})")
        for t in sorted(used_hdr & private):
            problems.append(f"{where}: {t} is in PRIVATE_DEPS but a header includes it (move it to DEPS)")
        for t in sorted(public - used_hdr):
            if t in used_lib:
                problems.append(f"{where}: {t} is in DEPS but no header includes it (move it to PRIVATE_DEPS)")
        for t in sorted(declared - set(used_lib) - UNTRACKED):
            problems.append(f"{where}: {t} is declared but nothing in the component includes it (remove it)")
        for t, rel in sorted(used_test.items()):
            if t not in declared and t not in test:
                problems.append(f"{where}: {rel} includes {t}, which is not declared (add it to TEST_DEPS)")
        for t in sorted(test - set(used_test) - UNTRACKED):
            problems.append(f"{where}: {t} is in TEST_DEPS but no test includes it (remove it)")
        for t in sorted(test & declared):
            problems.append(f"{where}: {t} is in TEST_DEPS and also a dependency of the library (drop it from TEST_DEPS)")

    if problems:
        print("check_deps: the includes do not match the declared dependencies or the private headers:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"check_deps: {len(components)} components, dependencies match their includes, internal/ headers stay private")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
