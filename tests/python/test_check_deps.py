"""The dependency check of the test command, run on small component trees."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_deps.py")


def make_tree(tmp_path, components):
    for name, (cmake, files) in components.items():
        d = tmp_path / "src" / name
        d.mkdir(parents=True)
        (d / "CMakeLists.txt").write_text(cmake + "\n")
        for f, text in files.items():
            (d / f).write_text(text)
    return tmp_path


def run(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)


GOOD = {
    "gax_a": ("gax_component(DEPS Boost::json PRIVATE_DEPS OpenSSL::Crypto)",
              {"a.hpp": "#include <boost/json/value.hpp>\n", "a.cpp": '#include "gax_a/a.hpp"\n#include <openssl/evp.h>\n'}),
    "gax_b": ("gax_component(DEPS gax_a PRIVATE_DEPS spdlog::spdlog TEST_DEPS gax_c)",
              {"b.hpp": '#include "gax_a/a.hpp"\n', "b.cpp": "#include <spdlog/spdlog.h>\n",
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
