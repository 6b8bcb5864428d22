#!/usr/bin/python3
"""What a Graph call's token costs when it is kept in the keychain: GaxRuntime's mail_messages (one
request) and mail_mailboxes (a walk of 1 + CHILDREN pages) against a loopback Graph stand-in, with
GAX_MSGRAPH_TOKEN in the environment and then only in the keychain, beside one get of Python's
secretstorage over one kept connection, all in one private session bus with an unlocked
gnome-keyring. A call reads its token once however many pages it walks, so the keychain's share
(keychain minus environment) of the walk should be about that of the single request, and about one
keychain get.

Each build given (the folder holding its gax_runtime module; default build/python) is measured in
a child of its own on the same bus, one after another, so a tree before a change and after it
compare in one run.

Usage: bench/personal_token_reads.py [rounds] [build/python ...]
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The tests' private-bus helpers: the keyring session they start is the one measured here.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from session_bus import UNLOCKED_KEYRING_SESSION  # noqa: E402

CHILDREN = 7


def folder(i, parent, children):
    return {"id": "%s-%d" % (parent, i), "displayName": "F %s %d" % (parent, i), "childFolderCount": children,
            "unreadItemCount": 0, "totalItemCount": 1}


def serve():
    top = [folder(i, "top", 1) for i in range(CHILDREN)]
    routes = {"/v1.0/me/mailFolders?$top=200": {"value": top},
              "/v1.0/me/mailFolders/inbox/messages": {"value": []}}
    for f in top:
        routes["/v1.0/me/mailFolders/%s/childFolders?$top=200" % f["id"]] = {"value": [folder(0, f["id"], 0)]}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # the head and the body are two writes

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = routes.get(self.path) or routes.get(self.path.split("?")[0])
            data = json.dumps(body if body is not None else {}).encode()
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def median_ms(fn, rounds):
    fn()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def measure(rounds):
    """In a child: one build's costs on the bus it was given, as JSON on stdout."""
    import gax_runtime

    server = serve()
    os.environ["GAX_MSGRAPH_ENDPOINT"] = "http://127.0.0.1:%d/v1.0" % server.server_address[1]
    rt = gax_runtime.GaxRuntime()
    rt.secret_put("GAX_MSGRAPH_TOKEN", "bench-token")
    one = lambda: json.loads(rt.mail_messages("{}"))["available"] or sys.exit("mail_messages failed")
    walk = lambda: len(json.loads(rt.mail_mailboxes())["mailboxes"]) == 2 * CHILDREN or sys.exit("walk failed")
    out = {}
    os.environ["GAX_MSGRAPH_TOKEN"] = "bench-token"
    out["one_env"], out["walk_env"] = median_ms(one, rounds), median_ms(walk, rounds)
    del os.environ["GAX_MSGRAPH_TOKEN"]
    out["one_keychain"], out["walk_keychain"] = median_ms(one, rounds), median_ms(walk, rounds)
    out["secret_get"] = median_ms(lambda: rt.secret_get("GAX_MSGRAPH_TOKEN"), rounds)
    server.shutdown()
    print(json.dumps(out))


def secretstorage_get_ms(rounds):
    import secretstorage

    conn = secretstorage.dbus_init()
    collection = secretstorage.get_default_collection(conn)
    collection.create_item("bench", {"service": "bench-ss", "username": "k"}, b"v", replace=True)

    def get():
        item = next(collection.search_items({"service": "bench-ss", "username": "k"}))
        return item.get_secret()

    ms = median_ms(get, rounds)
    conn.close()
    return ms


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    builds = sys.argv[2:] or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python")]
    if not os.environ.get("GAX_BENCH_ON_PRIVATE_BUS"):
        missing = [p for p in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send") if not shutil.which(p)]
        if missing:
            sys.exit("needs " + ", ".join(missing))
        env = dict(os.environ, GAX_BENCH_ON_PRIVATE_BUS="1")
        cmd = ["dbus-run-session", "--", "sh", "-c", UNLOCKED_KEYRING_SESSION, "sh", sys.executable,
               os.path.abspath(__file__), str(rounds)] + [os.path.abspath(b) for b in builds]
        sys.exit(subprocess.call(cmd, env=env))
    if rounds < 0:
        return measure(-rounds)
    ss = secretstorage_get_ms(rounds)
    print("secretstorage get over one kept connection: %.2f ms" % ss)
    print("%-40s %9s %9s %9s %9s %9s %11s" % ("build", "one env", "one kc", "walk env", "walk kc", "get",
                                              "walk kc-env"))
    for b in builds:
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, PYTHONPATH=b, GAX_HOME=os.path.join(home, "gax"), HOME=home)
            for k in ("GAX_MSGRAPH_TOKEN", "GAX_MSGRAPH_CLIENT_ID"):
                env.pop(k, None)
            got = subprocess.run([sys.executable, os.path.abspath(__file__), str(-rounds)], env=env,
                                 capture_output=True, text=True)
            if got.returncode != 0:
                sys.exit("%s: exit %d: %s" % (b, got.returncode, got.stderr[-2000:]))
            r = json.loads(got.stdout.strip().splitlines()[-1])
        print("%-40s %9.2f %9.2f %9.2f %9.2f %9.2f %11.2f" % (
            b[-40:], r["one_env"], r["one_keychain"], r["walk_env"], r["walk_keychain"], r["secret_get"],
            r["walk_keychain"] - r["walk_env"]))
        print("  keychain's share: one request %.2f ms (%.1fx a secretstorage get), a walk of %d pages %.2f ms "
              "(%.1fx)" % (r["one_keychain"] - r["one_env"], (r["one_keychain"] - r["one_env"]) / ss, CHILDREN + 1,
                           r["walk_keychain"] - r["walk_env"], (r["walk_keychain"] - r["walk_env"]) / ss))


if __name__ == "__main__":
    main()
