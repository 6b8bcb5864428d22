"""Module initialisation and the module's own small functions."""
import inspect
import os
import subprocess
import sys

import gax_runtime
import pytest

# The registration order of every name the module will have; names of parts
# not built yet are simply absent, the rest keep this order.
FULL_ORDER_HEAD = ["DaemonRpcError", "TerminalToolError", "GaxRuntime", "ScopedInferenceRuntime", "execute", "verify",
                   "simulate", "simulate_monte_carlo", "optimize", "equivalent", "protocol_version", "client_version",
                   "__version__"]


def test_version_and_exceptions():
    assert gax_runtime.__version__ == "0.57.0-nightly.20261009"
    assert gax_runtime.client_version() == gax_runtime.__version__
    assert gax_runtime.protocol_version() == 3
    assert isinstance(gax_runtime.protocol_version(), int)
    for exc in (gax_runtime.DaemonRpcError, gax_runtime.TerminalToolError):
        assert issubclass(exc, Exception)
        assert exc.__bases__ == (Exception,)
        assert exc.__doc__ is None
        assert exc.__module__ == "gax_runtime"


def test_all_lists_every_registered_name_in_registration_order():
    names = gax_runtime.__all__
    assert isinstance(names, list)
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(gax_runtime, name), name
    present_head = [n for n in FULL_ORDER_HEAD if n in names]
    assert names[: len(present_head)] == present_head
    assert names[:2] == ["DaemonRpcError", "TerminalToolError"]
    # __version__ directly follows client_version.
    assert names[names.index("client_version") + 1] == "__version__"
    assert names.index("set_memory_namespace") + 1 == names.index("get_memory_namespace")
    # Every public callable of the module is listed.
    public = {n for n, v in vars(gax_runtime).items() if not n.startswith("_") and callable(v)}
    assert public <= set(names)


def test_functions_are_bound_to_the_module_with_text_signatures():
    expected = {
        "execute": "(proposal_json, tool_names, tool_fn)",
        "protocol_version": "()",
        "client_version": "()",
        "set_memory_namespace": "(namespace=None)",
        "get_memory_namespace": "()",
    }
    for name, sig in expected.items():
        fn = getattr(gax_runtime, name)
        assert fn.__module__ == "gax_runtime"
        assert fn.__text_signature__ == sig, name
        assert str(inspect.signature(fn)) == sig


def test_reimport_returns_same_module():
    import importlib

    first = sys.modules["gax_runtime"]
    again = importlib.import_module("gax_runtime")
    assert again is first


