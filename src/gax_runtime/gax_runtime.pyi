# Type stubs of the gax_runtime extension module. They list exactly what the
# module registers; scripts/test.sh checks them against the built module with
# mypy's stubtest, so a function added without its stub fails the tests.
from typing import Any

__all__ = [
    "DaemonRpcError",
    "TerminalToolError",
    "protocol_version",
    "client_version",
    "__version__",
    "set_memory_namespace",
    "get_memory_namespace",
]

__version__: str

class DaemonRpcError(Exception):
    code: int
    message: str
    data: Any

class TerminalToolError(Exception): ...

def protocol_version() -> int: ...
def client_version() -> str: ...
def set_memory_namespace(namespace: str | None = None) -> str | None: ...
def get_memory_namespace() -> str | None: ...
