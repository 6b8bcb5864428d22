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
target and the system's own headers are not checked.

It also keeps the tree's front door true: the repository root holds only what ROOT_ENTRIES
lists (no generated file such as a libFuzzer log), every path the pages (README.md, docs/*.md)
name exists, and docs/architecture.md's table of components gives each component's floor and the
components it stands on as their CMakeLists.txt files declare them. Exit status 1 lists every
mismatch.
"""
import fnmatch
import glob
import os
import re
import subprocess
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

# Each mechanism: its home components, the patterns of a second copy (searched in code with
# comments and strings blanked) and what to use instead.
MECHANISMS = {
    "durable replace": (
        {"gax_base"},
        [r"(?<![\w.>:])(?:::|std::)?(?:std::filesystem::|fs::)?(?:rename|renameat2?|linkat|fsync|fdatasync)\s*\("],
        "write whole files through gax_base::FileEnv::replace (and sync through the file environment)",
    ),
    "child process": (
        {"gax_process"},
        [r"(?<![\w.>])(?:::)?(?:posix_spawnp?|fork|vfork|execv|execvp|execvpe|execve|execl|execlp|execle|fexecve"
         r"|popen|system)\s*\("],
        "start children through gax_process (its environment, groups and reaping)",
    ),
    "clock read": (
        {"gax_base"},
        [r"\b(?:system_clock|steady_clock|high_resolution_clock)::now\s*\(",
         r"(?<![\w.>])(?:::)?(?:clock_gettime|gettimeofday)\s*\(",
         r"(?<![\w.>])(?:::|std::)?time\s*\(\s*(?:nullptr|NULL|0)?\s*\)"],
        "read time from the gax_base::Clock handed down in the services value",
    ),
    # The order in which the locks are taken before a fork is decided in one place.
    "fork handler": (
        {"gax_base"},
        [r"(?<![\w.>])(?:::)?pthread_atfork\s*\("],
        "register fork handlers and fork-safe locks through gax_base/fork.hpp (on_fork, ForkSafeMutex)",
    ),
    "WebSocket stream": (
        {"gax_daemon_client"},
        [r"\bwebsocket::stream\b", r"#\s*include\s*<boost/beast/websocket"],
        "use the daemon client's WebSocket layer",
    ),
    "curl handle": (
        {"gax_http"},
        [r"\bcurl_(?:easy|multi)_init\s*\(", r"#\s*include\s*<curl/"],
        "make HTTP requests through gax_http",
    ),
    # A home may be one file: the walk over a syntax node's children for the first of some kinds.
    "first child of a kind": (
        {"src/gax_ast/languages/common.cpp"},
        [r"if\s*\(\s*!\s*\w+\s*&&\s*is\s*\(\s*\w+\s*,\s*\w+\s*\)\s*\)\s*\w+\s*=",
         r"for\s*\(\s*const\s+char\s*\*\s*\w+\s*:\s*\w+\s*\)\s*\{\s*if\s*\(\s*!?\s*is\s*\(\s*\w+\s*,\s*\w+\s*\)\s*\)"
         r"\s*(?:\{\s*\w+\s*=|continue)"],
        "find a child by kind through gax_ast's first_child_of or first_child_text (languages/common.hpp)",
    ),
}
# Places that are a justified second home of a mechanism: (file or folder under the repository,
# mechanism, why). Keep the reason beside the entry; remove an entry once its file no longer needs it.
SECOND_HOMES = [
    ("src/gax_engine/substrate/substrate.cpp", "durable replace",
     "writes the caller's own files, by rename only where writing in place would be allowed too, keeping "
     "their owner, mode and links; the file environment's replace makes the product's own files"),
    ("src/gax_async/runtime.cpp", "clock read",
     "the runtime's waiter spins about 60 microseconds of CPU time before it sleeps: a bound on a busy "
     "loop, not a time the product reasons about"),
    ("src/gax_http/client.cpp", "clock read",
     "a request's overall deadline across redirects is handed to libcurl as each hop's timeout, and libcurl's "
     "timers keep real time: the deadline is measured on the clock they use"),
    ("src/gax_runtime/binding/binding.cpp", "clock read",
     "how often a Python thread blocked in a call looks for Ctrl-C: the interpreter's own signal polling, not a "
     "time the product reasons about"),
    ("src/gax_engine/executor/run_attempts.cpp", "clock read",
     "a dispatch's deadline pairs with the runtime's timer that enforces it, which runs on the steady clock"),
    ("src/gax_sched/executor.cpp", "clock read",
     "a watched file's modification time is compared with the file system's own clock (the real one)"),
    ("src/gax_sched/crontab.cpp", "clock read",
     "the crontab edit lock's bound spans an in-process timed mutex and a file lock, both real-time waits"),
    ("src/gax_supervisor/supervision.cpp", "clock read",
     "waits for the kernel to end a stopped agent's processes: measured in real time, as the kernel runs them"),
    ("src/gax_runtime/lazy_libraries.cpp", "curl handle",
     "the lazy loader's forwarding stubs for libcurl's own entry points, which gax_http calls"),
    ("src/gax_browser", "WebSocket stream",
     "the DevTools link and the daemon link share only an id counter and a map of waiting replies: DevTools "
     "multiplexes page sessions over one loopback socket to a child we launched, routes events by session "
     "and method and carries replies up to 512 MiB; the daemon link is JSON-RPC both ways with TLS, proxies, "
     "reconnection and batched writes. What should become one is the socket below both"),
    ("src/gax_daemon_client/transport.cpp", "clock read",
     "the connect deadline spans the resolver's and the socket's Asio timers, which run on the steady clock"),
    ("src/gax_secrets/secret_index.cpp", "durable replace",
     "moves an index that does not parse aside under a new name, keeping its bytes: a rename, no file written"),
]
# Descriptor owners, reads of named files, sleeps, records and the logging header have their one home too.
MECHANISMS.update({
    "file descriptor owner": (
        {"gax_base"},
        [r"~\w+\s*\(\s*\)\s*(?:noexcept\s*)?\{(?:[^{}]|\{[^{}]*\})*?(?<![\w.>])::close\s*\("],
        "hold a descriptor in a gax_base::File (closed when it goes)",
    ),
    "named file read": (
        {"gax_base"},
        [r"(?<![\w.>])(?:::)?open(?:at)?\s*\([^;]*?\bO_RDONLY\b[^;]*?\bO_NONBLOCK\b",
         r"(?<![\w.>])(?:::)?open(?:at)?\s*\([^;]*?\bO_NONBLOCK\b[^;]*?\bO_RDONLY\b"],
        "read a file someone named through gax_base/regular_file.hpp (regular files only, under a cap)",
    ),
    "real-time sleep": (
        {"gax_base", "gax_async"},
        [r"\bthis_thread::sleep_(?:for|until)\s*\(",
         r"(?<![\w.>:])(?:::)?(?:usleep|nanosleep|clock_nanosleep)\s*\(",
         r"(?<![\w.>])::sleep\s*\(",
         r"\bgax_async::sleep_for\s*\("],
        "sleep on the gax_base::Clock handed down (Clock::sleep_for, gax_async::sleep_until), which a test sets",
    ),
    "record written key by key": (
        {"gax_json"},
        [r'\.key\s*\(\s*""\s*\)'],
        "declare the record once with GAX_JSON_RECORD (it keeps the key order and leaves absent optionals out)",
    ),
    "logging header": (
        {"gax_base"},
        [r"#\s*include\s*<spdlog/spdlog\.h>"],
        "include gax_base/log_format.hpp (or gax_base/log.hpp), which include spdlog the one way",
    ),
})
SECOND_HOMES += [
    ("src/gax_workflow/checkpoint.cpp", "named file read",
     "the checkpoint key is read through its directory's descriptor and refused unless this user alone owns "
     "it with one link and mode 0600: the checks of a secret, not of a named file"),
    ("src/gax_sched/executor.cpp", "named file read",
     "a watched file is hashed in bounded pieces as it was when the read began, never held whole"),
    ("src/gax_permissions/backend/linux.cpp", "named file read",
     "a device is opened to learn whether it may be, and closed unread"),
    ("src/gax_supervisor/pid_files.cpp", "named file read",
     "a pid file's first 4 KiB are enough for its first line: a longer file is read that far, not refused"),
    ("src/gax_supervisor/supervision.cpp", "real-time sleep",
     "polls for the kernel to end an agent's processes, and for an adopted agent (not our child) to end: "
     "both in real time, as the kernel runs them"),
    ("src/gax_process/process.cpp", "real-time sleep",
     "after a failed wait on a child's pidfd the wait is queued again a little later: a pause of the reactor, "
     "not a time the product reasons about"),
    ("src/gax_daemon_client/reply_slot.cpp", "real-time sleep",
     "the sweep that notices reply deadlines ticks on the steady clock those deadlines and the connection's "
     "Asio timers are measured on"),
    ("src/gax_external_agents/runner.cpp", "real-time sleep",
     "how often a run looks at the cancel flag another thread sets: a poll interval, not a time the product "
     "reasons about"),
    ("src/gax_multi/workspace.cpp", "real-time sleep",
     "backs off while another git process holds the repository's lock file: that process's time, like a file "
     "lock's wait"),
    ("src/gax_process/keeper.cpp", "real-time sleep",
     "the sweep of a run's leftover descendants pauses between kill rounds for the kernel to end them: "
     "the kernel's time, as the kernel runs it"),
    ("src/gax_engine/executor/internal/runtime_test_support.hpp", "real-time sleep",
     "the tests' fake tool executor hangs a call on the runtime's timer until the run cancels it"),
    ("src/gax_supervisor/records.cpp", "record written key by key",
     "a managed agent is written in two shapes (its definition's own members when its token may be shown, else "
     "with the token replaced by token_set), then its run state: no one field list gives both"),
    ("src/gax_external_agents/types.cpp", "record written key by key",
     "a detected agent's spec refuses a binary path that is not UTF-8 before anything is written, and its "
     "execution member (state, with reason and time only when unusable) is derived, not a record's fields"),
    ("src/gax_engine/executor/result_text.cpp", "record written key by key",
     "a proposal result's last preimage reuses the bytes already written for the final proposal"),
    ("src/gax_inference/quantization.cpp", "record written key by key",
     "a quantization is its bare label when the label says everything, else an object"),
    ("src/gax_memory/skill.cpp", "record written key by key",
     "a skill's scope is the string \"global\" or a one-key map naming its domain"),
    ("src/gax_inference/source.cpp", "record written key by key",
     "the proprietary auth is an internally tagged union written through each alternative's members"),
    ("src/gax_external_agents/commands.cpp", "record written key by key",
     "the MCP configuration handed to an agent is a fixed document built from one URL, not a record"),
]
# Log lines quote outside text through the same excerpt as errors. A log call (spdlog's ->warn(...)
# and its siblings) that names one of these expressions, each known to hold text from outside (a
# peer's refusal, a child's failure, ids and names read from files or given by a caller), must name
# it inside gax_base::excerpt(...) (or gax_daemon_client's escape_for_display(...)). A short list of
# known names rather than a guess at every argument, so that it never refuses a line of our own text.
LOG_CALL = re.compile(r"->\s*(?:trace|debug|info|warn|error|critical)\s*\(")
OUTSIDE_TEXT_IN_LOGS = [
    r"\.error\(\)\.text\b",         # a broker's, a process's or a file environment's failure text
    r"\.error\(\)\.display\(\)",     # an error's display, which quotes what it was given
    r"\bpaused_stage_id\b", r"\brun_id\b", r"\bstage->id\b", r"\bsink\.id\b", r"\bwf\.name\b",
    r"\bcode->message\b", r"\bstart_error\b",
]
LOG_QUOTERS = ("excerpt(", "escape_for_display(")

# Files that serve tests only, never checked for second copies.
TEST_ONLY_COMPONENTS = {"gax_testing"}
# The small text and JSON helpers have their one home too: a unity batch that finds two helpers of
# one name shares the helper, it never renames a copy. A pattern that starts with AS_WRITTEN is
# matched in the code with its comments blanked but its literals kept (the base64 alphabet is a
# string, the slash of a trailing-slash trim a character).
AS_WRITTEN = "(?#as written)"
# A JSON value or object as the components name it.
JSON_TYPE = r"(?:[\w:]*::)?(?:Value|Json|value|object)"
MECHANISMS.update({
    "base64 coder": (
        {"gax_base"},
        [AS_WRITTEN + r'"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789',
         r"\[\s*\(\s*\w+\s*>>\s*\w+\s*\)\s*&\s*(?:63|0x3[fF])\s*\]"],
        "encode and decode through gax_base/base64.hpp (base64_encode, base64url_encode and their decoders)",
    ),
    # A function of a JSON value (or object) and a key that reads the member by hand: what
    # gax_json/reply.hpp does. One whose first statement goes through gax_json is a named use of it.
    "reply reader": (
        {"gax_json"},
        [r"(?m)^[ \t]*(?:inline\s+|static\s+)*"
         r"(?:const\s+" + JSON_TYPE + r"\s*\*|(?:std::)?optional<\s*(?:std::)?(?:string|string_view|u?int(?:32|64)_t|double)\s*>"
         r"|(?:std::)?string(?:_view)?|double|(?:std::)?u?int(?:32|64)_t)"
         r"\s+\w+\s*\(\s*const\s+" + JSON_TYPE + r"\s*[&*]\s*\w+\s*,\s*(?:std::)?string_view\s+\w+\s*\)\s*\{"
         r"(?![^;{}]*\bgax_json::)"],
        "read outside replies leniently through gax_json/reply.hpp (member, at_path, string_at, whole_at, number_at)",
    ),
    # Boost.JSON's parser alone reads about one double in ten a unit in the last place off.
    "JSON text reader": (
        {"gax_json"},
        [r"(?<![\w:])(?:boost::)?json::(?:parse|parser|stream_parser|basic_parser)\b"],
        "read JSON text through gax_json (parse, or parse_in_order to keep the members' written order)",
    ),
    "ASCII trim": (
        {"gax_base"},
        [r"\.find_last_not_of\s*\("],
        "trim through gax_base::trim_ascii (a set of bytes as its parameter)",
    ),
    "trailing-slash trim": (
        {"gax_base"},
        [AS_WRITTEN + r"\bwhile\s*\([^;{]*?(?:\.back\s*\(\s*\)\s*==\s*'/'|\.ends_with\s*\(\s*'/'\s*\))"],
        "trim through gax_base::trim_trailing_slashes (what it keeps as its parameter)",
    ),
    "byte-to-hex": (
        {"gax_base"},
        [r"\bfor\s*\(\s*(?:const\s+)?(?:auto|[\w:]+)\s*&?\s*(\w+)\s*:[^;{]*\)(?=\s*\{"
         r"\s*\w+\s*(?:\+=|\.push_back\s*\()\s*\w+\s*\[\s*\1\s*>>\s*4\s*\]\s*\)?\s*;"
         r"\s*\w+\s*(?:\+=|\.push_back\s*\()\s*\w+\s*\[\s*\1\s*&\s*(?:15|0x0?[fF])\s*\]\s*\)?\s*;\s*\})"],
        "write bytes as hexadecimal through gax_base::hex_lower",
    ),
})

# What the repository root may hold. Anything else there is refused: a generated file (a log,
# a core dump, a fuzzer's artifact) belongs in a build folder, and a new top-level file is added
# here on purpose.
ROOT_ENTRIES = {
    ".ci", ".clang-format", ".git", ".gitignore", "CMakeLists.txt", "README.md", "bench", "cmake", "docs",
    "examples", "fuzz", "pyproject.toml", "scripts", "setup.py", "src", "tests", "third_party",
}
# Names of generated files, for a clearer refusal.
GENERATED = [
    ("fuzz-*.log", "a libFuzzer log (written in its working folder under -jobs or -fork)"),
    ("crash-*", "a libFuzzer artifact"), ("leak-*", "a libFuzzer artifact"), ("timeout-*", "a libFuzzer artifact"),
    ("oom-*", "a libFuzzer artifact"), ("slow-unit-*", "a libFuzzer artifact"),
    ("core", "a core dump"), ("core.*", "a core dump"), ("vgcore.*", "a core dump"),
    ("perf.data*", "a perf recording"), ("*.profraw", "coverage data"), ("*.gcda", "coverage data"),
    ("*.log", "a log"),
]
# The pages whose paths must exist, and the folders a path they name starts from.
PAGES = ["README.md", "docs/*.md"]
PAGE_PATH = re.compile(r"(?<![\w./-])((?:scripts|src|bench|tests|examples|fuzz|cmake|third_party|docs|\.ci)/[\w./+-]*"
                       r"|gax_\w+/[\w./+-]*)")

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


def helper_part(folder):
    """Whether `folder` is a <name>_helper/ folder beside a <name>_main.cpp: the parts of that
    helper program."""
    name = os.path.basename(folder)
    return name.endswith("_helper") and os.path.isfile(
        os.path.join(os.path.dirname(folder), name[: -len("_helper")] + "_main.cpp"))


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


def blank_comments_and_strings(text, keep_literals=False):
    """The code of a C++ file with comments and string and character literals blanked (lines kept);
    with keep_literals, the literals as written."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if text[i] == "R" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if raw:
            end = ")" + raw.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out.append(text[i:j] if keep_literals else '""' + "\n" * text.count("\n", i, j))
            i = j
            continue
        c = text[i]
        # A quote after a digit or letter is a digit separator (1'000), not a literal.
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = j + 1 if j < n and text[j] == c else j
            out.append(text[i:end] if keep_literals else c + c)
            i = end
            continue
        out.append(c)
        i += 1
    return "".join(out)


def is_test_file(rel):
    parts = rel.split("/")
    name = parts[-1]
    return (name.endswith(("_test.cpp", "_fuzz.cpp")) or name in ("test_support.hpp", "test_util.hpp")
            or name.startswith("testing") or "testing" in parts[2:-1] or parts[1] in TEST_ONLY_COMPONENTS)


def product_sources(root, src):
    """The source files of the components' libraries (tests left out), as (component, path, path
    relative to the root with "/" separators), in name order."""
    for comp in sorted(os.listdir(src)):
        top = os.path.join(src, comp)
        if not os.path.isdir(top):
            continue
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if not is_test_file(rel):
                    yield comp, path, rel


def second_copies(root, src):
    """Every second copy of a mechanism outside its home, and every allow-list entry left unused."""
    problems, used = [], set()
    compiled = {m: [re.compile(p) for p in pats] for m, (_, pats, _) in MECHANISMS.items()}
    for comp, path, rel in product_sources(root, src):
        raw = open(path, encoding="utf-8").read()
        code = blank_comments_and_strings(raw)
        literal_code = blank_comments_and_strings(raw, keep_literals=True)
        for mech, (homes, _, instead) in MECHANISMS.items():
            if comp in homes or rel in homes:
                continue
            for rx in compiled[mech]:
                # Includes are matched in the file as written (their name is a string).
                text = raw if rx.pattern.startswith("#") else code
                if rx.pattern.startswith(AS_WRITTEN):
                    text = literal_code
                for m in rx.finditer(text):
                    entry = next((e for e in SECOND_HOMES if e[1] == mech and
                                  (rel == e[0] or rel.startswith(e[0].rstrip("/") + "/"))), None)
                    if entry is not None:
                        used.add(entry[:2])
                        continue
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f"{rel}:{line}: a second {mech} ({m.group(0).rstrip('( ').strip()}): {instead}, "
                                    f"or list a justified second home in SECOND_HOMES")
    for path, mech, _ in SECOND_HOMES:
        # Only where its folder is part of the tree (a tree of a few components is checked too).
        folder = os.path.dirname(path) if os.path.splitext(path)[1] else path
        if (path, mech) not in used and os.path.isdir(os.path.join(root, folder)):
            problems.append(f"scripts/check_deps.py: SECOND_HOMES lists {path} for the {mech}, which it no longer "
                            f"holds (remove the entry)")
    return problems


def call_arguments(code, start):
    """The text of a call's arguments, from just after its opening parenthesis."""
    depth, i = 1, start
    while i < len(code) and depth:
        depth += {"(": 1, ")": -1}.get(code[i], 0)
        i += 1
    return code[start:i - 1]


def quoted_at(args, pos):
    """Whether the expression at `pos` sits inside a call of one of LOG_QUOTERS."""
    depth = 0
    for j in range(pos - 1, -1, -1):
        if args[j] == ")":
            depth += 1
        elif args[j] == "(":
            if depth == 0 and args[:j + 1].endswith(LOG_QUOTERS):
                return True
            depth = max(depth - 1, 0)
    return False


def unquoted_log_text(root, src):
    """Every log call that names a known outside text without quoting it through the excerpt."""
    problems = []
    patterns = [re.compile(p) for p in OUTSIDE_TEXT_IN_LOGS]
    for _, path, rel in product_sources(root, src):
        code = blank_comments_and_strings(open(path, encoding="utf-8").read())
        for call in LOG_CALL.finditer(code):
            args = call_arguments(code, call.end())
            for rx in patterns:
                for m in rx.finditer(args):
                    if not quoted_at(args, m.start()):
                        line = code.count("\n", 0, call.end() + m.start()) + 1
                        problems.append(f"{rel}:{line}: a log line names {m.group(0)} as it is: quote outside "
                                        f"text through gax_base::excerpt")
    return problems


def root_names(root):
    """The top-level names of what the tree holds: what git tracks or would add, else the folder."""
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
        if top.returncode == 0 and os.path.samefile(top.stdout.strip(), root):
            files = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                   capture_output=True, text=True, check=True).stdout
            return {f.split("/", 1)[0] for f in files.split("\0") if f}
    except (OSError, subprocess.CalledProcessError):
        pass
    # Not a clone (an unpacked tree): what the root's .gitignore ignores is left out.
    ignored = []
    gitignore = os.path.join(root, ".gitignore")
    if os.path.isfile(gitignore):
        for line in open(gitignore, encoding="utf-8"):
            line = line.strip()
            if line and not line.startswith(("#", "!")) and "/" not in line.strip("/"):
                ignored.append(line.strip("/"))
    return {n for n in os.listdir(root) if not any(fnmatch.fnmatch(n, p) for p in ignored)}


def root_entries(root):
    problems = []
    for name in sorted(root_names(root) - ROOT_ENTRIES):
        what = next((why for pattern, why in GENERATED if fnmatch.fnmatch(name, pattern)), None)
        if what:
            problems.append(f"{name} at the repository root is {what}: remove it (generated files stay in build "
                            f"folders; .gitignore keeps them out)")
        else:
            problems.append(f"{name} at the repository root is not one of ROOT_ENTRIES in scripts/check_deps.py "
                            f"(move it into a folder, or add it there if it belongs at the root)")
    return problems


def pages(root):
    found = []
    for pattern in PAGES:
        found += sorted(glob.glob(os.path.join(root, pattern)))
    return found


def page_paths(root):
    """Every path of the tree a page names (a command, a file, a folder) that does not exist."""
    problems = []
    for page in pages(root):
        rel = os.path.relpath(page, root)
        for n, line in enumerate(open(page, encoding="utf-8"), 1):
            for m in PAGE_PATH.finditer(line):
                path = m.group(1).rstrip(".,:;")
                full = os.path.join(root, "src", path) if path.startswith("gax_") else os.path.join(root, path)
                if not os.path.exists(full):
                    shown = f"src/{path}" if path.startswith("gax_") else path
                    problems.append(f"{rel}:{n}: names {path}, but {shown} does not exist")
    return problems


TABLE_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`(gax_\w+)`\s*\|[^|]*\|([^|]*)\|\s*$")


def architecture_table(root, components):
    """docs/architecture.md's components table against the declarations: one row per component,
    its floor (one above the highest it stands on) and what it stands on (DEPS and PRIVATE_DEPS)."""
    page = os.path.join(root, "docs", "architecture.md")
    if not os.path.isfile(page):
        return []
    stands_on = {name: {d for d in decl["DEPS"] + decl["PRIVATE_DEPS"] if d.startswith("gax_")}
                 for name, decl in components.items()}
    floors = {}

    def floor(name, seen=()):
        if name not in floors:
            below = [d for d in stands_on.get(name, ()) if d in stands_on and d not in seen]
            floors[name] = 1 + max(floor(d, seen + (name,)) for d in below) if below else 0
        return floors[name]

    problems, rows = [], set()
    for n, line in enumerate(open(page, encoding="utf-8"), 1):
        m = TABLE_ROW.match(line)
        if not m or m.group(2) not in components:
            continue
        name, rows = m.group(2), rows | {m.group(2)}
        named = set(re.findall(r"gax_\w+", m.group(3)))
        if named != stands_on[name]:
            problems.append(f"docs/architecture.md:{n}: {name} stands on {', '.join(sorted(stands_on[name])) or 'nothing'} "
                            f"(its CMakeLists.txt), the table says {', '.join(sorted(named)) or 'nothing'}")
        if int(m.group(1)) != floor(name):
            problems.append(f"docs/architecture.md:{n}: {name} is on floor {floor(name)}, the table says {m.group(1)}")
    for name in sorted(set(components) - rows):
        problems.append(f"docs/architecture.md: the components table has no row for {name}")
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
    problems += second_copies(root, src)
    problems += unquoted_log_text(root, src)
    problems += root_entries(root)
    problems += page_paths(root)
    problems += architecture_table(root, components)
    for name, decl in components.items():
        used_lib, used_hdr, used_test = {}, set(), {}
        for dirpath, _, files in os.walk(os.path.join(src, name)):
            for f in files:
                if not f.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                is_test = f.endswith(("_test.cpp", "_fuzz.cpp")) or f in ("test_util.hpp", "test_support.hpp")
                # A <name>_main.cpp is a helper program of its own beside the library (gax-keeper,
                # gax-keychain), and a <name>_helper/ folder beside it holds that program's other
                # parts: its add_executable links what they use, the library does not.
                if f.endswith("_main.cpp") or helper_part(dirpath):
                    continue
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
        print("check_deps: the includes do not match the declared dependencies or the private headers, a "
              "mechanism has a second copy, the root holds what it should not, or a page names what is not "
              "there:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"check_deps: {len(components)} components, dependencies match their includes, internal/ headers stay "
          f"private, each mechanism keeps its one home, the root holds no generated file, the pages name what exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
