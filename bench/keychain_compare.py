#!/usr/bin/python3
"""The keychain methods of GaxRuntime against Python's secretstorage (Debian's python3-secretstorage,
over jeepney) keeping one connection and one session to the same Secret Service, in one private
session bus with gnome-keyring's secrets component unlocked, started here.

Timed, medians of many calls taken in turn with the peer (each of ours right before the peer's):

- secret_get of a 40 B value against the peer's search for the same item and its get_secret
  (target: 1.5x at most);
- secret_put of 40 B (the item replaced, the name already in the index) against the peer's
  create_item with replace=True (target: 1.2x at most);
- secret_available against the peer's get (target: 1.0x at most);
- secret_list of 10 stored names against the peer's 10 gets (reading each value, as a status does);
- 50 threads calling secret_get at once: the wall time of the burst, and the most keychain helper
  processes (gax-keychain) and keepers alive at once during one (target: 2 helpers at most);
- secret_get and secret_put of 1 MiB and of 4 MiB values (4 MiB is the largest value the module
  takes) against the peer's get and create_item of the same sizes;
- 8 threads each calling secret_get of the 4 MiB value at once: the wall time of the burst;
- secret_get of the 40 B value again, after the big values: what a small request costs once the
  helper has read big messages;
- mail_messages against a loopback Graph stand-in with the token in the keychain against the same
  call with it in GAX_MSGRAPH_TOKEN: the difference, beside the peer's get.

For each kind but mail, also the CPU a request of the keychain helper (the sum over all its threads
of the run time in /proc/<pid>/task/<tid>/schedstat; a thread that ends in between is not counted)
and of the private bus's dbus-daemon (the same sum), taken over a batch of our calls alone (a burst
kind: over its bursts, a request being one thread's get), from an idle helper before the batch to
an idle helper after it, so that what a request does after its answer is counted. Idle: the
helper's main thread blocked reading its next request from stdin, every thread of the helper and of
the bus daemon asleep, and nothing of theirs switched in or out for 20 ms. And the idle helper's
Private_Dirty (/proc/<pid>/smaps_rollup) after the 40 B kinds, after the 1 MiB values were got and
put, and after the 4 MiB values were.

Each tree given (a build's python folder holding the module) is measured in a process of its own,
in the same session, against the peer measured in that same process; the big values' items are in
the keyring only while their kinds run (the keyring writes its whole file at each store, and a list
reads what its search finds), so that every kind and every tree meets the same keyring. Printed:
the figures for each tree (times in milliseconds, CPU in microseconds a request, memory in KiB) with
the peer's ratios; with a second tree (the one before a change) also the first tree's figures against its.
With --rounds N the trees are measured in turn N times, the order swapped each round (a machine that
gets busier or quieter then weighs on each tree alike), each figure is the median of the rounds'
figures, and the two trees' ratio of every figure is also given round by round (the two measured
one right after the other) with the median of those ratios. Last, a Markdown table of the figures
(with two trees: this tree, the one before and the median of the rounds' ratios) and the machine's
load average at the start and the end.

Usage: bench/keychain_compare.py [--rounds N] [calls] [python folder of the module ...]
       (default: 1 round, 30 calls, build/python of this checkout; the big values' kinds take a
       third of the calls, at least 5; the 50 threads' bursts are a fifth of the calls and the 8
       threads' half the big values' calls, at least 3)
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
from idle_threads import idle, thread_states  # noqa: E402
from session_bus import UNLOCKED_KEYRING_SESSION  # noqa: E402


GRAPH_MESSAGES = "/v1.0/me/mailFolders/inbox/messages"
NAMES = 10
THREADS = 50
BIG_THREADS = 8
MIB = 1 << 20
SMALL = 40
# How long a helper and the bus daemon may take to go idle after a request, and how long nothing of
# theirs may switch for them to count as idle.
IDLE_BOUND = 30.0
IDLE_QUIET = 0.02

# The kinds in the order they run; each (label, peer's label).
KINDS = {
    "get": ("get 40 B", "secretstorage"),
    "put": ("put 40 B", "secretstorage"),
    "available": ("available", "secretstorage get"),
    "list10": ("list of 10", "10 secretstorage gets"),
    "threads50": (f"{THREADS} threads, get 40 B", f"{THREADS} secretstorage gets one after another"),
    "get1m": ("get 1 MiB", "secretstorage"),
    "put1m": ("put 1 MiB", "secretstorage"),
    "get4m": ("get 4 MiB", "secretstorage"),
    "put4m": ("put 4 MiB", "secretstorage"),
    "threads8_4m": (f"{BIG_THREADS} threads, get 4 MiB", f"{BIG_THREADS} secretstorage gets one after another"),
    "get_after4m": ("get 40 B after 4 MiB", "secretstorage"),
}
TARGETS = {"get": 1.5, "put": 1.2, "available": 1.0}
# The idle helper's memory: when it is taken, and its label.
MEMORY = {"small_kib": "after 40 B values", "big1m_kib": "after 1 MiB values", "big4m_kib": "after 4 MiB values"}
# Each kind's figures: key, label, unit, digits.
KIND_FIGURES = [("ours_ms", "wall", "ms", 2), ("helper_us", "helper CPU", "µs", 0), ("bus_us", "bus CPU", "µs", 0)]


def median_ms(samples):
    return statistics.median(samples) * 1000


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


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


def comm_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def helpers_and_keepers():
    """This process's keychain helpers and keepers alive now (a helper runs under a keeper, a child
    of this process): two lists of pids."""
    me = os.getpid()
    helpers, keepers = [], []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            comm = comm_of(entry)
            if comm == "gax-keychain" and parent_of(parent_of(int(entry))) == me:
                helpers.append(int(entry))
            elif comm == "gax-keeper" and parent_of(int(entry)) == me:
                keepers.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return helpers, keepers


def cpu_ns(pid):
    """The run time so far of `pid`'s threads alive now, summed (schedstat's first field, in ns)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended in between
    return total


