#!/usr/bin/python3
"""What a failed Graph call costs end to end when the service's error message is long: GaxRuntime's
mail_messages against a loopback Graph stand-in answering 403 with its documented error object,
its message 200 bytes and then 60 KiB (of words, of one long named value, of marks only, of runs
each taken out, of the call's bearer echoed), the call's bearer 1.5 KB; then a short message
echoing the bearer once and three times. What an error shows of the message is cut to a few
hundred characters, so a long message should cost about what the short one does (the goal: at
most 1.5 times).

Each build given (the folder holding its gax_runtime module; default build/python) is measured in
a child of its own, one after another, so a tree before a change and after it compare in one run;
the ratio of each build's long failure to its short one is printed, and each build's short
failure against the first build's.

Usage: bench/failed_graph_call.py [rounds] [build/python ...]
"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZES = (200, 60 * 1024)
# Shaped like a JWT, as Graph's tokens are; the call's own, so every form of it is taken out.
TOKEN = "eyJ" + "A1b2C3d4" * 190


def error_body(size, message=None):
    if message is None:
        message = ("Access is denied. Check credentials and try again. " + "x" * size)[:size]
    return json.dumps({"error": {"code": "ErrorAccessDenied", "message": message,
                                 "innerError": {"request-id": "0b1f8a4e-7c1d-4c43-9f60-2a9e3c1d2b7a"}}}).encode()


def repeated(piece, size):
    return (piece * (size // len(piece) + 1))[:size]


# The kinds of long message whose shown text shrinks as it is read, each 60 KiB, beside the
# 200-byte one and the one of words; then the call's bearer echoed once and three times in an
# otherwise short message.
SENTENCE = "Access is denied. Check credentials and try again. "
KINDS = {
    "200 B": lambda: error_body(200),
    "60 KiB of words": lambda: error_body(SIZES[1]),
    "one long named value": lambda: error_body(0, "client_secret=" + repeated("Zq8rT2vX9kLm4PaB", SIZES[1])),
    "marks only": lambda: error_body(0, repeated("[redacted] Bearer [REDACTED] token=[redacted] ", SIZES[1])),
    "runs each taken out": lambda: error_body(0, repeated("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
                                                          "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c ", SIZES[1])),
    "the bearer echoed": lambda: error_body(0, repeated("Access token " + TOKEN + " is invalid. ", SIZES[1])),
    "bearer echoed once": lambda: error_body(0, SENTENCE + "The token " + TOKEN + " is not valid. " + SENTENCE),
    "bearer echoed thrice": lambda: error_body(
        0, SENTENCE + "The token " + TOKEN + ", " + TOKEN + " and " + TOKEN + " is not valid. " + SENTENCE),
}


def measure(rounds):
    """In a child: one build's median failure for each size, in ms, as JSON on stdout."""
    import gax_runtime

    bodies = {kind: make() for kind, make in KINDS.items()}
    current = {"size": "200 B"}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_GET(self):
            data = bodies[current["size"]]
            self.send_response(403)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["GAX_MSGRAPH_ENDPOINT"] = "http://127.0.0.1:%d/v1.0" % server.server_address[1]
    os.environ["GAX_MSGRAPH_TOKEN"] = TOKEN
    rt = gax_runtime.GaxRuntime()

    def failed_call():
        reply = json.loads(rt.mail_messages("{}"))
        if reply.get("available") or "ErrorAccessDenied" not in reply.get("reason", ""):
            sys.exit("the call did not fail as the stand-in answered: %s" % str(reply)[:300])
        if TOKEN[:40] in reply["reason"]:
            sys.exit("the call's token was shown")

    out = {}
    for size in bodies:
        current["size"] = size
        failed_call()
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            failed_call()
            times.append(time.perf_counter() - t0)
        out[str(size)] = statistics.median(times) * 1000
    server.shutdown()
    print(json.dumps(out))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    if rounds < 0:
        return measure(-rounds)
    builds = sys.argv[2:] or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python")]
    print("%-40s %12s %12s %10s %14s" % ("build", "200 B (ms)", "60 KiB (ms)", "60K/200B", "200 B / first"))
    first = None
    for b in builds:
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, PYTHONPATH=os.path.abspath(b), GAX_HOME=os.path.join(home, "gax"), HOME=home)
            got = subprocess.run([sys.executable, os.path.abspath(__file__), str(-rounds)], env=env,
                                 capture_output=True, text=True)
        if got.returncode != 0:
            sys.exit("%s: exit %d: %s" % (b, got.returncode, got.stderr[-2000:]))
        r = json.loads(got.stdout.strip().splitlines()[-1])
        short, long_ = r["200 B"], r["60 KiB of words"]
        first = first or short
        print("%-40s %12.3f %12.3f %10.2f %14.2f" % (b, short, long_, long_ / short, short / first))
        for kind in KINDS:
            if kind in r and kind != "200 B":
                print("    %-36s %8.3f ms, over 200 B %5.2f" % (kind, r[kind], r[kind] / short))


if __name__ == "__main__":
    main()
