#!/usr/bin/python3
"""The keychain methods of GaxRuntime against Python's secretstorage (Debian's python3-secretstorage,
over jeepney) keeping one connection and one session to the same Secret Service, in one private
session bus with gnome-keyring's secrets component unlocked, started here.

Timed, medians of many calls taken in turn with the peer (each of ours right before the peer's):

- secret_get against the peer's search for the same item and its get_secret (target: 1.5x at most);
- secret_get of a value at the size limit (4 MiB) against the peer's get of the same item;
- secret_put (the item replaced, the name already in the index) against the peer's create_item with
  replace=True (target: 1.2x at most);
- secret_available against the peer's get (target: 1.0x at most);
- secret_list of 10 stored names against the peer's 10 gets (reading each value, as a status does);
- 50 threads calling secret_get at once: the wall time of the burst, and the most keychain helper
  processes (gax-keychain) and keepers alive at once during one (target: 2 helpers at most);
- mail_messages against a loopback Graph stand-in with the token in the keychain against the same
  call with it in GAX_MSGRAPH_TOKEN: the difference, beside the peer's get.

Each tree given (a build's python folder holding the module) is measured in a process of its own,
in the same session, against the peer measured in that same process. Printed: the medians in
milliseconds and the ratios, for each tree, with the CPU time of our calls (every thread of the
process: the calling one and the module's); with a second tree (the one before a change) also the
first tree's medians against its, in wall and in CPU time. With --rounds N the trees are measured in turn N times, the order
swapped each round (a machine that gets busier or quieter then weighs on each tree alike), each
figure is the median of the rounds' figures, and the two trees' ratio is also given round by round
(the two measured one right after the other) with the median of those ratios.

Usage: bench/keychain_compare.py [--rounds N] [calls] [python folder of the module ...]
       (default: 1 round, 30 calls, build/python of this checkout)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The tests' private-bus helpers: the keyring session they start is the one measured here.
sys.path.append(os.path.join(ROOT, "tests", "python"))
from session_bus import UNLOCKED_KEYRING_SESSION  # noqa: E402


GRAPH_MESSAGES = "/v1.0/me/mailFolders/inbox/messages"
NAMES = 10
THREADS = 50


def median_ms(samples):
    return statistics.median(samples) * 1000


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def timed_with_cpu(f):
    """The wall time of f() and the CPU time the process spent in it (all its threads)."""
    t, c = time.perf_counter(), time.process_time()
    f()
    return time.perf_counter() - t, time.process_time() - c


class Graph:
    """A loopback stand-in answering the inbox's messages with an empty page."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                data = b'{"value": []}' if self.path.split("?", 1)[0] == GRAPH_MESSAGES else b"{}"
                self.send_response(200 if data != b"{}" else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])


def helpers_and_keepers():
    """This process's keychain helpers and keepers alive now (a helper runs under a keeper, a child
    of this process)."""
    me = os.getpid()
    helpers = keepers = 0
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            if comm == "gax-keychain" and parent_of(parent_of(int(entry))) == me:
                helpers += 1
            elif comm == "gax-keeper" and parent_of(int(entry)) == me:
                keepers += 1
        except (OSError, ValueError, IndexError):
            pass
    return helpers, keepers