def settle(helper, bus):
    """Waits, bounded, until the helper is idle (its main thread blocked reading its next request,
    read(0, ...), every thread of it and of the bus daemon asleep, none switched for IDLE_QUIET)."""
    deadline = time.monotonic() + IDLE_BOUND
    while time.monotonic() < deadline:
        before = (thread_states(helper), thread_states(bus))
        ours, theirs = before
        if idle(helper, ours) and theirs is not None and all(s[0] == "S" for s in theirs.values()):
            time.sleep(IDLE_QUIET)
            if (thread_states(helper), thread_states(bus)) == before:
                return
        else:
            time.sleep(0.002)
    sys.exit(f"the keychain helper (pid {helper}) was not idle within {IDLE_BOUND:.0f} s")


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    sys.exit(f"no Private_Dirty in /proc/{pid}/smaps_rollup")


def worker(calls, bus):
    """Measures the module on sys.path and the peer in this process, `bus` being the bus daemon's
    pid; prints one JSON line."""
    import secretstorage
    import gax_runtime

    big_calls = max(5, calls // 3)
    rt = gax_runtime.GaxRuntime()
    conn = secretstorage.dbus_init()
    collection = secretstorage.get_default_collection(conn)

    def attributes(key):
        return {"service": "gax", "username": key, "target": "default"}

    def peer_item(key):
        items = list(collection.search_items(attributes(key)))
        if len(items) != 1:
            sys.exit(f"the peer found {len(items)} items for {key}")
        return items[0]

    def peer_get(key):
        return peer_item(key).get_secret()

    def peer_put(key, value):
        collection.create_item("gax:" + key, attributes(key), value.encode(), replace=True, content_type="text/plain")

    values = {"": "v" * SMALL, "1M": "m" * MIB, "4M": "w" * (4 * MIB)}
    value = values[""]

    def store(size):
        """The items of one size: ours to get and to put, the peer's to put."""
        stored = json.loads(rt.secret_put("BENCH_GET" + size, values[size]))
        if not stored.get("stored"):
            sys.exit(f"secret_put of {len(values[size])} bytes was refused: {json.dumps(stored)[:300]}")
        if peer_get("BENCH_GET" + size) != values[size].encode():
            sys.exit("the peer reads another value than the module stored")
        rt.secret_put("BENCH_PUT" + size, values[size])
        peer_put("BENCH_PEER_PUT" + size, values[size])

    store("")
    for i in range(NAMES):
        rt.secret_put(f"BENCH_LIST_{i}", value)
    # The first calls' one-time costs (the helper's start, the peer's session) are not measured.
    for _ in range(3):
        rt.secret_get("BENCH_GET")
        peer_get("BENCH_GET")
    helpers, _ = helpers_and_keepers()
    if len(helpers) != 1:
        sys.exit(f"{len(helpers)} keychain helpers after the first calls")
    helper = helpers[0]

    def ours_get(size=""):
        if json.loads(rt.secret_get("BENCH_GET" + size))["value"] != values[size]:
            sys.exit("secret_get read another value")

    def ours_put(size=""):
        if not json.loads(rt.secret_put("BENCH_PUT" + size, values[size]))["stored"]:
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

    def cpu_of(batch, requests):
        """Runs `batch` from an idle helper to an idle helper: the helper's and the bus daemon's CPU
        over it, in µs a request."""
        settle(helper, bus)
        h0, b0 = cpu_ns(helper), cpu_ns(bus)
        batch()
        settle(helper, bus)
        h1, b1 = cpu_ns(helper), cpu_ns(bus)
        return {"helper_us": (h1 - h0) / requests / 1000, "bus_us": (b1 - b0) / requests / 1000}

    def one_by_one(ours, peer, n):
        """Our calls and the peer's in turn, then a batch of ours alone for the CPU."""
        mine, theirs = [], []
        for _ in range(n):
            mine.append(timed(ours))
            theirs.append(timed(peer))

        def batch():
            for _ in range(n):
                ours()

        return dict({"ours_ms": median_ms(mine), "peer_ms": median_ms(theirs)}, **cpu_of(batch, n))

    # Threads calling at once, released together.
    def burst(threads, get, sample=False):
        gate = threading.Barrier(threads + 1)
        failures = []

        def one():
            gate.wait()
            try:
                get()
            except BaseException as e:  # noqa: B036 (reported below)
                failures.append(repr(e))

        started = [threading.Thread(target=one) for _ in range(threads)]
        for t in started:
            t.start()
        most = [0, 0]
        done = threading.Event()

        def count():
            while not done.is_set():
                h, k = helpers_and_keepers()
                most[0], most[1] = max(most[0], len(h)), max(most[1], len(k))

        counter = threading.Thread(target=count) if sample else None
        t0 = time.perf_counter()
        gate.wait()
        if counter:
            counter.start()
        for t in started:
            t.join()
        took = time.perf_counter() - t0
        done.set()
        if counter:
            counter.join()
        if failures:
            sys.exit(f"a thread of the burst failed: {failures[0]}")
        return took, most

    def bursts(threads, get, n, peer_ms):
        took = []
        cpu = cpu_of(lambda: took.extend(burst(threads, get)[0] for _ in range(n)), n * threads)
        return dict({"ours_ms": median_ms(took), "peer_ms": peer_ms * threads}, **cpu)

    def idle_memory():
        settle(helper, bus)
        return private_dirty_kib(helper)

    out, memory = {}, {}
    out["get"] = one_by_one(ours_get, lambda: peer_get("BENCH_GET"), calls)
    out["put"] = one_by_one(ours_put, lambda: peer_put("BENCH_PEER_PUT", value), calls)
    out["available"] = one_by_one(ours_available, lambda: peer_get("BENCH_GET"), calls)
    out["list10"] = one_by_one(ours_list, peer_list, calls)
    out["threads50"] = bursts(THREADS, ours_get, max(3, calls // 5), out["get"]["peer_ms"])
    _, (most_helpers, most_keepers) = burst(THREADS, ours_get, sample=True)
    out["threads50"].update(helpers=most_helpers, keepers=most_keepers)
    memory["small_kib"] = idle_memory()
    # The big values' items are there only while their kinds run: the keyring writes its whole file
    # at each store, and a list reads what the search finds, so that they would weigh on the others.
    for size in ("1M", "4M"):
        kind = size.lower()
        store(size)
        out["get" + kind] = one_by_one(lambda: ours_get(size), lambda: peer_get("BENCH_GET" + size), big_calls)
        out["put" + kind] = one_by_one(lambda: ours_put(size), lambda: peer_put("BENCH_PEER_PUT" + size, values[size]),
                                       big_calls)
        if size == "4M":
            out["threads8_4m"] = bursts(BIG_THREADS, lambda: ours_get("4M"), max(3, big_calls // 2),
                                        out["get4m"]["peer_ms"])
        memory[f"big{kind}_kib"] = idle_memory()
        for key in ("BENCH_GET" + size, "BENCH_PUT" + size):
            if not json.loads(rt.secret_delete(key)).get("deleted"):
                sys.exit(f"secret_delete did not delete {key}")
        peer_item("BENCH_PEER_PUT" + size).delete()
    out["memory"] = memory
    # What a small request costs once the helper has read big messages.
    out["get_after4m"] = one_by_one(ours_get, lambda: peer_get("BENCH_GET"), calls)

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
    if helpers_and_keepers()[0] != [helper]:
        sys.exit("the keychain helper was replaced during the run: its CPU figures do not hold")
    conn.close()
    print(json.dumps(out), flush=True)


def median_of_rounds(rounds):
    """One worker's result whose every figure is the median of that figure over `rounds` (the counts
    of processes alive at once: the most of any round)."""
    return {key: median_of_rounds([r[key] for r in rounds]) if isinstance(rounds[0][key], dict)
            else max(r[key] for r in rounds) if key in ("helpers", "keepers")
            else statistics.median(r[key] for r in rounds) for key in rounds[0]}


def compared_figures():
    """Every figure two trees are compared by: (label, unit, digits, how to read it from a result)."""
    figures = []
    for kind, (label, _) in KINDS.items():
        for key, what, unit, digits in KIND_FIGURES:
            figures.append((f"{label}: {what}", unit, digits, lambda r, kind=kind, key=key: r[kind][key]))
    for key, label in MEMORY.items():
        figures.append((f"idle helper's Private_Dirty {label}", "KiB", 0, lambda r, key=key: r["memory"][key]))
    figures.append(("mail_messages, token in the keychain", "ms", 2, lambda r: r["mail"]["keychain_ms"]))
    return figures


def ratio(a, b):
    return a / b if b else float("nan")


def shown(value, unit, digits):
    return f"{value:,.{digits}f} {unit}"


def bus_daemon_pid():
    """The private bus's dbus-daemon, as the bus tells it (else the dbus-daemon child of the session
    that runs this process)."""
    reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                            "string:org.freedesktop.DBus"], capture_output=True, text=True, timeout=60).stdout
    if "uint32 " in reply:
        pid = int(reply.split("uint32 ")[1].split()[0])
        if comm_of(pid) == "dbus-daemon":
            return pid
    session = os.getppid()
    with open(f"/proc/{session}/task/{session}/children") as f:
        daemons = [int(c) for c in f.read().split() if comm_of(c) == "dbus-daemon"]
    if len(daemons) != 1:
        sys.exit("the private bus's dbus-daemon was not found")
    return daemons[0]


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def inside(calls, rounds, trees):
    """In the private session: each tree's worker in turn (`rounds` times, the order swapped each
    round), then the report."""
    started_load = load()
    bus = bus_daemon_pid()
    by_tree = {tree: [] for tree in trees}
    for round_ in range(rounds):
        for tree in trees if round_ % 2 == 0 else list(reversed(trees)):
            home = tempfile.mkdtemp(prefix="gax-bench-home-")
            env = dict(os.environ, PYTHONPATH=tree, GAX_HOME=home)
            for name in ("GAX_MSGRAPH_TOKEN", "GAX_MSGRAPH_CLIENT_ID", "GAX_DAEMON_URL", "GAX_AGENT_ID",
                         "GAX_AGENT_TOKEN"):
                env.pop(name, None)
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", str(calls), str(bus)],
                                  env=env, capture_output=True, text=True, timeout=1800)
            shutil.rmtree(home, ignore_errors=True)
            if done.returncode != 0:
                sys.exit(f"the worker for {tree} failed: {done.stderr[-2000:]}")
            by_tree[tree].append(json.loads(done.stdout.strip().splitlines()[-1]))
    ended_load = load()
    results = [median_of_rounds(by_tree[tree]) for tree in trees]
    for tree, r in zip(trees, results):
        print(f"\n{tree}")
        for kind, (label, peer) in KINDS.items():
            c = r[kind]
            target = f" (target <= {TARGETS[kind]:.1f}x)" if kind in TARGETS else ""
            extra = (f"; helpers at once: {c['helpers']} (target <= 2), keepers: {c['keepers']}"
                     if "helpers" in c else "")
            print(f"  {label:22s} ours {c['ours_ms']:8.2f} ms   {peer} {c['peer_ms']:8.2f} ms   "
                  f"ratio {c['ours_ms'] / c['peer_ms']:5.2f}x{target}{extra}")
            print(f"  {'':22s} CPU a request: helper {c['helper_us']:8.0f} µs, bus daemon {c['bus_us']:8.0f} µs")
        for key, label in MEMORY.items():
            print(f"  idle helper's Private_Dirty {label}: {r['memory'][key]:,.0f} KiB")
        m = r["mail"]
        extra = m["keychain_ms"] - m["env_ms"]
        print(f"  mail_messages: token in the keychain {m['keychain_ms']:.2f} ms, in GAX_MSGRAPH_TOKEN "
              f"{m['env_ms']:.2f} ms: {extra:.2f} ms more, {extra / m['peer_ms']:.2f}x a secretstorage get")
    figures = compared_figures()
    round_ratios = {}
    if len(results) > 1:
        now, before = results[:2]
        print(f"\n{trees[0]} against {trees[1]} (medians' ratio; lower is cheaper):")
        for label, _, _, read in figures:
            print(f"  {label:52s} {ratio(read(now), read(before)):5.2f}x")
        # Each round measures the two trees one right after the other: their ratio in each round, and
        # the median of those, which a machine that gets busier or quieter over the rounds moves less.
        pairs = list(zip(by_tree[trees[0]], by_tree[trees[1]]))
        round_ratios = {label: [ratio(read(a), read(b)) for a, b in pairs] for label, _, _, read in figures}
        if rounds > 1:
            print(f"\n{trees[0]} against {trees[1]}, round by round (the median of the rounds' ratios; "
                  "the rounds' ratios):")
            for label, _, _, _ in figures:
                ratios = round_ratios[label]
                print(f"  {label:52s} {statistics.median(ratios):5.2f}x   " + " ".join(f"{x:.2f}" for x in ratios))
    table(trees, results, round_ratios, rounds, calls, (started_load, ended_load))


def table(trees, results, round_ratios, rounds, calls, loads):
    """The figures as Markdown tables (with two trees: this tree, the one before and the median of
    the rounds' ratios)."""
    two = len(results) > 1
    print(f"\n{rounds} round(s) of {calls} calls; {loads[0]} at the start, {loads[1]} at the end; "
          f"this tree {trees[0]}" + (f", before {trees[1]}" if two else "") + "\n")

    def cells(label, unit, digits, read):
        mine = [shown(read(results[0]), unit, digits)]
        if two:
            mine += [shown(read(results[1]), unit, digits), f"{statistics.median(round_ratios[label]):.2f}×"]
        return mine

    per = ["this tree", "before", "ratio"] if two else ["this tree"]
    head = ["kind"] + [f"{what}, {p}" for _, what, _, _ in KIND_FIGURES for p in per]
    print("| " + " | ".join(head) + " |")
    print("|" + " --- |" * len(head))
    figures = {label: (unit, digits, read) for label, unit, digits, read in compared_figures()}
    for kind, (label, _) in KINDS.items():
        row = [label]
        for _, what, _, _ in KIND_FIGURES:
            row += cells(f"{label}: {what}", *figures[f"{label}: {what}"])
        print("| " + " | ".join(row) + " |")
    print()
    head = ["idle helper's Private_Dirty"] + per
    print("| " + " | ".join(head) + " |")
    print("|" + " --- |" * len(head))
    for key, label in MEMORY.items():
        name = f"idle helper's Private_Dirty {label}"
        print("| " + " | ".join([label] + cells(name, *figures[name])) + " |")


def main():
    if sys.argv[1:2] == ["--worker"]:
        worker(int(sys.argv[2]), int(sys.argv[3]))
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
    # A helper linked a moment ago has its pages dirty in the page cache until they are written
    # back, and smaps counts them in its Private_Dirty: written back first, every tree's count is
    # its own memory.
    os.sync()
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
