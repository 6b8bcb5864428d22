"""Settings every test process shares."""
import signal

import pytest

# A shell without job control starts background commands with SIGINT ignored,
# and a Python process that inherits that never raises KeyboardInterrupt. The
# Ctrl-C tests send SIGINT to child interpreters as a terminal would; an
# installed handler (unlike an ignored signal) falls back to the default in
# every program this process starts.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def tmp_path(request, tmp_path):
    """Each test's own folder, its name with a blank: a temporary folder, a home or a clone may
    hold one, so every path a test hands a child, a bus or a script meets one here."""
    folder = tmp_path / "a b"
    folder.mkdir()
    return folder
