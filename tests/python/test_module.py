import gax_runtime
import pytest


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
    assert gax_runtime.__all__[:2] == ["DaemonRpcError", "TerminalToolError"]
    assert "__version__" in gax_runtime.__all__


def test_reimport_returns_same_module():
    import importlib
    import sys

    first = sys.modules["gax_runtime"]
    again = importlib.import_module("gax_runtime")
    assert again is first


def test_no_argument_functions_refuse_arguments():
    with pytest.raises(TypeError):
        gax_runtime.protocol_version(1)
    with pytest.raises(TypeError):
        gax_runtime.client_version(x=1)