def worker(calls):
    """Measures the module on sys.path and the peer in this process; prints one JSON line."""
    import secretstorage
    import gax_runtime

    rt = gax_runtime.GaxRuntime()
    conn = secretstorage.dbus_init()
    collection = secretstorage.get_default_collection(conn)

    def attributes(key):
        return {"service": "gax", "username": key, "target": "default"}

    def peer_get(key):
        items = list(collection.search_items(attributes(key)))
        if len(items) != 1:
            sys.exit(f"the peer found {len(items)} items for {key}")
        return items[0].get_secret()

    def peer_put(key, value):
        collection.create_item("gax:" + key, attributes(key), value.encode(), replace=True, content_type="text/plain")

    value = "v" * 40
    rt.secret_put("BENCH_GET", value)
    if peer_get("BENCH_GET") != value.encode():
        sys.exit("the peer reads another value than the module stored")
    big = "v" * (4 << 20)
    rt.secret_put("BENCH_GET_4MIB", big)
    if peer_get("BENCH_GET_4MIB") != big.encode() or json.loads(rt.secret_get("BENCH_GET_4MIB"))["value"] != big:
        sys.exit("the 4 MiB value read is another than the one stored")
    for i in range(NAMES):
        rt.secret_put(f"BENCH_LIST_{i}", value)
    rt.secret_put("BENCH_PUT", value)
    peer_put("BENCH_PEER_PUT", value)
    # The first calls' one-time costs (the helper's start, the peer's session) are not measured.
    for _ in range(3):
        rt.secret_get("BENCH_GET")
        peer_get("BENCH_GET")

    def ours_get():
        if json.loads(rt.secret_get("BENCH_GET"))["value"] != value:
            sys.exit("secret_get read another value")

    def ours_put():
        if not json.loads(rt.secret_put("BENCH_PUT", value))["stored"]:
            sys.exit("secret_put did not store")

    def ours_available():
        if json.loads(rt.secret_available())["available"] is not True:
            sys.exit("the keychain is not available")

    def ours_list():
        listed = [s for s in json.loads(rt.secret_list())["secrets"] if s["key"].startswith("BENCH_LIST_")]
        if len(listed) != NAMES or not all(s["exists"] for s in listed):
            sys.exit(f"secret_list answered {listed}")

    def peer_list():
        for i in range(NAMES):
            peer_get(f"BENCH_LIST_{i}")

    cases = {
        "get": (ours_get, lambda: peer_get("BENCH_GET")),
        # The value was checked above: the time is the call's alone, not a 4 MiB JSON read's.
        "get4mib": (lambda: rt.secret_get("BENCH_GET_4MIB"), lambda: peer_get("BENCH_GET_4MIB")),
        "put": (ours_put, lambda: peer_put("BENCH_PEER_PUT", value)),
        "available": (ours_available, lambda: peer_get("BENCH_GET")),
        "list10": (ours_list, peer_list),
    }
    out = {}
    for name, (ours, peer) in cases.items():
        mine, mine_cpu, theirs = [], [], []
        for _ in range(calls):
            wall, cpu = timed_with_cpu(ours)
            mine.append(wall)
            mine_cpu.append(cpu)
            theirs.append(timed(peer))
        out[name] = {"ours_ms": median_ms(mine), "ours_cpu_ms": median_ms(mine_cpu), "peer_ms": median_ms(theirs)}

    # 50 threads at once, released together.
    def burst(sample):
        gate = threading.Barrier(THREADS + 1)
        failures = []

        def one():
            gate.wait()
            try:
                ours_get()
            except BaseException as e:  # noqa: B036 (reported below)
                failures.append(repr(e))

        threads = [threading.Thread(target=one) for _ in range(THREADS)]
        for t in threads:
            t.start()
        most = [0, 0]
        done = threading.Event()

        def count():
            while not done.is_set():
                h, k = helpers_and_keepers()
                most[0], most[1] = max(most[0], h), max(most[1], k)

        counter = threading.Thread(target=count) if sample else None
        t0 = time.perf_counter()
        gate.wait()
        if counter:
            counter.start()
        for t in threads:
            t.join()
        took = time.perf_counter() - t0
        done.set()
        if counter:
            counter.join()
        if failures:
            sys.exit(f"a thread of the burst failed: {failures[0]}")
        return took, most

    bursts = [burst(False)[0] for _ in range(max(3, calls // 5))]
    _, (helpers, keepers) = burst(True)
    out["threads50"] = {"ours_ms": median_ms(bursts), "peer_ms": out["get"]["peer_ms"] * THREADS,
                        "helpers": helpers, "keepers": keepers}

    # Mail with the token in the keychain, then in the environment.
    graph = Graph()
    try:
        os.environ["GAX_MSGRAPH_ENDPOINT"] = graph.url + "/v1.0"
        os.environ.pop("GAX_MSGRAPH_TOKEN", None)
        rt.secret_put("GAX_MSGRAPH_TOKEN", "bench-token")

        def mail():
            if json.loads(rt.mail_messages('{"limit":1}'))["available"] is not True:
                sys.exit("mail_messages is not available")

        mail()
        # Taken in turn, so that a drift of the machine or a warming cache falls on both alike.
        from_keychain, from_env = [], []
        for _ in range(calls):
            os.environ.pop("GAX_MSGRAPH_TOKEN", None)
            from_keychain.append(timed(mail))
            os.environ["GAX_MSGRAPH_TOKEN"] = "bench-token"
            from_env.append(timed(mail))
        out["mail"] = {"keychain_ms": median_ms(from_keychain), "env_ms": median_ms(from_env),
                       "peer_ms": out["get"]["peer_ms"]}
    finally:
        os.environ.pop("GAX_MSGRAPH_TOKEN", None)
        graph.stop()
    conn.close()
    print(json.dumps(out), flush=True)


def median_of_rounds(rounds):
    """One worker's result whose every time is the median of that time over `rounds` (the counts of
    processes alive at once: the most of any round)."""
    return {key: median_of_rounds([r[key] for r in rounds]) if isinstance(rounds[0][key], dict)
            else max(r[key] for r in rounds) if key in ("helpers", "keepers")
            else statistics.median(r[key] for r in rounds) for key in rounds[0]}


def inside(calls, rounds, trees):
    """In the private session: each tree's worker in turn (`rounds` times, the order swapped each
    round), then the report."""
    by_tree = {tree: [] for tree in trees}
    for round_ in range(rounds):
        for tree in trees if round_ % 2 == 0 else list(reversed(trees)):
            env = dict(os.environ, PYTHONPATH=tree, GAX_HOME=tempfile.mkdtemp(prefix="gax-bench-home-"))
            for name in ("GAX_MSGRAPH_TOKEN", "GAX_MSGRAPH_CLIENT_ID", "GAX_DAEMON_URL", "GAX_AGENT_ID",
                         "GAX_AGENT_TOKEN"):
                env.pop(name, None)
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", str(calls)], env=env,
                                  capture_output=True, text=True, timeout=1800)
            if done.returncode != 0:
                sys.exit(f"the worker for {tree} failed: {done.stderr[-2000:]}")
            by_tree[tree].append(json.loads(done.stdout.strip().splitlines()[-1]))
    results = [median_of_rounds(by_tree[tree]) for tree in trees]
    targets = {"get": 1.5, "put": 1.2, "available": 1.0}
    for tree, r in zip(trees, results):
        print(f"\n{tree}")
        for name in ("get", "get4mib", "put", "available", "list10", "threads50"):
            c = r[name]
            ratio = c["ours_ms"] / c["peer_ms"]
            target = f" (target <= {targets[name]:.1f}x)" if name in targets else ""
            peer = "secretstorage" if name != "threads50" else f"{THREADS} secretstorage gets one after another"
            extra = (f"; helpers at once: {c['helpers']} (target <= 2), keepers: {c['keepers']}"
                     if name == "threads50" else "")
            cpu = f" (cpu {c['ours_cpu_ms']:7.2f} ms)" if "ours_cpu_ms" in c else " " * 19
            print(f"  {name:10s} ours {c['ours_ms']:8.2f} ms{cpu}   {peer} {c['peer_ms']:8.2f} ms   "
                  f"ratio {ratio:5.2f}x{target}{extra}")
        m = r["mail"]
        extra = m["keychain_ms"] - m["env_ms"]
        print(f"  mail_messages: token in the keychain {m['keychain_ms']:.2f} ms, in GAX_MSGRAPH_TOKEN "
              f"{m['env_ms']:.2f} ms: {extra:.2f} ms more, {extra / m['peer_ms']:.2f}x a secretstorage get")
    if len(results) > 1:
        print(f"\n{trees[0]} against {trees[1]} (medians' ratio, lower is faster; wall, cpu):")
        now, before = results
        for name in ("get", "get4mib", "put", "available", "list10", "threads50"):
            cpu = (f"   cpu {now[name]['ours_cpu_ms'] / before[name]['ours_cpu_ms']:5.2f}x"
                   if "ours_cpu_ms" in now[name] else "")
            print(f"  {name:10s} {now[name]['ours_ms'] / before[name]['ours_ms']:5.2f}x{cpu}")
        print(f"  mail (keychain) {now['mail']['keychain_ms'] / before['mail']['keychain_ms']:5.2f}x")
        if rounds > 1:
            # Each round measures the two trees one right after the other: their ratio in each round,
            # and the median of those, which a machine that gets busier or quieter over the rounds
            # moves less.
            print(f"\n{trees[0]} against {trees[1]}, round by round (the median of the rounds' ratios; "
                  "the rounds' ratios):")
            pairs = list(zip(by_tree[trees[0]], by_tree[trees[1]]))
            for name in ("get", "get4mib", "put", "available", "list10", "threads50"):
                for field, label in (("ours_ms", "wall"), ("ours_cpu_ms", "cpu")):
                    if field not in pairs[0][0][name]:
                        continue
                    ratios = [a[name][field] / b[name][field] for a, b in pairs]
                    print(f"  {name:10s} {label:4s} {statistics.median(ratios):5.2f}x   "
                          + " ".join(f"{r:.2f}" for r in ratios))


def main():
    if sys.argv[1:2] == ["--worker"]:
        worker(int(sys.argv[2]))
        return
    if sys.argv[1:2] == ["--inside"]:
        inside(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
        return
    args = sys.argv[1:]
    rounds = 1
    if args[:1] == ["--rounds"]:
        rounds, args = int(args[1]), args[2:]
    calls = int(args[0]) if args else 30
    trees = [os.path.abspath(t) for t in args[1:]] or [os.path.join(ROOT, "build", "python")]
    for program in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is not installed: no private Secret Service can be started")
    try:
        import secretstorage  # noqa: F401
    except ImportError:
        sys.exit("python3-secretstorage is not installed (apt-get install python3-secretstorage)")
    work = tempfile.mkdtemp(prefix="gax-bench-keychain-")
    try:
        run = os.path.join(work, "run")
        os.mkdir(run, 0o700)
        env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=run, XDG_DATA_HOME=os.path.join(work, "data"))
        argv = ["dbus-run-session", "--", "sh", "-c", UNLOCKED_KEYRING_SESSION, "session", sys.executable,
                os.path.abspath(__file__), "--inside", str(calls), str(rounds)] + trees
        done = subprocess.run(argv, env=env, timeout=3600)
        if done.returncode == 97:
            sys.exit("gnome-keyring did not start on the private session bus")
        sys.exit(done.returncode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