@pytest.mark.parametrize("fn", ["protocol_version", "client_version", "get_memory_namespace"])
def test_no_argument_functions_refuse_arguments(fn):
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        getattr(gax_runtime, fn)(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        getattr(gax_runtime, fn)(x=1)


@pytest.mark.parametrize("executable", ["None", "''", "5"])
def test_import_with_odd_sys_executable(executable):
    code = f"import sys; sys.executable = {executable}; import gax_runtime; print(gax_runtime.client_version())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0.57.0-nightly.20261009"


def test_import_starts_no_thread_and_logs_nothing_to_stdout():
    code = ("import threading, os; n = len(os.listdir('/proc/self/task')); import gax_runtime; "
            "print(len(os.listdir('/proc/self/task')) - n)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"
    # A run logs nothing to the host's stdout.
    code = ("import gax_runtime, json; gax_runtime.execute(json.dumps({'id': 'p', 'actions': []}), [], None); "
            "print('only this')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "only this\n"


# The HTTP client and the keychain client, with the forty-odd libraries under them, are loaded when
# first used, not by the import, nor by a run that uses neither; the module exports its init alone.
def test_import_and_a_plain_run_load_neither_the_http_nor_the_keychain_library():
    names = ['libcurl', 'libsecret', 'libgio', 'libglib', 'libgnutls', 'libkrb5', 'libicui18n']
    with open("/proc/self/maps") as f:
        if "libasan" in f.read():
            # A sanitized build's dynamic-type checks name ICU's TimeZone (the health summaries call
            # it), whose type information is in the i18n library: that build needs it at load.
            names.remove("libicui18n")
    code = ("import gax_runtime, json; gax_runtime.execute(json.dumps({'id': 'p', 'actions': []}), [], None); "
            "maps = open('/proc/self/maps').read(); "
            f"print(json.dumps([n for n in {names!r} if n in maps]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
    exported = subprocess.run(["nm", "-D", "--defined-only", gax_runtime.__file__], capture_output=True, text=True,
                              timeout=60)
    if exported.returncode == 0:
        assert [line.split()[-1] for line in exported.stdout.splitlines()] == ["PyInit_gax_runtime"]


def _tls_segment_size(path):
    """The size in memory of an ELF64 file's thread-local segment (PT_TLS), 0 when it has none."""
    import struct
    with open(path, "rb") as f:
        head = f.read(64)
        assert head[:4] == b"\x7fELF" and head[4] == 2, "not an ELF64 file"
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    for i in range(phnum):
        p_type, = struct.unpack_from("<I", table, i * phentsize)
        if p_type == 7:
            return struct.unpack_from("<Q", table, i * phentsize + 40)[0]
    return 0


# A thread gets the module's whole thread-local block (allocated and cleared) the first time it
# touches any of the module's thread-locals: the caller's thread on its first call, and every worker.
# Big buffers belong on the heap, made when first used.
def test_the_modules_thread_local_block_stays_small():
    assert _tls_segment_size(gax_runtime.__file__) < 16 * 1024


# The runtime's records on the "gax_engine::executor" target go to stderr when SPDLOG_LEVEL asks for
# them, whether by the global level or by the target's name, and only then.
@pytest.mark.parametrize("level, logged", [
    (None, False),
    ("warn", False),
    ("info", True),
    ("gax_engine::executor=info", True),
    ("gax_engine::executor=warn,info", False),
    ("gax_state=info", False),
])
def test_the_runtime_logs_what_spdlog_level_asks_for(level, logged):
    code = ("import gax_runtime, json; gax_runtime.execute(json.dumps({'id': 'p', 'actions': ["
            "{'id': 'w', 'type': 'state_write', 'parameters': {'key': 'k', 'value': 1}}]}), [], None)")
    env = {k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"}
    if level is not None:
        env["SPDLOG_LEVEL"] = level
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert ("action.process{action_id=w" in out.stderr) == logged, out.stderr
    assert ("proposal finished" in out.stderr) == logged, out.stderr
    assert out.stdout == ""


class TestMemoryNamespace:
    @pytest.fixture(autouse=True)
    def clean(self, monkeypatch):
        monkeypatch.delenv("GAX_MEMORY_NAMESPACE", raising=False)
        gax_runtime.set_memory_namespace(None)
        yield
        gax_runtime.set_memory_namespace(None)

    def test_override_set_and_cleared(self):
        assert gax_runtime.get_memory_namespace() is None
        assert gax_runtime.set_memory_namespace("team-a") == "team-a"
        assert gax_runtime.get_memory_namespace() == "team-a"
        assert gax_runtime.set_memory_namespace() is None
        assert gax_runtime.get_memory_namespace() is None
        assert gax_runtime.set_memory_namespace(namespace="b") == "b"
        assert gax_runtime.set_memory_namespace(None) is None

    def test_environment_applies_when_no_override(self, monkeypatch):
        monkeypatch.setenv("GAX_MEMORY_NAMESPACE", "from-env")
        assert gax_runtime.get_memory_namespace() == "from-env"
        assert gax_runtime.set_memory_namespace("over") == "over"
        assert gax_runtime.set_memory_namespace(None) == "from-env"


def test_a_second_interpreter_cannot_import_the_module():
    code = (
        "import _xxsubinterpreters as sub, gax_runtime\n"
        "iid = sub.create()\n"
        "try:\n"
        "    sub.run_string(iid, 'import gax_runtime')\n"
        "    print('imported')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
        "print(gax_runtime.client_version())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()[:2]
    assert "ImportError" in first and "only the main interpreter" in first, out.stdout
    assert second == "0.57.0-nightly.20261009"
