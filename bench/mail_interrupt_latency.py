#!/usr/bin/python3
"""How soon Ctrl-C ends a mail entry that waits on a silent server: gax_runtime against plain Python.

A loopback server takes each connection, reads the request's head and never answers. In each round a
child interpreter calls the call below against it; once the server holds the request, and after a
random further wait of up to a second (a user presses Ctrl-C at any moment of the wait), SIGINT is
sent to the child, which notes time.monotonic() as KeyboardInterrupt reaches it (the same clock as the
sender's). Timed per round, over ROUNDS rounds:

- ours: gax_runtime.GaxRuntime().mail_messages(...) with a Graph token and the server as endpoint:
  the entry polls for signals every 50 ms while the transfer waits on the blocking pool, and the stop
  must reach the transfer;
- peer: urllib.request.urlopen on the same server, where the signal interrupts the child's own recv
  at once: what an interpreter blocked in a socket read pays.

Printed: each side's median and worst latency from SIGINT to KeyboardInterrupt, and the ratio of our
median to the 100 ms goal and to the peer's median.

Usage: PYTHONPATH=build/python bench/mail_interrupt_latency.py [rounds]
"""
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30

CHILD = """
import json, sys, time
{setup}
print("ready", flush=True)
try:
    {call}
    print(json.dumps({{"outcome": "returned"}}), flush=True)
except KeyboardInterrupt:
    print(json.dumps({{"outcome": "interrupted", "at": time.monotonic()}}), flush=True)
"""

SIDES = {
    "ours (mail_messages)": ("import gax_runtime; rt = gax_runtime.GaxRuntime()", "rt.mail_messages('{\"limit\":1}')"),
    "peer (urllib)": ("import urllib.request, os",
                      "urllib.request.urlopen(os.environ['QUIET_URL'] + '/x', timeout=60)"),
}


class SilentServer:
    """Accepts connections on 127.0.0.1 and reads each request's head; answers nothing."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.arrived = threading.Semaphore(0)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.hold, args=(conn,), daemon=True).start()

    def hold(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(65536)
                if not data:
                    return
                head += data
            self.arrived.release()
            while conn.recv(65536):
                pass


def one_round(server, setup, call, env):
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(setup=setup, call=call)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        if child.stdout.readline().strip() != "ready":
            raise SystemExit("the child did not start: " + child.communicate(timeout=30)[1])
        if not server.arrived.acquire(timeout=30):
            raise SystemExit("the request never reached the server")
        time.sleep(random.uniform(0, 1))
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        raise SystemExit("the child failed: " + err)
    report = json.loads(out)
    if report["outcome"] != "interrupted":
        raise SystemExit("the call returned instead of being interrupted")
    return report["at"] - sent


def main():
    server = SilentServer()
    home = tempfile.mkdtemp(prefix="gax-bench-home-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("GAX_MSGRAPH_") and k != "XDG_CONFIG_HOME"}
    env.update(HOME=home, GAX_MSGRAPH_TOKEN="tok", GAX_MSGRAPH_ENDPOINT=server.url + "/v1.0", QUIET_URL=server.url,
               PYTHONPATH=os.pathsep.join(sys.path))
    medians = {}
    for name, (setup, call) in SIDES.items():
        times = [one_round(server, setup, call, env) * 1000 for _ in range(ROUNDS)]
        medians[name] = statistics.median(times)
        print(f"{name:22s} median {medians[name]:7.1f} ms   worst {max(times):7.1f} ms   ({ROUNDS} rounds)")
    ours, peer = medians["ours (mail_messages)"], medians["peer (urllib)"]
    print(f"ours / 100 ms goal: {ours / 100:.2f}   ours / peer: {ours / max(peer, 0.001):.1f}x")


if __name__ == "__main__":
    main()
