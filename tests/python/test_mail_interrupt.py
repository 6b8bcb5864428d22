"""Ctrl-C in a mail entry whose Graph server has gone quiet: a child interpreter calls
mail_messages against a loopback server that takes the request and then says nothing more (before
the reply, or in the middle of its body). SIGINT raises KeyboardInterrupt in the child, and the
transfer itself ends with it: the server sees the connection closed while the child still runs."""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

CHILD = textwrap.dedent("""
    import json, sys, time, gax_runtime
    rt = gax_runtime.GaxRuntime()
    print("ready", flush=True)
    try:
        rt.mail_messages('{"limit":1}')
        print(json.dumps({"outcome": "returned"}), flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"outcome": "interrupted", "at": time.monotonic()}), flush=True)
    sys.stdin.readline()  # alive until the parent has looked at the server
""")


class QuietServer:
    """Takes one connection on 127.0.0.1, reads the request's head, sends `reply` (possibly nothing)
    and then nothing more; `closed` is set once the client has closed the connection."""

    def __init__(self, reply=b""):
        self.reply = reply
        self.arrived = threading.Event()
        self.closed = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(65536)
                if not data:
                    return
                head += data
            conn.sendall(self.reply)
            self.arrived.set()
            try:
                while conn.recv(65536):
                    pass
                self.closed.set()
            except OSError:
                pass

    def stop(self):
        self.listener.close()
        self.thread.join(35)


REPLIES = {
    "no reply at all": b"",
    "a body that stops half-way": (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                                   b'{"value": ['),
}


@pytest.mark.parametrize("reply", list(REPLIES))
def test_ctrl_c_ends_mail_messages_waiting_on_a_quiet_server(tmp_path, reply):
    server = QuietServer(REPLIES[reply])
    env = {k: v for k, v in os.environ.items() if not k.startswith("GAX_MSGRAPH_")}
    env.update(HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path), GAX_MSGRAPH_TOKEN="tok",
               GAX_MSGRAPH_ENDPOINT=server.url + "/v1.0")
    env.pop("XDG_CONFIG_HOME", None)
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        assert server.arrived.wait(30), "the request never reached the server"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        report = json.loads(line) if line else {}
        assert report.get("outcome") == "interrupted", report
        # A sanity bound only: bench/mail_interrupt_latency.py measures how prompt it is.
        assert report["at"] - sent < 5, report
        # The transfer stopped, not just the wait for it: the connection is closed while the
        # child lives on.
        assert server.closed.wait(10), "the connection stayed open after the interrupt"
        out, err = child.communicate("\n", timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        server.stop()
    assert child.returncode == 0, err
