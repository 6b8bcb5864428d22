"""The dependency check of the test command, run on small component trees."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_deps.py")


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def make_tree(tmp_path, components, outside=None):
    for name, (cmake, files) in components.items():
        d = tmp_path / "src" / name
        write(d / "CMakeLists.txt", cmake + "\n")
        for f, text in files.items():
            write(d / f, text)
    for f, text in (outside or {}).items():
        write(tmp_path / f, text)
    return tmp_path


def run(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)


GOOD = {
    "gax_a": ("gax_component(DEPS Boost::json PRIVATE_DEPS OpenSSL::Crypto)",
              {"a.hpp": "#include <boost/json/value.hpp>\n#include \"gax_a/internal/detail.hpp\"\n",
               "a.cpp": '#include "gax_a/a.hpp"\n#include <openssl/evp.h>\n',
               "internal/detail.hpp": "#include <vector>\n",
               "sub/internal/deep.hpp": "#include <vector>\n",
               "sub/deep.cpp": '#include "gax_a/sub/internal/deep.hpp"\n',
               "a_test.cpp": '#include "gax_a/internal/detail.hpp"\n'}),
    "gax_b": ("gax_component(DEPS gax_a PRIVATE_DEPS spdlog::spdlog TEST_DEPS gax_c)",
              {"b.hpp": '#include "gax_a/a.hpp"\n', "b.cpp": "#include <spdlog/sinks/base_sink.h>\n",
               "b_test.cpp": '#include "gax_c/c.hpp"\n#include "gax_b/b.hpp"\n'}),
    "gax_c": ("# comment lines are ignored\ngax_component()", {"c.hpp": "#include <vector>\n"}),
}


def test_a_matching_tree_passes(tmp_path):
    r = run(make_tree(tmp_path, GOOD))
    assert r.returncode == 0, r.stderr
    assert "3 components" in r.stdout


@pytest.mark.parametrize(
    "change, message",
    [
        ({"gax_b": ("gax_component(PRIVATE_DEPS gax_a spdlog::spdlog TEST_DEPS gax_c)", None)},
         "gax_a is in PRIVATE_DEPS but a header includes it (move it to DEPS)"),
        ({"gax_a": ("gax_component(DEPS Boost::json OpenSSL::Crypto)", None)},
         "OpenSSL::Crypto is in DEPS but no header includes it (move it to PRIVATE_DEPS)"),
        ({"gax_b": ("gax_component(DEPS gax_a PRIVATE_DEPS spdlog::spdlog gax_c TEST_DEPS gax_c)", None)},
         "gax_c is declared but nothing in the component includes it (remove it)"),
        ({"gax_b": ("gax_component(DEPS gax_a TEST_DEPS gax_c)", None)},
         "src/gax_b/b.cpp includes spdlog::spdlog, which is not declared (add it to PRIVATE_DEPS)"),
        ({"gax_b": ("gax_component(DEPS gax_a PRIVATE_DEPS spdlog::spdlog)", None)},
         "src/gax_b/b_test.cpp includes gax_c, which is not declared (add it to TEST_DEPS)"),
        ({"gax_c": ("gax_component(TEST_DEPS gax_a)", None)},
         "gax_a is in TEST_DEPS but no test includes it (remove it)"),
    ],
)
def test_each_mismatch_is_named(tmp_path, change, message):
    tree = {k: (change.get(k, (v[0], None))[0], v[1]) for k, v in GOOD.items()}
    r = run(make_tree(tmp_path, tree))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


# A helper program beside a component's library (its <name>_main.cpp, and the other parts in a
# <name>_helper/ folder beside it) links what it uses itself: its includes are not the library's.
# A folder of that name with no such program beside it is the library's own.
@pytest.mark.parametrize("main, passes", [(True, True), (False, False)], ids=["beside-its-main", "no-main"])
def test_a_helper_programs_parts_are_not_the_librarys(tmp_path, main, passes):
    tree = {k: (v[0], dict(v[1])) for k, v in GOOD.items()}
    files = tree["gax_c"][1]
    files["tool_helper/calls.cpp"] = "#include <openssl/evp.h>\n"
    if main:
        files["tool_main.cpp"] = "#include <libsecret/secret.h>\n"
    r = run(make_tree(tmp_path, tree))
    assert (r.returncode == 0) == passes, r.stderr
    if not passes:
        assert "src/gax_c/tool_helper/calls.cpp includes OpenSSL::Crypto, which is not declared" in r.stderr


# A component's own files (its public headers, sources and tests) may include its internal/
# headers; nothing else may, wherever the internal/ folder sits inside the component.
@pytest.mark.parametrize(
    "where, path, include",
    [
        ("src", "gax_b/b.cpp", "gax_a/internal/detail.hpp"),
        ("src", "gax_b/b.hpp", "gax_a/sub/internal/deep.hpp"),
        ("src", "gax_c/c_test.cpp", "gax_a/internal/detail.hpp"),
        ("src", "gax_runtime/module.cpp", "gax_a/internal/detail.hpp"),
        ("outside", "bench/a_bench.cpp", "gax_a/internal/detail.hpp"),
        ("outside", "fuzz/a_fuzz.cpp", "gax_a/sub/internal/deep.hpp"),
    ],
)
def test_another_components_internal_header_is_refused(tmp_path, where, path, include):
    tree = {k: (v[0], dict(v[1])) for k, v in GOOD.items()}
    outside = {}
    line = f'#include "{include}"\n'
    if where == "src":
        comp, f = path.split("/", 1)
        if comp not in tree:
            tree[comp] = ("", {})
        files = tree[comp][1]
        files[f] = files.get(f, "") + line
    else:
        outside[path] = line
    r = run(make_tree(tmp_path, tree, outside))
    assert r.returncode == 1
    prefix = path if where == "outside" else f"src/{path}"
    assert (f"{prefix} includes {include}, a private header of gax_a "
            "(only gax_a's own files may include its internal/ headers)") in r.stderr, r.stderr


# Each mechanism with one home: a second copy outside it is refused, by file and line.
@pytest.mark.parametrize(
    "code, message",
    [
        ("void f() { ::rename(a, b); }", "src/gax_b/b.cpp:3: a second durable replace (::rename)"),
        ("void f() { std::filesystem::rename(a, b, ec); }", "a second durable replace (std::filesystem::rename)"),
        ("void f(int fd) { fsync(fd); }", "a second durable replace (fsync)"),
        ("void f() { if (fork() == 0) {} }", "a second child process (fork)"),
        ("void f() { posix_spawn(&p, x, nullptr, nullptr, argv, environ); }", "a second child process (posix_spawn)"),
        ("void f() { execvp(a, b); }", "a second child process (execvp)"),
        ("auto f() { return std::chrono::steady_clock::now(); }", "a second clock read (steady_clock::now)"),
        ("auto f() { return std::chrono::system_clock::now(); }", "a second clock read (system_clock::now)"),
        ("void f(timespec* t) { ::clock_gettime(CLOCK_REALTIME, t); }", "a second clock read (::clock_gettime)"),
        ("long f() { return time(nullptr); }", "a second clock read (time(nullptr))"),
        ("void f() { ::pthread_atfork(a, b, c); }", "a second fork handler (::pthread_atfork)"),
        ("#include <boost/beast/websocket.hpp>", "a second WebSocket stream"),
        ("void* f() { return curl_easy_init(); }", "a second curl handle (curl_easy_init)"),
        ("void f(N n, const char* kind) { for_each_child(n, [&](N c) { if (!found && is(c, kind)) found = c; }); }",
         "a second first child of a kind (if (!found && is(c, kind)) found ="),
        ("void f(N c, L kinds) { for (const char* k : kinds) { if (!is(c, k)) continue; take(c); } }",
         "a second first child of a kind (for (const char* k : kinds) { if (!is(c, k)) continue"),
        ("void f() { std::rename(a, b); }", "a second durable replace (std::rename)"),
        ("void f() { ::linkat(d, a, d, b, 0); }", "a second durable replace (::linkat)"),
        ("struct Fd {\n  int fd;\n  ~Fd() {\n    if (fd >= 0) ::close(fd);\n  }\n};", "src/gax_b/b.cpp:5: a second file descriptor owner"),
        ("Owner::~Owner() { ::close(fd_); }", "a second file descriptor owner"),
        ("int f() { return ::open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }", "a second named file read (::open"),
        ("int f() { return openat(d, n, O_NONBLOCK | O_RDONLY); }", "a second named file read (openat"),
        ("void f() { std::this_thread::sleep_for(d); }", "a second real-time sleep (this_thread::sleep_for)"),
        ("void f() { ::usleep(10); }", "a second real-time sleep (::usleep)"),
        ("Task<void> f() { co_await gax_async::sleep_for(d); }", "a second real-time sleep (gax_async::sleep_for)"),
        ("#include <spdlog/spdlog.h>", "a second logging header (#include <spdlog/spdlog.h>)"),
        ('void f(gax_json::Writer& w) { w.begin_object(); w.key("id"); w.string(id); w.end_object(); }',
         "a second record written key by key"),
    ],
)
def test_a_second_copy_of_a_mechanism_is_refused(tmp_path, code, message):
    tree = dict(GOOD)
    tree["gax_b"] = (GOOD["gax_b"][0], dict(GOOD["gax_b"][1], **{"b.cpp": "#include <spdlog/sinks/base_sink.h>\n\n" + code + "\n"}))
    r = run(make_tree(tmp_path, tree))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_homes_tests_comments_and_strings_are_not_second_copies(tmp_path):
    tree = dict(GOOD)
    tree["gax_b"] = (GOOD["gax_b"][0], dict(GOOD["gax_b"][1], **{
        "b.cpp": ("#include <spdlog/sinks/base_sink.h>\n"
                  "// the rename(2) and fsync() of the file environment; steady_clock::now() is the clock's\n"
                  "/* fork() */ const char* kText = \"rename( fork( time(nullptr)\";\n"
                  "const char* kRaw = R\"x(steady_clock::now())x\"; int n = 1'000; void rename_file();\n"
                  "void g() { rename_file(); files.rename(x); obj->fork(); }\n"
                  "void h(int fd) { client.sleep(1); ::close(fd); ::open(p, O_WRONLY | O_NONBLOCK); }\n"
                  "void k(const Node& n) { auto a = n.key(0); auto b = kv.key(); }\n"),
        "b_test.cpp": '#include "gax_c/c.hpp"\n#include "gax_b/b.hpp"\nvoid t() { fork(); ::rename(a, b); }\n'}))
    tree["gax_base"] = ("gax_component()", {"clock.cpp": "auto f() { return std::chrono::steady_clock::now(); }\n"
                                                          "void g() { std::this_thread::sleep_until(t); }\n",
                                             "file_env.cpp": "void f(int fd) { ::fsync(fd); }\n"})
    # The process layer (the pidfd re-wait, the sweep of leftovers) is a listed second home of the real-time sleep.
    tree["gax_process"] = ("gax_component()", {"process.cpp": "void f() { posix_spawn(&p, x, 0, 0, a, e); }\n"
                                                               "Task<void> g() { co_await gax_async::sleep_for(d); }\n",
                                               "keeper.cpp": "void k() { std::this_thread::sleep_for(d); }\n"})
    tree["gax_testing"] = ("gax_component()", {"crash_child.cpp": "void f() { fork(); }\n"})
    # A home that is one file of its component; "is this node one of the kinds" is no such walk.
    tree["gax_ast"] = ("gax_component()", {
        "languages/common.cpp": "void f(N c, L kinds) { for (const char* k : kinds) { if (is(c, k)) { found = c; } } }\n",
        "languages/c.cpp": "bool g(N n) { for (const char* k : kKinds) if (is(n, k)) return true; return false; }\n"})
    r = run(make_tree(tmp_path, tree))
    assert r.returncode == 0, r.stderr


def test_a_listed_second_home_passes_and_a_stale_entry_is_named(tmp_path):
    tree = dict(GOOD)
    tree["gax_engine"] = ("gax_component()", {"substrate/substrate.cpp": "void f() { ::rename(a, b); }\n"})
    assert run(make_tree(tmp_path, tree)).returncode == 0
    write(tmp_path / "src/gax_engine/substrate/substrate.cpp", "void f() {}\n")
    r = run(tmp_path)
    assert r.returncode == 1
    assert "SECOND_HOMES lists src/gax_engine/substrate/substrate.cpp for the durable replace" in r.stderr, r.stderr


# The small text and JSON helpers: a copy written by hand is refused, by file and line, in a
# component of its own (so the tree's other files play no part).
def helper_tree(tmp_path, code, **homes):
    tree = dict(GOOD)
    tree["gax_d"] = ("gax_component()", {"d.cpp": code + "\n"})
    for comp, files in homes.items():
        tree[comp] = ("gax_component()", files)
    return make_tree(tmp_path, tree)


@pytest.mark.parametrize(
    "code, message",
    [
        ('const char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";',
         'src/gax_d/d.cpp:1: a second base64 coder ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789)'),
        ("void f(std::string& out, unsigned v) {\n  out += kA[(v >> 18) & 63];\n}",
         "src/gax_d/d.cpp:2: a second base64 coder ([(v >> 18) & 63])"),
        ("const Json* field(const Json& v, std::string_view key) {\n"
         "  return v.is_object() ? v.as_object().if_contains(key) : nullptr;\n}",
         "src/gax_d/d.cpp:1: a second reply reader (const Json* field(const Json& v, std::string_view key) {)"),
        ("namespace {\nstd::string text_member(const boost::json::object& o, std::string_view key) {\n"
         "  const Json* v = o.if_contains(key);\n  return v && v->is_string() ? std::string(v->get_string()) : std::string();\n}\n}",
         "src/gax_d/d.cpp:2: a second reply reader (std::string text_member(const boost::json::object& o, "
         "std::string_view key) {)"),
        ("inline std::optional<std::uint64_t> count(const json::value* v, std::string_view k) { return {}; }",
         "a second reply reader (inline std::optional<std::uint64_t> count(const json::value* v, std::string_view k) {)"),
        ('std::string_view t(std::string_view s) {\n  auto b = s.find_first_not_of(" ");\n'
         '  return s.substr(b, s.find_last_not_of(" ") - b + 1);\n}',
         "src/gax_d/d.cpp:3: a second ASCII trim (.find_last_not_of)"),
        ("void f(std::string& s) { while (!s.empty() && s.back() == '/') s.pop_back(); }",
         "a second trailing-slash trim (while (!s.empty() && s.back() == '/')"),
        ("void f(std::string_view s) { while (s.ends_with('/')) s.remove_suffix(1); }",
         "a second trailing-slash trim (while (s.ends_with('/'))"),
        ("void f(std::string& k, const Bytes& bytes) {\n  for (auto b : bytes) {\n    k += hex[b >> 4];\n"
         "    k += hex[b & 15];\n  }\n}",
         "src/gax_d/d.cpp:2: a second byte-to-hex (for (auto b : bytes))"),
        ("void f(std::string& k) { for (const std::uint8_t& c : d) { k.push_back(kD[c >> 4]); k.push_back(kD[c & 0xf]); } }",
         "a second byte-to-hex (for (const std::uint8_t& c : d))"),
        ("Value f(std::string_view t, boost::system::error_code& ec) { return boost::json::parse(t, ec); }",
         "src/gax_d/d.cpp:1: a second JSON text reader (boost::json::parse)"),
        ("namespace json = boost::json;\nvoid f() { json::stream_parser p; }",
         "src/gax_d/d.cpp:2: a second JSON text reader (json::stream_parser)"),
    ],
)
def test_a_second_copy_of_a_small_helper_is_refused(tmp_path, code, message):
    r = run(helper_tree(tmp_path, code))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_named_uses_of_the_small_helpers_and_lookalikes_pass(tmp_path):
    code = ("// the alphabet ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ and while (s.back() == '/')\n"
            "/* for (auto b : bytes) { k += hex[b >> 4]; k += hex[b & 15]; } */\n"
            "std::optional<std::string> param(const Value& p, std::string_view k) { return gax_json::string_at(p, {k}); }\n"
            "std::string reply(const Json& r, std::string_view k) {\n  const auto* m = gax_json::member(r, k);\n"
            "  return m ? gax_json::write(*m) : std::string();\n}\n"
            "bool matches(const Value& v, std::string_view type) { return v.is_string() == (type == \"s\"); }\n"
            "void esc(std::string& out, std::string_view s) {\n  for (unsigned char c : s) {\n"
            "    if (c < 0x20) { out += hex[c >> 4]; out += hex[c & 15]; } else { out += c; }\n  }\n}\n"
            "std::string_view l(std::string_view s) { return s.substr(s.find_first_not_of(' ')); }\n"
            "void slash(std::string& s) { if (s.ends_with('/')) s += 'x'; }\n"
            "Value read(std::string_view t, boost::system::error_code& ec) { return gax_json::parse_in_order(t, ec); }\n"
            "auto opts = boost::json::parse_options{};")
    homes = {"gax_base": {"base64.cpp": 'const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";\n',
                          "unicode.cpp": "std::string_view t(std::string_view s) {\n"
                                         "  while (!s.empty() && s.back() == '/') s.remove_suffix(1);\n"
                                         "  return s.substr(0, s.find_last_not_of(' ') + 1);\n}\n"},
             "gax_json": {"reply.cpp": "const Value* member(const Value& v, std::string_view key) {\n"
                                       "  const auto* o = v.if_object();\n  return o ? o->if_contains(key) : nullptr;\n}\n",
                          "in_order.cpp": "Value parse_in_order(std::string_view t) { return boost::json::parse(t); }\n"}}
    r = run(helper_tree(tmp_path, code, **homes))
    assert r.returncode == 0, r.stderr


# A log call naming a known outside text refuses it unquoted, and passes it quoted (however the
# call is spread over lines, and with our own texts beside it).
@pytest.mark.parametrize(
    "code, message",
    [
        ('void f() { log->warn("refused error={}", got.error().text); }',
         "src/gax_b/b.cpp:3: a log line names .error().text as it is"),
        ('void f() {\n  log()->info("paused stage={} run_id={}",\n    gax_base::excerpt(stage->id), run_id);\n}',
         "src/gax_b/b.cpp:5: a log line names run_id as it is"),
        ('void f() { log->debug("x={}", std::string(gax_base::excerpt(a)) + r.error().display()); }',
         "a log line names .error().display() as it is"),
        ('void f() { log->error("gate={}", cp.paused_stage_id.substr(0, 10)); }',
         "a log line names paused_stage_id as it is"),
    ],
)
def test_a_log_line_naming_outside_text_unquoted_is_refused(tmp_path, code, message):
    tree = dict(GOOD)
    tree["gax_b"] = (GOOD["gax_b"][0], dict(GOOD["gax_b"][1], **{"b.cpp": "#include <spdlog/sinks/base_sink.h>\n\n" + code + "\n"}))
    r = run(make_tree(tmp_path, tree))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_log_lines_quoting_their_outside_text_pass(tmp_path):
    tree = dict(GOOD)
    tree["gax_b"] = (GOOD["gax_b"][0], dict(GOOD["gax_b"][1], **{
        "b.cpp": ("#include <spdlog/sinks/base_sink.h>\n"
                  'void f() { log->warn("refused error={} key={}", gax_base::excerpt(got.error().text), key); }\n'
                  'void g() {\n  log()->info("stage={} run={}", gax_base::excerpt(stage->id),\n'
                  '              text::escape_for_display(cp.run_id, 64));\n}\n'
                  '// log->warn("{}", run_id) in a comment, and in a string: "->warn(run_id)"\n'
                  'void h() { report(run_id); log->info("done {}", count); }\n'),
        "b_test.cpp": ('#include "gax_c/c.hpp"\n#include "gax_b/b.hpp"\n'
                       'void t() { log->warn("{}", run_id); }\n')}))
    r = run(make_tree(tmp_path, tree))
    assert r.returncode == 0, r.stderr


# The repository root holds only what ROOT_ENTRIES lists: a generated file there is refused by
# name, in a plain tree and in a clone (where what git ignores is no part of the tree).
@pytest.mark.parametrize(
    "name, message",
    [
        ("fuzz-0.log", "fuzz-0.log at the repository root is a libFuzzer log"),
        ("crash-5f3a", "crash-5f3a at the repository root is a libFuzzer artifact"),
        ("core", "core at the repository root is a core dump"),
        ("build.log", "build.log at the repository root is a log"),
        ("notes.txt", "notes.txt at the repository root is not one of ROOT_ENTRIES"),
    ],
)
def test_a_generated_or_unlisted_file_at_the_root_is_refused(tmp_path, name, message):
    tree = make_tree(tmp_path, GOOD, {name: "INFO: Seed: 1\n", "README.md": "# x\n"})
    r = run(tree)
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def git(root, *args):
    subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"})


def test_in_a_clone_only_what_git_would_keep_counts(tmp_path):
    tree = make_tree(tmp_path, GOOD, {".gitignore": "/build/\nfuzz-*.log\n", "build/x.o": "",
                                      "fuzz-1.log": "ignored\n"})
    git(tree, "init", "-q")
    git(tree, "add", ".")
    assert run(tree).returncode == 0, run(tree).stderr
    # An ignored log added by force is tracked, and so refused.
    git(tree, "add", "-f", "fuzz-1.log")
    r = run(tree)
    assert r.returncode == 1
    assert "fuzz-1.log at the repository root is a libFuzzer log" in r.stderr, r.stderr


def test_a_plain_tree_leaves_out_what_its_gitignore_names(tmp_path):
    tree = make_tree(tmp_path, GOOD, {".gitignore": "/build/\n/build-*/\n", "build/x.o": "", "build-fuzz/y": ""})
    r = run(tree)
    assert r.returncode == 0, r.stderr


# Every path the pages name exists: commands, files and folders of the tree, and a component's
# files named from src/ (gax_x/y.hpp).
def page_tree(tmp_path, readme, docs=None):
    outside = {"README.md": readme, "scripts/test.sh": "#!/bin/sh\n", "bench/b.py": ""}
    for name, text in (docs or {}).items():
        outside[f"docs/{name}"] = text
    return make_tree(tmp_path, GOOD, outside)


def test_pages_naming_what_exists_pass(tmp_path):
    readme = ("Run `scripts/test.sh`, or `GAX_JOBS=2 scripts/test.sh --x`; see `src/gax_a/a.hpp`, "
              "`gax_b/b.hpp`, src/gax_a/ and `src/<component>/`.\n\n    scripts/test.sh\n\n"
              "A URL is not a path: https://example.org/src/nowhere.\n")
    r = run(page_tree(tmp_path, readme, {"costs.md": "`bench/b.py` against `bench/`.\n"}))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize(
    "page, text, message",
    [
        ("README.md", "Run `scripts/tests.sh`.\n", "README.md:1: names scripts/tests.sh, but scripts/tests.sh does not exist"),
        ("README.md", "x\n\n    GAX_X=1 scripts/gone.sh\n", "README.md:3: names scripts/gone.sh"),
        ("docs/python.md", "See `src/gax_a/moved.hpp`.\n", "docs/python.md:1: names src/gax_a/moved.hpp"),
        ("docs/architecture.md", "Start at `gax_b/old.cpp`.\n",
         "docs/architecture.md:1: names gax_b/old.cpp, but src/gax_b/old.cpp does not exist"),
        ("docs/costs.md", "`bench/gone_bench.py`, twice as fast.\n", "docs/costs.md:1: names bench/gone_bench.py,"),
    ],
)
def test_a_page_naming_a_missing_path_is_refused(tmp_path, page, text, message):
    docs = {page[len("docs/"):]: text} if page.startswith("docs/") else {}
    readme = text if page == "README.md" else "# x\n"
    r = run(page_tree(tmp_path, readme, docs))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


# docs/architecture.md's components table says what the declarations say.
ARCH = ("| floor | component | owns | stands on |\n|---|---|---|---|\n"
        "| 0 | `gax_c` | c | — |\n| 0 | `gax_a` | a | nothing of ours |\n| 1 | `gax_b` | b | gax_a |\n")


def test_an_architecture_table_that_matches_passes(tmp_path):
    r = run(page_tree(tmp_path, "# x\n", {"architecture.md": ARCH}))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize(
    "old, new, message",
    [
        ("| 1 | `gax_b` | b | gax_a |", "| 1 | `gax_b` | b | gax_a, gax_c |",
         "docs/architecture.md:5: gax_b stands on gax_a (its CMakeLists.txt), the table says gax_a, gax_c"),
        ("| 1 | `gax_b` | b | gax_a |", "| 1 | `gax_b` | b | — |",
         "gax_b stands on gax_a (its CMakeLists.txt), the table says nothing"),
        ("| 0 | `gax_a`", "| 1 | `gax_a`", "docs/architecture.md:4: gax_a is on floor 0, the table says 1"),
        ("| 0 | `gax_c` | c | — |\n", "", "the components table has no row for gax_c"),
    ],
)
def test_an_architecture_table_out_of_step_is_refused(tmp_path, old, new, message):
    assert old in ARCH
    r = run(page_tree(tmp_path, "# x\n", {"architecture.md": ARCH.replace(old, new)}))
    assert r.returncode == 1
    assert message in r.stderr, r.stderr
